// The TCP client behind both Ethernet modules. HlEthernet and
// HlEthernetDhcp are the same code with a different address policy:
//   ResolveAtOpen     the host is resolved when the port opens; a reconnect
//                     (HL_Lock after a lost connection, HL_ResetDevice) goes
//                     back to the address that answered then.
//   ResolveAtConnect  the host name is resolved afresh at every open and
//                     every reconnect, for devices whose address a DHCP
//                     server may change.
#pragma once

#include <hublane/hl_ethernet.h>
#include "platform/socket.h"

#include <hublane/module_sdk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace hublane::ethernet {

enum class AddressPolicy { ResolveAtOpen, ResolveAtConnect };

// What the open record asks for, checked.
struct Target {
    std::string host;  // UTF-8
    std::uint16_t port = 0;
    int timeoutMs = 0;
    bool holdReceive = false;  // HL_ETH_OPEN_HOLD_RECEIVE was set
};

// Reads and checks the record: HL_OK, HL_ETH_BAD_RECORD or
// HL_ETH_UNKNOWN_HOST (a text that cannot be a host name or address; such a
// text never reaches the resolver).
HL_RESULT ReadTarget(const HL_OPEN_PARAM* param, Target& target);

// The module's code for a socket status.
HL_RESULT ResultOf(net::NetStatus status);

class CTcpModule : public sdk::CModuleBase {
public:
    explicit CTcpModule(AddressPolicy policy) noexcept : m_policy(policy) {}

    HL_RESULT DoInitialize() override;
    void DoTerminate() override;
    // Resolves and connects within the record's timeout, then closes again.
    HL_RESULT DoIsPortAlive(const HL_OPEN_PARAM* param) override;

    AddressPolicy Policy() const noexcept { return m_policy; }

    // Reader threads that a control could not join (it was closed from its
    // own reader thread, inside an event callback) end on their own;
    // "Terminate" waits for them before the module goes away.
    void ReaderStarted();
    void ReaderEnded();

private:
    const AddressPolicy m_policy;
    std::optional<net::CNetSession> m_session;
    // m_readerLock guards m_readers; a leaf lock, held for counting only.
    std::mutex m_readerLock;
    std::condition_variable m_readersDone;
    int m_readers = 0;
};

// The two module classes that HL_DEFINE_MODULE creates.
class CEthernetModule final : public CTcpModule {
public:
    CEthernetModule() noexcept : CTcpModule(AddressPolicy::ResolveAtOpen) {}
};
class CEthernetDhcpModule final : public CTcpModule {
public:
    CEthernetDhcpModule() noexcept : CTcpModule(AddressPolicy::ResolveAtConnect) {}
};

// Counters that the reader thread and the control share.
struct LinkStats {
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint64_t> connects{0};
};

// One TCP connection, shared by the control and its reader thread, so the
// reader never touches the control object.
struct Link {
    net::CSocket socket;
    // Wakes the reader's blocking receive when the control drops the link.
    net::CInterrupt stop;
    // Set before the control drops the link: the reader then ends quietly.
    std::atomic<bool> closing{false};
    // Set once by whoever sees the connection break first (reader or Send),
    // which also raises the lost event.
    std::atomic<bool> lost{false};
    // Held until the control releases it (at once unless the application
    // holds receiving); aborted when the control drops the link.
    sdk::CReceiveHold hold{true};
};

class CTcpControl final : public sdk::CControlBase {
public:
    CTcpControl(CTcpModule& module, IPortEvent* sink);
    ~CTcpControl() override;

    HL_RESULT DoShutdown() override;

protected:
    HL_RESULT DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE handle) override;
    HL_RESULT DoClose() override;
    HL_RESULT DoLock() override;
    HL_RESULT DoUnlock() override;
    HL_RESULT DoSend(std::uint32_t value1, std::uint32_t value2, const void* buffer, std::uint32_t length,
                     std::uint32_t* word) override;
    HL_RESULT DoCancelOperation() override;
    HL_RESULT DoResetDevice() override;
    HL_RESULT DoGetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value) override;
    HL_RESULT DoSetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value) override;
    HL_RESULT DoGetCapability(std::uint32_t value1, std::uint32_t capabilityId, std::uint64_t* value) override;

private:
    // Connects to the target (resolving as the policy says) and starts the
    // reader, unless the port was closed or opened again meanwhile
    // (generation changed).
    HL_RESULT Connect(std::uint64_t generation, bool resolve);
    // Takes the link and its reader out of the control, under m_mutex.
    void DetachLink(std::shared_ptr<Link>& link, std::thread& reader);
    // Ends a link taken out by DetachLink: wakes and joins its reader.
    void StopLink(const std::shared_ptr<Link>& link, std::thread& reader);
    // Drops the current link and connects again (HL_Lock after a loss,
    // HL_ResetDevice).
    HL_RESULT Reconnect();

    CTcpModule& m_module;
    std::shared_ptr<LinkStats> m_stats;
    // Ends a running connect or Send: HL_CancelOperation and Close signal
    // it; every cancellable operation resets it when it starts.
    net::CInterrupt m_cancel;

    // m_mutex guards the fields below. Never held across a connect, a send,
    // a join or an event, so HL_CancelOperation and Close always get it
    // quickly; nothing else is taken under it.
    std::mutex m_mutex;
    bool m_open = false;             // between a successful Open and Close
    std::uint64_t m_generation = 0;  // counts Open and Close
    Target m_target;
    std::optional<net::Endpoint> m_resolved;  // ResolveAtOpen: the address that answered
    std::shared_ptr<Link> m_link;
    std::thread m_reader;
    std::uint32_t m_sendTimeoutMs = 0;
    // False from an open with HL_ETH_OPEN_HOLD_RECEIVE until the receive
    // property is written 1; every link's reader is released while true.
    bool m_receiving = true;
};

}  // namespace hublane::ethernet
