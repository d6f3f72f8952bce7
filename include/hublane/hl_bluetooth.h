/*
 * HlBluetooth, the Bluetooth IO module (port type 5, HL_PORT_BLUETOOTH): a
 * Serial Port Profile connection (an RFCOMM byte stream) to a paired device
 * per Hublane connection. This header gives applications the record
 * layout, event codes, properties, capabilities and result codes, with
 * their names and sentences. Plain C and C++.
 *
 * The open record (HL_OPEN_PARAM):
 *   offset 0  (moduleValue0)  RFCOMM channel, 1 to 30; 0: ask the device for
 *                             its Serial Port Profile channel by service
 *                             discovery. Bit 31 may add
 *                             HL_BT_OPEN_HOLD_RECEIVE.
 *   offset 8  (moduleValue8)  pointer to NUL-terminated HL_WCHAR text: the
 *                             device address, six pairs of hex digits
 *                             separated by ':' ("00:11:22:33:44:55"), either
 *                             case; at most HL_BT_MAX_ADDRESS_CHARS
 *                             characters are read.
 *   offset 16 (moduleValue16) connect timeout in milliseconds, for the
 *                             service discovery and the connect together;
 *                             0 gives HL_BT_DEFAULT_TIMEOUT_MS; at most
 *                             HL_BT_MAX_TIMEOUT_MS.
 */
#ifndef HUBLANE_HL_BLUETOOTH_H
#define HUBLANE_HL_BLUETOOTH_H

#include <hublane/hublane.h>

#define HL_BT_MAX_CHANNEL        30u
#define HL_BT_MAX_ADDRESS_CHARS  17u
#define HL_BT_DEFAULT_TIMEOUT_MS 10000u
#define HL_BT_MAX_TIMEOUT_MS     600000u

/* Or'ed into moduleValue0: the port connects, but no data event is raised
 * until the application writes 1 to HL_BT_PROP_RECEIVE (register the data
 * callback first). The bytes wait in the system's buffer meanwhile. */
#define HL_BT_OPEN_HOLD_RECEIVE 0x80000000u

/* ---- Events (per connection) --------------------------------------------- */
/* Bytes received from the device (class HL_EVENT_CLASS_DATA): no parameter
 * words; data = the bytes, in order (one event per read, up to
 * HL_BT_RECEIVE_CHUNK bytes). Raised on the module's reader thread. */
#define HL_BT_EVENT_DATA HL_CONSTANT(uint32_t, 0x10000001u)
/* The connection was lost (class HL_EVENT_CLASS_STATUS): two parameter
 * words, 3 (Hublane clears the connection's lock on it) and the reason,
 * HL_BT_LOST_CLOSED or HL_BT_LOST_RESET. HL_Lock connects again. */
#define HL_BT_EVENT_STATUS HL_CONSTANT(uint32_t, 0x40000003u)
#define HL_BT_STATUS_LOST  3u
#define HL_BT_LOST_CLOSED  1u /* the device ended the connection in order */
#define HL_BT_LOST_RESET   2u /* the link broke (out of range, switched off) */

/* ---- Module-level events (class HL_EVENT_CLASS_MODULE) -------------------- */
/* A local adapter appeared (switched on, plugged in) or disappeared: two
 * parameter words, HL_BT_ADAPTER_PRESENT or HL_BT_ADAPTER_GONE, and the
 * system's adapter number. Linux only: Windows does not report it to a
 * library without a window. */
#define HL_BT_EVENT_ADAPTER   HL_CONSTANT(uint32_t, 0x80000101u)
#define HL_BT_ADAPTER_GONE    0u
#define HL_BT_ADAPTER_PRESENT 1u

/* ---- Properties (HL_GetProperty / HL_SetProperty, value1 ignored) -------- */
#define HL_BT_PROP_CONNECTED      0x100u  /* read: 1 while connected, else 0 */
#define HL_BT_PROP_BYTES_SENT     0x101u  /* read: bytes sent since HL_Open */
#define HL_BT_PROP_BYTES_RECEIVED 0x102u  /* read: bytes received since HL_Open */
#define HL_BT_PROP_CHANNEL        0x103u  /* read: the RFCOMM channel in use (found by discovery for 0) */
#define HL_BT_PROP_SEND_TIMEOUT   0x104u  /* read/write: ms a Send may take, 0 = no limit (default) */
#define HL_BT_PROP_CONNECTS       0x105u  /* read: successful connects since HL_Open */
#define HL_BT_PROP_RECEIVE        0x1000u /* read: 1 receiving, 0 held; write 1: start receiving */

/* ---- Capabilities (HL_GetCapability: value1 ignored, value2 = id) -------- */
#define HL_BT_CAP_MAX_SEND       2u /* largest length of one Send (0xFFFFFFFF) */
#define HL_BT_CAP_RECEIVE_CHUNK  4u /* largest data event, in bytes */
#define HL_BT_CAP_ADAPTER_EVENTS 5u /* 1 where HL_BT_EVENT_ADAPTER is raised */

#define HL_BT_RECEIVE_CHUNK 65536u

/* ---- Result codes ---------------------------------------------------------
 * The module also answers 0x80000008 (HL_ERR_NOT_SUPPORTED) for operations,
 * properties and capabilities it does not have, and 0x80000001
 * (HL_ERR_FAILED) when the system refused a resource (memory, a thread). */
#define HL_BT_BAD_RECORD      HL_CONSTANT(HL_RESULT, 0x8B700001u)
#define HL_BT_NO_STACK        HL_CONSTANT(HL_RESULT, 0x8B700002u)
#define HL_BT_NO_ADAPTER      HL_CONSTANT(HL_RESULT, 0x8B700003u)
#define HL_BT_NOT_FOUND       HL_CONSTANT(HL_RESULT, 0x8B700004u)
#define HL_BT_NO_SERVICE      HL_CONSTANT(HL_RESULT, 0x8B700005u)
#define HL_BT_REFUSED         HL_CONSTANT(HL_RESULT, 0x8B700006u)
#define HL_BT_TIMEOUT         HL_CONSTANT(HL_RESULT, 0x8B700007u)
#define HL_BT_CANCELLED       HL_CONSTANT(HL_RESULT, 0x8B700008u)
#define HL_BT_NOT_CONNECTED   HL_CONSTANT(HL_RESULT, 0x8B700009u)
#define HL_BT_CONNECTION_LOST HL_CONSTANT(HL_RESULT, 0x8B70000Au)
#define HL_BT_EMPTY_SEND      HL_CONSTANT(HL_RESULT, 0x8B70000Bu)
#define HL_BT_BAD_VALUE       HL_CONSTANT(HL_RESULT, 0x8B70000Cu)
#define HL_BT_READ_ONLY       HL_CONSTANT(HL_RESULT, 0x8B70000Du)
#define HL_BT_SYSTEM_ERROR    HL_CONSTANT(HL_RESULT, 0x8B70000Eu)

/* The name of one of the module's result codes, or NULL for another value.
 * Not exported: inline. */
static inline const char* HL_BT_ResultName(HL_RESULT code)
{
    switch (code) {
    case HL_BT_BAD_RECORD: return "HL_BT_BAD_RECORD";
    case HL_BT_NO_STACK: return "HL_BT_NO_STACK";
    case HL_BT_NO_ADAPTER: return "HL_BT_NO_ADAPTER";
    case HL_BT_NOT_FOUND: return "HL_BT_NOT_FOUND";
    case HL_BT_NO_SERVICE: return "HL_BT_NO_SERVICE";
    case HL_BT_REFUSED: return "HL_BT_REFUSED";
    case HL_BT_TIMEOUT: return "HL_BT_TIMEOUT";
    case HL_BT_CANCELLED: return "HL_BT_CANCELLED";
    case HL_BT_NOT_CONNECTED: return "HL_BT_NOT_CONNECTED";
    case HL_BT_CONNECTION_LOST: return "HL_BT_CONNECTION_LOST";
    case HL_BT_EMPTY_SEND: return "HL_BT_EMPTY_SEND";
    case HL_BT_BAD_VALUE: return "HL_BT_BAD_VALUE";
    case HL_BT_READ_ONLY: return "HL_BT_READ_ONLY";
    case HL_BT_SYSTEM_ERROR: return "HL_BT_SYSTEM_ERROR";
    default: return 0;
    }
}

/* What one of the module's result codes means, as a sentence without its
 * full stop, or NULL for another value. Not exported: inline. */
static inline const char* HL_BT_ResultSentence(HL_RESULT code)
{
    switch (code) {
    case HL_BT_BAD_RECORD:
        return "the open record is invalid: the address is not six hex pairs, the channel is above 30 or the "
               "timeout above its limit";
    case HL_BT_NO_STACK: return "this system has no Bluetooth stack";
    case HL_BT_NO_ADAPTER: return "no Bluetooth adapter is present or switched on";
    case HL_BT_NOT_FOUND: return "the device did not answer: it is switched off, out of range or not paired";
    case HL_BT_NO_SERVICE: return "the device offers no Serial Port Profile service";
    case HL_BT_REFUSED: return "the device refused the connection on that channel";
    case HL_BT_TIMEOUT: return "the connect, or a Send with a send timeout, ran out of time";
    case HL_BT_CANCELLED: return "HL_CancelOperation or a close ended the operation";
    case HL_BT_NOT_CONNECTED: return "the connection was lost; HL_Lock connects again";
    case HL_BT_CONNECTION_LOST: return "the connection broke during the Send";
    case HL_BT_EMPTY_SEND: return "a Send needs at least one byte";
    case HL_BT_BAD_VALUE: return "the property value is out of range";
    case HL_BT_READ_ONLY: return "the property is read-only";
    case HL_BT_SYSTEM_ERROR: return "the system's Bluetooth sockets failed otherwise";
    default: return 0;
    }
}

#endif /* HUBLANE_HL_BLUETOOTH_H */
