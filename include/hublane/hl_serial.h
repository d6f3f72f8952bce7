/*
 * HlSerial, the serial-port IO module: what an application puts into the
 * open record for HL_PORT_SERIAL, and the module's own event codes,
 * properties, capabilities and result codes. Plain C and C++.
 *
 * Open record (HL_OPEN_PARAM):
 *   moduleValue0   port number; names the device when moduleValue8 is 0:
 *                  "/dev/ttyS<n>" on Linux, "\\.\COM<n>" on Windows.
 *                  HL_SERIAL_OPEN_HOLD_RECEIVE or-ed in holds the receive
 *                  side (see below); the port number is read without it.
 *   moduleValue8   0, or the address of a NUL-terminated HL_WCHAR device
 *                  path ("/dev/ttyUSB0", "\\.\COM12"), read up to
 *                  HL_SERIAL_MAX_PATH characters.
 *   moduleValue16  line settings, packed (see HL_SERIAL_SETTINGS):
 *                    bits  0-31  baud rate; 0 means 9600
 *                    bits 32-35  data bits 5 to 8; 0 means 8
 *                    bits 36-39  parity: HL_SERIAL_PARITY_...
 *                    bits 40-43  stop bits: HL_SERIAL_STOP_...
 *                    bits 44-47  flow control: HL_SERIAL_FLOW_...
 *                    bits 48-63  read gap in milliseconds: received bytes
 *                                are collected until the line has been
 *                                quiet this long (or 4096 are waiting)
 *                                and then raised as one data event; 0
 *                                raises what each read returns at once.
 *                  0 as a whole: 9600 baud, 8N1, no flow control, gap 0.
 *
 * Receiving from the first byte. A device that sends on its own (a scale
 * streaming weights) may send before HL_Open has returned the handle that
 * HL_RegisterCallback needs, and data that finds no callback is dropped.
 * With HL_SERIAL_OPEN_HOLD_RECEIVE the port opens but reads nothing until
 * the application writes 1 to HL_SERIAL_PROP_RECEIVE; the bytes wait in the
 * system's input buffer meanwhile:
 *     param.moduleValue0 = HL_SERIAL_OPEN_HOLD_RECEIVE;  (device by path)
 *     HL_Open(&param, &handle);
 *     HL_RegisterCallback(HL_EVENT_CLASS_DATA, handle, OnData, context);
 *     HL_SetProperty(handle, 0, HL_SERIAL_PROP_RECEIVE, 1);
 */
#ifndef HUBLANE_HL_SERIAL_H
#define HUBLANE_HL_SERIAL_H

#include <hublane/hublane.h>

#define HL_SERIAL_MAX_PATH 1024u
#define HL_SERIAL_OPEN_HOLD_RECEIVE                                                                               \
  0x80000000u /* in moduleValue0: hold receiving until HL_SERIAL_PROP_RECEIVE is 1 */

#define HL_SERIAL_PARITY_NONE  0u
#define HL_SERIAL_PARITY_ODD   1u
#define HL_SERIAL_PARITY_EVEN  2u
#define HL_SERIAL_PARITY_MARK  3u
#define HL_SERIAL_PARITY_SPACE 4u

#define HL_SERIAL_STOP_1   0u
#define HL_SERIAL_STOP_1_5 1u /* with 5 data bits only */
#define HL_SERIAL_STOP_2   2u /* with 6 to 8 data bits only */

#define HL_SERIAL_FLOW_NONE     0u
#define HL_SERIAL_FLOW_RTS_CTS  1u
#define HL_SERIAL_FLOW_XON_XOFF 2u

/* Packs line settings into moduleValue16. */
#define HL_SERIAL_SETTINGS(baud, dataBits, parity, stopBits, flow, gapMs)                                         \
  (HL_CONSTANT(uint64_t, HL_CONSTANT(uint32_t, baud)) | (HL_CONSTANT(uint64_t, (dataBits)&0xFu) << 32) |          \
   (HL_CONSTANT(uint64_t, (parity)&0xFu) << 36) | (HL_CONSTANT(uint64_t, (stopBits)&0xFu) << 40) |                \
   (HL_CONSTANT(uint64_t, (flow)&0xFu) << 44) | (HL_CONSTANT(uint64_t, (gapMs)&0xFFFFu) << 48))

/* ---- Events (per connection) -------------------------------------------- */
/* Bytes received: data holds them, in order; no parameter words. */
#define HL_SERIAL_EVENT_DATA 0x10000001u
/* Reading failed (the device went away or hung up); reading stops, the
 * connection stays open until closed. No parameter words, no data. */
#define HL_SERIAL_EVENT_LINE_LOST 0x40000010u

/* ---- Properties (HL_GetProperty / HL_SetProperty) ----------------------- */
#define HL_SERIAL_PROP_BAUD_RATE      1u /* get, set: the baud rate */
#define HL_SERIAL_PROP_LINE_SETTINGS  2u /* get, set: moduleValue16's packing, defaults filled in */
#define HL_SERIAL_PROP_BYTES_RECEIVED 3u /* get: bytes read since the port was opened */
#define HL_SERIAL_PROP_BYTES_SENT     4u /* get: bytes written since the port was opened */
#define HL_SERIAL_PROP_RECEIVE                                                                                    \
  0x1000u /* get: 1 while receiving, 0 while held; set 1: start receiving (set 0 once receiving: HL_ERR_INVALID_PARAMETER) */

/* ---- Capabilities (HL_GetCapability, id in value1) ---------------------- */
#define HL_SERIAL_CAP_MAX_BAUD_RATE 1u /* highest rate; 0xFFFFFFFF: the driver decides */
#define HL_SERIAL_CAP_PARITY        2u /* bit n set: parity value n is supported */
#define HL_SERIAL_CAP_STOP_BITS     3u /* bit n set: stop bits value n is supported */
#define HL_SERIAL_CAP_FLOW          4u /* bit n set: flow control value n is supported */
#define HL_SERIAL_CAP_MAX_EVENT     5u /* most bytes one data event carries */

/* ---- Result codes ------------------------------------------------------- */
/* Bad input (null or unterminated path, settings out of range, a send of 0
 * bytes, a property value out of range) answers HL_ERR_INVALID_PARAMETER;
 * an unknown property or capability HL_ERR_NOT_SUPPORTED. */
#define HL_SERIAL_ERR_NO_DEVICE     HL_CONSTANT(HL_RESULT, 0x80530001u) /* nothing under the path */
#define HL_SERIAL_ERR_NOT_A_DEVICE  HL_CONSTANT(HL_RESULT, 0x80530002u) /* the path is no serial device */
#define HL_SERIAL_ERR_BUSY          HL_CONSTANT(HL_RESULT, 0x80530003u) /* in exclusive use elsewhere */
#define HL_SERIAL_ERR_ACCESS_DENIED HL_CONSTANT(HL_RESULT, 0x80530004u) /* the system refuses access */
#define HL_SERIAL_ERR_SETTINGS      HL_CONSTANT(HL_RESULT, 0x80530005u) /* valid settings the device cannot apply */
#define HL_SERIAL_ERR_CANCELLED     HL_CONSTANT(HL_RESULT, 0x80530006u) /* Send ended by HL_CancelOperation */
#define HL_SERIAL_ERR_IO            HL_CONSTANT(HL_RESULT, 0x80530007u) /* the device failed or went away */

#endif /* HUBLANE_HL_SERIAL_H */
