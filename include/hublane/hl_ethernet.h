/*
 * The Ethernet IO modules, HlEthernet (port type 4, HL_PORT_ETHERNET) and
 * HlEthernetDhcp (port type 6, HL_PORT_ETHERNET_DHCP): a TCP client
 * connection per Hublane connection. This header gives applications the
 * record layout, event codes, properties, capabilities and result codes.
 * Plain C.
 *
 * The open record (HL_OPEN_PARAM):
 *   offset 0  (moduleValue0)  TCP port of the device, 1 to 65535, with
 *                             HL_ETH_OPEN_HOLD_RECEIVE or-ed in to hold
 *                             the receive side (see below).
 *   offset 8  (moduleValue8)  pointer to NUL-terminated HL_WCHAR text: a
 *                             host name, an IPv4 address ("192.0.2.7") or an
 *                             IPv6 address ("::1", without brackets); at
 *                             most HL_ETH_MAX_HOST_CHARS characters before
 *                             the terminating zero, and no more are read.
 *   offset 16 (moduleValue16) connect timeout in milliseconds; 0 gives
 *                             HL_ETH_DEFAULT_TIMEOUT_MS; at most
 *                             HL_ETH_MAX_TIMEOUT_MS.
 *
 * Receiving from the first byte. A device that speaks first sends before
 * HL_Open has returned the handle that HL_RegisterCallback needs, and data
 * that finds no callback is dropped. With HL_ETH_OPEN_HOLD_RECEIVE the port
 * connects but reads nothing until the application writes 1 to
 * HL_ETH_PROP_RECEIVE; the bytes wait in the socket meanwhile:
 *     param.moduleValue0 = 9100 | HL_ETH_OPEN_HOLD_RECEIVE;
 *     HL_Open(&param, &handle);
 *     HL_RegisterCallback(HL_EVENT_CLASS_DATA, handle, OnData, context);
 *     HL_SetProperty(handle, 0, HL_ETH_PROP_RECEIVE, 1);
 * A reconnect (HL_Lock after a loss, HL_ResetDevice) keeps the state: once
 * released, the new connection receives at once.
 */
#ifndef HUBLANE_HL_ETHERNET_H
#define HUBLANE_HL_ETHERNET_H

#include <hublane/hublane.h>

#define HL_ETH_MAX_HOST_CHARS     1024u
#define HL_ETH_DEFAULT_TIMEOUT_MS 5000u
#define HL_ETH_MAX_TIMEOUT_MS     600000u
#define HL_ETH_OPEN_HOLD_RECEIVE  0x80000000u /* in moduleValue0: hold receiving until HL_ETH_PROP_RECEIVE is 1 */

/* ---- Events -------------------------------------------------------------- */
/* Bytes received from the device (class HL_EVENT_CLASS_DATA): no parameter
 * words; data = the bytes, in order, as they arrived (one event per read,
 * up to HL_ETH_RECEIVE_CHUNK bytes). Raised on the module's reader thread. */
#define HL_ETH_EVENT_DATA HL_CONSTANT(uint32_t, 0x10000001u)
/* The connection was lost (class HL_EVENT_CLASS_STATUS): two parameter
 * words, 3 (Hublane clears the connection's lock on it) and the reason,
 * HL_ETH_LOST_CLOSED or HL_ETH_LOST_RESET. HL_Lock connects again. */
#define HL_ETH_EVENT_STATUS HL_CONSTANT(uint32_t, 0x40000003u)
#define HL_ETH_STATUS_LOST  3u
#define HL_ETH_LOST_CLOSED  1u /* the device ended the connection in order */
#define HL_ETH_LOST_RESET   2u /* the connection was reset or broke */

/* ---- Properties (HL_GetProperty / HL_SetProperty, value1 ignored) -------- */
#define HL_ETH_PROP_CONNECTED      0x100u /* read: 1 while connected, else 0 */
#define HL_ETH_PROP_BYTES_SENT     0x101u /* read: bytes sent since HL_Open */
#define HL_ETH_PROP_BYTES_RECEIVED 0x102u /* read: bytes received since HL_Open */
#define HL_ETH_PROP_REMOTE_PORT    0x103u /* read: the port of the record */
#define HL_ETH_PROP_SEND_TIMEOUT   0x104u /* read/write: ms a Send may take, 0 = no limit (default) */
#define HL_ETH_PROP_CONNECTS       0x105u /* read: successful connects since HL_Open */
#define HL_ETH_PROP_RECEIVE                                                                                       \
  0x1000u /* read: 1 while receiving, 0 while held; write 1: start receiving (write 0 once receiving: HL_ETH_BAD_VALUE) */

/* ---- Capabilities (HL_GetCapability: value1 ignored, value2 = id) -------- */
#define HL_ETH_CAP_IPV6                1u /* 1: IPv6 addresses are accepted */
#define HL_ETH_CAP_MAX_SEND            2u /* largest length of one Send (0xFFFFFFFF) */
#define HL_ETH_CAP_RESOLVES_ON_CONNECT 3u /* 1: the host name is resolved at every connect (HlEthernetDhcp) */
#define HL_ETH_CAP_RECEIVE_CHUNK       4u /* largest data event, in bytes */

#define HL_ETH_RECEIVE_CHUNK 65536u

/* ---- Result codes ---------------------------------------------------------
 * The modules also answer 0x80000008 (HL_ERR_NOT_SUPPORTED) for operations,
 * properties and capabilities they do not have, and 0x80000001
 * (HL_ERR_FAILED) when the system refused a resource (memory, a thread). */
#define HL_ETH_BAD_RECORD                                                                                         \
  HL_CONSTANT(                                                                                                    \
      HL_RESULT,                                                                                                  \
      0x8E700001u) /* port 0 or above 65535, host pointer null, host empty or unterminated within 1024 characters, timeout too large */
#define HL_ETH_UNKNOWN_HOST                                                                                       \
  HL_CONSTANT(HL_RESULT, 0x8E700002u) /* the host is not a valid name or address, or the name has no address */
#define HL_ETH_REFUSED                                                                                            \
  HL_CONSTANT(HL_RESULT, 0x8E700003u) /* nothing listens at the address (connection refused) */
#define HL_ETH_TIMEOUT                                                                                            \
  HL_CONSTANT(HL_RESULT, 0x8E700004u) /* connect, or a Send with a send timeout, ran out of time */
#define HL_ETH_CANCELLED                                                                                          \
  HL_CONSTANT(HL_RESULT, 0x8E700005u) /* HL_CancelOperation or HL_PortClose ended the operation */
#define HL_ETH_NOT_CONNECTED                                                                                      \
  HL_CONSTANT(HL_RESULT, 0x8E700006u) /* Send after the connection was lost; HL_Lock connects again */
#define HL_ETH_CONNECTION_LOST                                                                                    \
  HL_CONSTANT(HL_RESULT, 0x8E700007u) /* the connection broke during this Send; the word holds the bytes sent */
#define HL_ETH_EMPTY_SEND   HL_CONSTANT(HL_RESULT, 0x8E700008u) /* Send with a length (value3) of 0 */
#define HL_ETH_UNREACHABLE  HL_CONSTANT(HL_RESULT, 0x8E700009u) /* no route to the address */
#define HL_ETH_SOCKET_ERROR HL_CONSTANT(HL_RESULT, 0x8E70000Au) /* the system's sockets failed otherwise */
#define HL_ETH_BAD_VALUE    HL_CONSTANT(HL_RESULT, 0x8E70000Bu) /* SetProperty with a value out of range */
#define HL_ETH_READ_ONLY    HL_CONSTANT(HL_RESULT, 0x8E70000Cu) /* SetProperty of a read-only property */

#endif /* HUBLANE_HL_ETHERNET_H */
