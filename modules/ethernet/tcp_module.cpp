// The module side of the TCP client: the open record, result codes, the
// socket service and the "IsPortAlive" probe.
#include "tcp_module.h"

#include "platform/utf.h"

namespace hublane::ethernet {

namespace {

// Characters of host names (letters, digits, '-', '.'), of IPv4 and IPv6
// addresses (hex digits, '.', ':') and of an IPv6 zone ("%eth0"). Anything
// else is refused before the resolver, so such text causes no lookup.
bool IsHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '%' || c == '_';
}

}  // namespace

HL_RESULT ReadTarget(const HL_OPEN_PARAM* param, Target& target)
{
    if (param == nullptr) {
        return HL_ETH_BAD_RECORD;
    }
    const std::uint32_t port = param->moduleValue0 & ~HL_ETH_OPEN_HOLD_RECEIVE;
    if (port == 0 || port > 65535) {
        return HL_ETH_BAD_RECORD;
    }
    if (param->moduleValue16 > HL_ETH_MAX_TIMEOUT_MS) {
        return HL_ETH_BAD_RECORD;
    }
    sdk::WideText host;
    if (sdk::ReadWideText(sdk::RecordPointer<HL_WCHAR>(param->moduleValue8), HL_ETH_MAX_HOST_CHARS + 1, host) !=
            sdk::TextRead::Ok ||
        host.empty()) {
        return HL_ETH_BAD_RECORD;
    }
    for (HL_WCHAR c : host) {
        if (static_cast<std::uint16_t>(c) >= 0x80 || !IsHostCharacter(static_cast<char>(c))) {
            return HL_ETH_UNKNOWN_HOST;
        }
    }
    target.host = utf::ToUtf8(host);
    target.port = static_cast<std::uint16_t>(port);
    target.holdReceive = (param->moduleValue0 & HL_ETH_OPEN_HOLD_RECEIVE) != 0;
    target.timeoutMs =
        static_cast<int>(param->moduleValue16 == 0 ? HL_ETH_DEFAULT_TIMEOUT_MS : param->moduleValue16);
    return HL_OK;
}

HL_RESULT ResultOf(net::NetStatus status)
{
    switch (status) {
    case net::NetStatus::Ok: return HL_OK;
    case net::NetStatus::Timeout: return HL_ETH_TIMEOUT;
    case net::NetStatus::Cancelled: return HL_ETH_CANCELLED;
    case net::NetStatus::Refused: return HL_ETH_REFUSED;
    case net::NetStatus::Unreachable: return HL_ETH_UNREACHABLE;
    case net::NetStatus::Reset:
    case net::NetStatus::Closed: return HL_ETH_CONNECTION_LOST;
    case net::NetStatus::NotFound:
    case net::NetStatus::BadAddress: return HL_ETH_UNKNOWN_HOST;
    case net::NetStatus::AddressInUse:
    case net::NetStatus::AccessDenied:
    case net::NetStatus::Failed: return HL_ETH_SOCKET_ERROR;
    }
    return HL_ETH_SOCKET_ERROR;
}

HL_RESULT CTcpModule::DoInitialize()
{
    m_session.emplace();
    return m_session->Ok() ? HL_OK : HL_ETH_SOCKET_ERROR;
}

void CTcpModule::DoTerminate() { m_lateThreads.JoinAll(); }

HL_RESULT CTcpModule::DoIsPortAlive(const HL_OPEN_PARAM* param)
{
    Target target;
    const HL_RESULT checked = ReadTarget(param, target);
    if (checked != HL_OK) {
        return checked;
    }
    net::CSocket probe;
    return ResultOf(net::ConnectHost(target.host, target.port, target.timeoutMs, nullptr, probe));
}

}  // namespace hublane::ethernet
