// The system's socket headers and types for the portable part of the socket
// layer (socket.cpp), which uses only the calls that BSD sockets and Winsock
// share; the win32 directory has the same file for Winsock.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

namespace hublane::net::native {

using SocketLength = socklen_t;
constexpr int kShutdownSend = SHUT_WR;
constexpr int kShutdownBoth = SHUT_RDWR;

inline int ToSocket(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

}  // namespace hublane::net::native
