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
#include "stream_control.h"

#include <hublane/module_sdk.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace hublane::ethernet {

enum class AddressPolicy { ResolveAtOpen, ResolveAtConnect };

// What the open record asks for, checked.
struct Target {
    std::string host;  // UTF-8
    std::uint16_t port = 0;
    int timeoutMs = 0;
    bool holdReceive = false;  // HL_ETH_OPEN_HOLD_RECEIVE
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
    sdk::CLateThreads& LateThreads() noexcept { return m_lateThreads; }

private:
    const AddressPolicy m_policy;
    std::optional<net::CNetSession> m_session;
    sdk::CLateThreads m_lateThreads;  // readers that a callback's close left running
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

// Connects to the record's host. The first connect resolves; a reconnect
// resolves again under ResolveAtConnect, and otherwise goes back to the
// address that answered.
class CTcpDialer final : public stream::IDialer {
public:
    CTcpDialer(Target target, AddressPolicy policy) : m_target(std::move(target)), m_policy(policy) {}
    HL_RESULT Dial(bool reconnect, const net::CInterrupt* cancel, net::CSocket& out) override;
    std::uint64_t RemotePort() const override { return m_target.port; }

private:
    const Target m_target;
    const AddressPolicy m_policy;
    // m_mutex guards m_resolved; a leaf lock, never held across a connect.
    std::mutex m_mutex;
    std::optional<net::Endpoint> m_resolved;  // the address that answered first
};

// A TCP connection per control, on the shared stream connection.
class CTcpControl final : public stream::CStreamControl {
public:
    CTcpControl(CTcpModule& module, IPortEvent* sink);

protected:
    HL_RESULT ReadRecord(const HL_OPEN_PARAM* param, stream::OpenRequest& request) override;
    HL_RESULT DoGetCapability(std::uint32_t value1, std::uint32_t capabilityId, std::uint64_t* value) override;

private:
    CTcpModule& m_module;
};

}  // namespace hublane::ethernet
