// The device calls beneath the portable part of the serial layer
// (serial.cpp: the checks of the arguments, whether a device is open, the
// outline of opening and configuring). For the serial layer only; one
// implementation in posix/serial_posix.cpp and one in
// win32/serial_win32.cpp. Every call but Open takes an open device.
#pragma once

#include "platform/serial.h"

namespace hublane::serial::native {

// Opens the device under the path for reading and writing without
// changing its settings, shared where the platform shares devices, and
// makes what its reads and writes wait on. With device null it is only
// probed: closed again at once.
SerialStatus Open(const WString& path, Device** device) noexcept;
// Closes the device and frees it.
void Close(Device* device) noexcept;
// Applies valid settings in raw mode; Unsupported when the device cannot
// take them.
SerialStatus Configure(Device& device, const LineSettings& settings) noexcept;

SerialStatus AcquireExclusive(Device& device) noexcept;
SerialStatus ReleaseExclusive(Device& device) noexcept;
SerialStatus Write(Device& device, const void* data, std::size_t size, std::size_t& written) noexcept;
// capacity is at least 1.
SerialStatus Read(Device& device, void* buffer, std::size_t capacity, std::size_t& received,
                  std::int32_t timeoutMs) noexcept;
void InterruptRead(Device& device) noexcept;
void InterruptWrite(Device& device) noexcept;
void Shutdown(Device& device) noexcept;
SerialStatus Flush(Device& device) noexcept;

}  // namespace hublane::serial::native
