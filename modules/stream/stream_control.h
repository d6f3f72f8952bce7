// The byte-stream connection that the socket modules share (HlEthernet,
// HlEthernetDhcp, HlBluetooth): one connection per control, connected with
// a timeout, a reader thread that turns received bytes into data events, a
// lost event when the device goes away, a reconnect on HL_Lock after a loss
// and on HL_ResetDevice, sending with an optional time limit, cancelling,
// and the receive hold for devices that speak first.
//
// What differs per module is only how a connection is made: a module
// derives from CStreamControl and reads its open record into an IDialer,
// which connects a net::CSocket (a TCP socket, an RFCOMM socket, or in the
// tests one end of a socket pair). Everything after the connect is here.
#pragma once

#include "platform/socket.h"

#include <hublane/module_sdk.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace hublane::stream {

// The property ids every stream module answers the same way; each module's
// header gives them its own names (HL_ETH_PROP_..., HL_BT_PROP_...).
inline constexpr std::uint32_t kPropConnected = 0x100;      // read: 1 while connected
inline constexpr std::uint32_t kPropBytesSent = 0x101;      // read
inline constexpr std::uint32_t kPropBytesReceived = 0x102;  // read
inline constexpr std::uint32_t kPropRemotePort = 0x103;     // read: the record's port or channel
inline constexpr std::uint32_t kPropSendTimeout = 0x104;    // read/write: ms, 0 = no limit
inline constexpr std::uint32_t kPropConnects = 0x105;       // read: successful connects
inline constexpr std::uint32_t kPropReceive = 0x1000;       // read/write: the receive hold

// Bit 31 of moduleValue0 in every stream module's record: open with the
// reader held until the application writes 1 to kPropReceive.
inline constexpr std::uint32_t kOpenHoldReceive = 0x80000000u;

// The lost event's parameter words: kStatusLost, then the reason.
inline constexpr std::uint32_t kStatusLost = 3;
inline constexpr std::uint32_t kLostClosed = 1;  // the device ended the stream in order
inline constexpr std::uint32_t kLostReset = 2;   // the stream was reset or broke

// The most bytes one data event carries.
inline constexpr std::uint32_t kReceiveChunk = 65536;

// The event and result codes of one module, which the shared code answers
// with.
struct StreamCodes {
    std::uint32_t dataEvent;
    std::uint32_t statusEvent;
    HL_RESULT cancelled;       // HL_CancelOperation or a close ended the operation
    HL_RESULT timeout;         // a Send ran out of its send timeout
    HL_RESULT notConnected;    // Send after the connection was lost
    HL_RESULT connectionLost;  // the connection broke during this Send
    HL_RESULT emptySend;       // Send of 0 bytes
    HL_RESULT badValue;        // SetProperty with a value out of range
    HL_RESULT readOnly;        // SetProperty of a read-only property
};

// The transport seam: connects one byte stream to the device that an open
// record names. Made by the module from the record at every open; then
// called from Open, and from HL_Lock and HL_ResetDevice to connect again,
// one call at a time per dialer.
class IDialer {
public:
    virtual ~IDialer() = default;
    // Connects out, within the record's timeout. cancel, once signalled,
    // ends the attempt (answer the module's cancelled code). reconnect is
    // false for the connect of an open and true for the later ones. HL_OK
    // with out connected, or the module's code for the failure.
    virtual HL_RESULT Dial(bool reconnect, const net::CInterrupt* cancel, net::CSocket& out) = 0;
    // What kPropRemotePort reads (the TCP port, the RFCOMM channel). Called
    // from any thread, also while Dial runs.
    virtual std::uint64_t RemotePort() const = 0;
};

// What a module reads from an open record.
struct OpenRequest {
    std::shared_ptr<IDialer> dialer;
    bool holdReceive = false;  // the record's kOpenHoldReceive bit
};

// Counters that the reader thread and the control share.
struct LinkStats {
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint64_t> connects{0};
};

// One connection, shared by the control and its reader thread, so the
// reader never touches the control object.
struct Link {
    explicit Link(bool held) noexcept : hold(held) {}
    net::CSocket socket;
    // Wakes the reader's blocking receive when the control drops the link.
    net::CInterrupt stop;
    // The reader waits here before its first read while the receive is held.
    sdk::CReceiveHold hold;
    // Set before the control drops the link: the reader then ends quietly.
    std::atomic<bool> closing{false};
    // Set once by whoever sees the connection break first (reader or Send),
    // which also raises the lost event.
    std::atomic<bool> lost{false};
};

class CStreamControl : public sdk::CControlBase {
public:
    // lateThreads: the module's, for a reader that a close from its own
    // callback cannot join.
    CStreamControl(IPortEvent* sink, const StreamCodes& codes, sdk::CLateThreads& lateThreads);
    ~CStreamControl() override;

    HL_RESULT DoShutdown() override;

protected:
    // Reads and checks the record, and makes the dialer for it. Any code
    // but HL_OK refuses the open.
    virtual HL_RESULT ReadRecord(const HL_OPEN_PARAM* param, OpenRequest& request) = 0;

    HL_RESULT DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE handle) final;
    HL_RESULT DoClose() final;
    HL_RESULT DoLock() final;
    HL_RESULT DoUnlock() final;
    HL_RESULT DoSend(std::uint32_t value1, std::uint32_t value2, const void* buffer, std::uint32_t length,
                     std::uint32_t* word) final;
    HL_RESULT DoCancelOperation() final;
    HL_RESULT DoResetDevice() final;
    // The shared properties; a module with more overrides these and falls
    // back to them.
    HL_RESULT DoGetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value) override;
    HL_RESULT DoSetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value) override;

private:
    // Connects through the dialer and starts the reader, unless the port
    // was closed or opened again meanwhile (generation changed).
    HL_RESULT Connect(std::uint64_t generation, bool reconnect);
    // Takes the link and its reader out of the control, under m_mutex.
    void DetachLink(std::shared_ptr<Link>& link, std::thread& reader);
    // Ends a link taken out by DetachLink: wakes its reader and joins it
    // (or leaves it to the module, when called on the reader itself).
    void StopLink(const std::shared_ptr<Link>& link, std::thread& reader);
    // Drops the current link and connects again.
    HL_RESULT Reconnect();
    HL_RESULT CloseLink();

    const StreamCodes m_codes;
    sdk::CLateThreads& m_lateThreads;
    std::shared_ptr<LinkStats> m_stats;
    // Ends a running connect or Send: HL_CancelOperation and Close signal
    // it; every cancellable operation resets it when it starts.
    net::CInterrupt m_cancel;

    // m_mutex guards the fields below. Never held across a connect, a send,
    // a join or an event, so HL_CancelOperation and Close always get it
    // quickly; of the other locks only a link's hold is taken under it
    // (a leaf).
    std::mutex m_mutex;
    bool m_open = false;             // between a successful Open and Close
    std::uint64_t m_generation = 0;  // counts Open and Close
    OpenRequest m_request;
    bool m_receiving = true;  // false while the record's receive hold is on
    std::shared_ptr<Link> m_link;
    std::thread m_reader;
    std::uint32_t m_sendTimeoutMs = 0;
};

}  // namespace hublane::stream
