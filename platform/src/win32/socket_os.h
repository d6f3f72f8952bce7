// The system's socket headers and types for the portable part of the socket
// layer (socket.cpp), which uses only the calls that BSD sockets and Winsock
// share; the posix directory has the same file for BSD sockets.
#pragma once

#ifndef _WIN32_WINNT
#  define _WIN32_WINNT 0x0601
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace hublane::net::native {

using SocketLength = int;
constexpr int kShutdownSend = SD_SEND;
constexpr int kShutdownBoth = SD_BOTH;

static_assert(sizeof(SOCKET) <= sizeof(std::intptr_t), "a SOCKET fits the handle");

inline SOCKET ToSocket(std::intptr_t handle) noexcept { return static_cast<SOCKET>(handle); }

}  // namespace hublane::net::native
