// Bluetooth RFCOMM streams, beside the TCP sockets of socket.h: connecting
// to a channel of a device, finding a device's Serial Port Profile channel
// by service discovery, and watching the local adapters come and go. One
// implementation per platform (BlueZ's sockets and SDP library, or
// Winsock's AF_BTH); the system's error numbers become BtStatus there and
// never appear above it. A connected RFCOMM socket is an ordinary
// net::CSocket from then on. No function throws.
#pragma once

#include "platform/socket.h"

#include <cstdint>
#include <functional>
#include <thread>

namespace hublane::bt {

enum class BtStatus {
    Ok,
    NoStack,    // the system has no Bluetooth support (no socket family)
    NoAdapter,  // no local adapter is present or switched on
    NotFound,   // the device did not answer: switched off, out of range, or unknown
    NoService,  // the device offers no Serial Port Profile service
    Refused,    // the device refused the connection (nothing on that channel)
    Timeout,    // no answer within the time limit
    Cancelled,  // the CInterrupt given to the call was signalled
    Failed,     // anything else the system refused
};

// For the implementations: the answer of a wait of the socket layer
// (Ok, Timeout, Cancelled; anything else is a failure).
inline BtStatus FromWait(net::NetStatus status) noexcept
{
    switch (status) {
    case net::NetStatus::Ok: return BtStatus::Ok;
    case net::NetStatus::Timeout: return BtStatus::Timeout;
    case net::NetStatus::Cancelled: return BtStatus::Cancelled;
    default: return BtStatus::Failed;
    }
}

// A device address as a number: 0x001122334455 for "00:11:22:33:44:55".
using DeviceAddress = std::uint64_t;

// The highest RFCOMM channel.
inline constexpr unsigned kMaxChannel = 30;

// Connects an RFCOMM stream to channel (1 to kMaxChannel) of device within
// timeoutMs (-1: the system's own limit). A live net::CNetSession is needed
// on Windows.
BtStatus ConnectRfcomm(DeviceAddress device, unsigned channel, int timeoutMs, const net::CInterrupt* cancel,
                       net::CSocket& out) noexcept;

// Asks the device, by service discovery, on which RFCOMM channel it offers
// the Serial Port Profile. The connect to the device honours timeoutMs and
// cancel; the question itself is bounded by the system's own limit.
BtStatus FindSerialPortChannel(DeviceAddress device, int timeoutMs, const net::CInterrupt* cancel,
                               unsigned& channel) noexcept;

// Reports local adapters that appear (switched on, plugged in) and
// disappear, on a thread of its own, while started.
class CAdapterWatch {
public:
    // present: true when the adapter appeared; index: the system's number for it.
    using Callback = std::function<void(bool present, unsigned index)>;

    CAdapterWatch() noexcept = default;
    ~CAdapterWatch() { Stop(); }
    CAdapterWatch(const CAdapterWatch&) = delete;
    CAdapterWatch& operator=(const CAdapterWatch&) = delete;

    // Starts watching. False where the platform reports no such changes,
    // or when there is no Bluetooth stack; nothing is reported then.
    bool Start(Callback callback) noexcept;
    // Ends the thread and waits for it; no callback runs afterwards.
    void Stop() noexcept
    {
        if (m_thread.joinable()) {
            m_stop.Signal();
            m_thread.join();
        }
    }

private:
    net::CInterrupt m_stop;
    std::thread m_thread;
};

}  // namespace hublane::bt
