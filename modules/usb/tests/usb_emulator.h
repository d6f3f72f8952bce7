// Emulated USB devices for the HlUsb tests: a umockdev test bed (the test
// runs under umockdev-wrapper) with vendor-class echo devices whose device
// nodes answer the usbfs ioctls that libusb sends.
//
// Each device has one interface with bulk endpoints 0x81 (IN) and 0x01
// (OUT). What is written to OUT comes back on IN, in order, a zero-length
// OUT packet as a zero-length IN packet. On the control pipe it answers the
// string descriptors (manufacturer "Hublane", product "Echo", the serial
// number given) and three vendor requests: kStoreRequest (host to device)
// keeps the data, kFetchRequest (device to host) returns it, kStallRequest
// is stalled in either direction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hublane::test {

constexpr std::uint8_t kStoreRequest = 0x01;
constexpr std::uint8_t kFetchRequest = 0x02;
constexpr std::uint8_t kStallRequest = 0x03;

class EmulatedDevice {
public:
    virtual ~EmulatedDevice() = default;
    // Bytes the device sends on IN of its own accord (a banner).
    virtual void Speak(const std::vector<std::uint8_t>& bytes) = 0;
    // While stuck, OUT transfers are accepted but never completed.
    virtual void SetStuck(bool stuck) = 0;
    // The IN transfer at the head of the queue ends in a stall (a halted
    // endpoint), the next time the host looks.
    virtual void StallNextIn() = 0;
    // Waits (bounded) until count OUT transfers were submitted in all.
    virtual bool WaitOutSubmitted(unsigned count) = 0;
    // A kernel driver holds interface 0 (until detached, and again after
    // it was given back).
    virtual void BindKernelDriver() = 0;
    virtual bool KernelDriverBound() const = 0;
    // Transfers submitted on IN so far: tells a test that the reader waits.
    virtual unsigned InSubmitted() const = 0;
};

class EmulatedBus {
public:
    EmulatedBus();
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    // Whether the test bed works here (the process runs under umockdev-wrapper).
    bool Usable() const;
    // Plugs in a device on bus 1 at the next free address.
    EmulatedDevice& Plug(std::uint16_t vendorId, std::uint16_t productId, const std::string& serial);
    // Pulls it out: its transfers end as on a real unplug, then it leaves
    // the system (a removal notice). The object stays valid.
    void Unplug(EmulatedDevice& device);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace hublane::test
