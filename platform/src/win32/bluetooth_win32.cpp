// RFCOMM on Winsock: AF_BTH stream sockets and the NS_BTH name space for
// service discovery, all in ws2_32.dll. Windows tells about adapters only
// through device notifications to a window or a configuration-manager
// callback, so adapters are not watched here.
#ifndef _WIN32_WINNT
#  define _WIN32_WINNT 0x0601
#endif
#include "platform/bluetooth.h"

#include "platform/socket_native.h"

#include <winsock2.h>
#include <ws2bth.h>

#include <cstdio>
#include <vector>

namespace hublane::bt {

namespace {

// {00001101-0000-1000-8000-00805F9B34FB}, the Serial Port Profile's class.
constexpr GUID kSerialPortClass = {0x00001101, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};

// Sorts Winsock errors by what the user is missing: Bluetooth support, an adapter, the device, its
// consent or the service. Connecting and service lookup share it, so codes of both appear, and an
// unlisted code becomes Failed.
BtStatus FromError(int error) noexcept
{
    switch (error) {
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
    case WSAEPROTONOSUPPORT:
    case WSAESOCKTNOSUPPORT:
    case WSAEINVALIDPROVIDER:
    case WSAEPROVIDERFAILEDINIT: return BtStatus::NoStack;
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEADDRNOTAVAIL: return BtStatus::NoAdapter;
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH: return BtStatus::NotFound;
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED: return BtStatus::Refused;
    case WSAETIMEDOUT: return BtStatus::Timeout;
    case WSASERVICE_NOT_FOUND:
    case WSA_E_NO_MORE:
    case WSAENOMORE: return BtStatus::NoService;
    default: return BtStatus::Failed;
    }
}

}  // namespace

BtStatus ConnectRfcomm(DeviceAddress device, unsigned channel, int timeoutMs, const net::CInterrupt* cancel,
                       net::CSocket& out) noexcept
{
    // Closed first and assigned only on success, so a failed call never leaves an earlier
    // connection in out.
    out.Close();
    const SOCKET raw = ::WSASocketW(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET) {
        return FromError(::WSAGetLastError());
    }
    net::CSocket socket;
    // The CSocket takes over the handle here, which is why the error returns below do not close
    // raw themselves.
    socket.Adopt(static_cast<std::intptr_t>(raw));
    u_long on = 1;
    // Must come before connect: a blocking connect would hold the thread with no regard to
    // timeoutMs or cancel.
    if (::ioctlsocket(raw, FIONBIO, &on) != 0) {
        return FromError(::WSAGetLastError());
    }
    // Zeroing leaves serviceClassId empty, so Windows connects to the channel in port instead of
    // looking up a service.
    SOCKADDR_BTH address{};
    address.addressFamily = AF_BTH;
    address.btAddr = device;
    address.port = channel;
    if (::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = ::WSAGetLastError();
        // These two codes mean that the connection is being made, and FinishConnect waits for its
        // end.
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
            return FromError(error);
        }
        int failure = 0;
        const net::NetStatus finished =
            net::native::FinishConnect(static_cast<std::intptr_t>(raw), timeoutMs, cancel, failure);
        if (finished != net::NetStatus::Ok) {
            // Failed carries a Winsock code in failure. The other results of the wait have no such
            // code and go through FromWait.
            return finished == net::NetStatus::Failed ? FromError(failure) : FromWait(finished);
        }
    }
    out = std::move(socket);
    return BtStatus::Ok;
}

BtStatus FindSerialPortChannel(DeviceAddress device, int /*timeoutMs*/, const net::CInterrupt* cancel,
                               unsigned& channel) noexcept
{
    // 0 is not a valid channel, so the caller never sees an old number after a failure.
    channel = 0;
    if (cancel != nullptr && cancel->IsSignalled()) {
        return BtStatus::Cancelled;
    }
    // The stack answers for its own sockets first: without them, there is
    // nothing to look up in.
    const SOCKET probe =
        ::WSASocketW(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    // Failing here reports a missing stack or adapter as such, before a lookup could blur it with
    // a missing service.
    if (probe == INVALID_SOCKET) {
        return FromError(::WSAGetLastError());
    }
    ::closesocket(probe);

    // The address goes in as text, highest byte first: 0x001122AABBCC becomes
    // "(00:11:22:AA:BB:CC)". That is 19 characters and a terminator, so 24 are enough.
    wchar_t context[24];
    std::swprintf(context, 24, L"(%02X:%02X:%02X:%02X:%02X:%02X)", static_cast<unsigned>((device >> 40) & 0xFF),
                  static_cast<unsigned>((device >> 32) & 0xFF), static_cast<unsigned>((device >> 24) & 0xFF),
                  static_cast<unsigned>((device >> 16) & 0xFF), static_cast<unsigned>((device >> 8) & 0xFF),
                  static_cast<unsigned>(device & 0xFF));
    // A copy, because the query takes a pointer to a non-const GUID. It must live until the lookup
    // has begun.
    GUID serviceClass = kSerialPortClass;
    WSAQUERYSETW query{};
    query.dwSize = sizeof query;
    query.lpServiceClassId = &serviceClass;
    query.dwNameSpace = NS_BTH;
    query.lpszContext = context;
    HANDLE lookup = nullptr;
    // A fresh question to the device, not the stack's cache of it.
    if (::WSALookupServiceBeginW(&query, LUP_FLUSHCACHE | LUP_RETURN_ADDR, &lookup) != 0) {
        return FromError(::WSAGetLastError());
    }
    // Stands if the results run out without a usable channel.
    BtStatus status = BtStatus::NoService;
    // Growing the buffer may throw. Catching it here keeps the exception inside this noexcept
    // function and lets the lookup handle be closed below.
    try {
        std::vector<unsigned char> buffer(4096);
        for (;;) {
            // Set anew for each call, since the call overwrites it with the size it needs when the
            // buffer is too small.
            DWORD size = static_cast<DWORD>(buffer.size());
            auto* result = reinterpret_cast<WSAQUERYSETW*>(buffer.data());
            if (::WSALookupServiceNextW(lookup, LUP_RETURN_ADDR, &size, result) != 0) {
                const int error = ::WSAGetLastError();
                // The result did not fit: with size returned as 6000, the buffer grows from 4096
                // to 6000 and the same result is asked for again. Requiring a larger size stops a
                // WSAEFAULT with another cause from looping for ever.
                if (error == WSAEFAULT && size > buffer.size()) {
                    buffer.resize(size);
                    continue;
                }
                // Running out of results is the normal end and keeps NoService.
                if (error != WSA_E_NO_MORE && error != WSAENOMORE) {
                    status = FromError(error);
                }
                break;
            }
            if (result->dwNumberOfCsAddrs > 0 && result->lpcsaBuffer != nullptr &&
                result->lpcsaBuffer->RemoteAddr.lpSockaddr != nullptr) {
                const auto* remote =
                    reinterpret_cast<const SOCKADDR_BTH*>(result->lpcsaBuffer->RemoteAddr.lpSockaddr);
                // Results without a channel in the valid range are passed over, and the first good
                // one ends the search.
                if (remote->port >= 1 && remote->port <= kMaxChannel) {
                    channel = remote->port;
                    status = BtStatus::Ok;
                    break;
                }
            }
        }
    } catch (...) {
        status = BtStatus::Failed;
    }
    ::WSALookupServiceEnd(lookup);
    return status;
}

// The false result tells the caller that no watch is running. The callback is dropped and never
// called.
bool CAdapterWatch::Start(Callback /*callback*/) noexcept { return false; }

}  // namespace hublane::bt
