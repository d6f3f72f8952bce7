/*
 * HlUsb, the USB IO module (port type 3, HL_PORT_USB): one interface of a
 * USB device per Hublane connection, with its bulk (or interrupt) IN and OUT
 * endpoints as the data path and the default control pipe for vendor
 * commands. This header gives applications the record layout, event codes,
 * properties, capabilities and result codes. Plain C and C++.
 *
 * Open record (HL_OPEN_PARAM):
 *   moduleValue0   bits  0-7   interface number to claim (usually 0)
 *                  bits  8-29  0
 *                  bit  30     HL_USB_OPEN_DETACH_KERNEL_DRIVER: detach a
 *                              kernel driver that holds the interface
 *                              (Linux); without it such an interface
 *                              answers HL_USB_ERR_BUSY
 *                  bit  31     HL_USB_OPEN_HOLD_RECEIVE: open, but receive
 *                              nothing until HL_USB_PROP_RECEIVE is set to 1
 *   moduleValue8   0 (any device of the model), or the address of a
 *                  NUL-terminated HL_WCHAR text, read up to
 *                  HL_USB_MAX_SERIAL characters: a serial number, which
 *                  tells two devices of one model apart, or "@" and the
 *                  port the device is plugged into, as the bus number, a
 *                  dash and the port numbers from the root hub down ("@1-1.4",
 *                  Linux; lsusb -t shows the tree)
 *   moduleValue16  the device, packed with HL_USB_DEVICE(vendorId,
 *                  productId): bits 0-15 vendor id, bits 16-31 product
 *                  id, bits 32-63 0. A vendor id of 0 is refused.
 * When several devices match, the first the system lists is opened.
 */
#ifndef HUBLANE_HL_USB_H
#define HUBLANE_HL_USB_H

#include <hublane/hublane.h>

#define HL_USB_MAX_SERIAL 255u

#define HL_USB_OPEN_INTERFACE_MASK       0x000000FFu
#define HL_USB_OPEN_DETACH_KERNEL_DRIVER 0x40000000u
#define HL_USB_OPEN_HOLD_RECEIVE         0x80000000u

/* Packs vendor and product id into moduleValue16. */
#define HL_USB_DEVICE(vendorId, productId)                                                                        \
  (HL_CONSTANT(uint64_t, (vendorId)&0xFFFFu) | (HL_CONSTANT(uint64_t, (productId)&0xFFFFu) << 16))

/* ---- Events (per connection) -------------------------------------------- */
/* Bytes received from the IN endpoint (class HL_EVENT_CLASS_DATA): no
 * parameter words; data = what one IN transfer brought, in order, at most
 * HL_USB_RECEIVE_CHUNK bytes. A zero-length packet from the device raises
 * an event with no data (length 0). Raised on the module's reader thread. */
#define HL_USB_EVENT_DATA HL_CONSTANT(uint32_t, 0x10000001u)
/* The device was lost (class HL_EVENT_CLASS_STATUS): two parameter words, 3
 * (Hublane clears the connection's lock on it) and the reason,
 * HL_USB_LOST_UNPLUGGED or HL_USB_LOST_FAILED. HL_Lock opens the device
 * again once it is back. */
#define HL_USB_EVENT_STATUS   HL_CONSTANT(uint32_t, 0x40000003u)
#define HL_USB_STATUS_LOST    3u
#define HL_USB_LOST_UNPLUGGED 1u /* the device went away */
#define HL_USB_LOST_FAILED    2u /* reading failed otherwise (a stalled IN endpoint that cannot be cleared) */

/* ---- Module-level events (class HL_EVENT_CLASS_MODULE) ------------------
 * Raised where the platform reports hot-plugging (HL_USB_CAP_HOTPLUG), for
 * every USB device that arrives or leaves, to an application that registered
 * the module-level callback. Four parameter words: vendor id, product id,
 * bus number, device address. No data. */
#define HL_USB_EVENT_ARRIVED HL_CONSTANT(uint32_t, 0x80000001u)
#define HL_USB_EVENT_LEFT    HL_CONSTANT(uint32_t, 0x80000002u)

/* ---- HL_ExtendFunction (value1 = function) ------------------------------ */
/* A control transfer on the default pipe. inBuffer: the 8-byte setup packet
 * as the bus carries it (bmRequestType, bRequest, wValue, wIndex, wLength,
 * the 16-bit fields little-endian), followed for a host-to-device request
 * (bit 7 of bmRequestType clear) by its wLength data bytes; value3: the
 * length of inBuffer, 8 + wLength for such a request, 8 otherwise.
 * outBuffer: for a device-to-host request, room for wLength bytes (value4
 * at least wLength). *word: the data bytes transferred. value2 unused. */
#define HL_USB_FN_CONTROL 1u
/* A descriptor string: value2 = HL_USB_STRING_...; outBuffer receives the
 * UTF-8 text with a terminating zero (value4 bytes of room); *word: its
 * length without the zero. A device without that string gives "". */
#define HL_USB_FN_STRING           2u
#define HL_USB_STRING_MANUFACTURER 1u
#define HL_USB_STRING_PRODUCT      2u
#define HL_USB_STRING_SERIAL       3u

#define HL_USB_SETUP_SIZE  8u
#define HL_USB_MAX_CONTROL 4096u /* most data bytes of one control transfer */

/* ---- Properties (HL_GetProperty / HL_SetProperty, value1 ignored) ------- */
#define HL_USB_PROP_CONNECTED    0x100u /* read: 1 while the device is open and present */
#define HL_USB_PROP_SEND_TIMEOUT 0x101u /* read/write: ms a Send may take, 0 = no limit (default) */
#define HL_USB_PROP_CONTROL_TIMEOUT                                                                               \
  0x102u                                /* read/write: ms a control transfer may take, 1 to 600000; default 5000 */
#define HL_USB_PROP_ENDPOINT_IN  0x103u /* read: address of the IN endpoint in use (0x81 ...) */
#define HL_USB_PROP_ENDPOINT_OUT 0x104u /* read: address of the OUT endpoint in use (0x01 ...) */
#define HL_USB_PROP_SPEED        0x105u /* read: HL_USB_SPEED_... */
#define HL_USB_PROP_DETACH_KERNEL_DRIVER                                                                          \
  0x106u /* read/write: 1 = detach a kernel driver at the next claim (HL_Lock, HL_PortOpen) */
#define HL_USB_PROP_BYTES_SENT     0x107u /* read: bytes sent since HL_Open */
#define HL_USB_PROP_BYTES_RECEIVED 0x108u /* read: bytes received since HL_Open */
#define HL_USB_PROP_VENDOR_ID      0x109u /* read: the open device's vendor id */
#define HL_USB_PROP_PRODUCT_ID     0x10Au /* read: the open device's product id */
#define HL_USB_PROP_INTERFACE      0x10Bu /* read: the claimed interface number */
/* read: 1 while receiving, 0 while held (HL_USB_OPEN_HOLD_RECEIVE); write 1:
 * start receiving; write 0 while receiving: HL_USB_ERR_BAD_VALUE. */
#define HL_USB_PROP_RECEIVE 0x1000u

#define HL_USB_SPEED_UNKNOWN 0u
#define HL_USB_SPEED_LOW     1u /* 1.5 Mbit/s */
#define HL_USB_SPEED_FULL    2u /* 12 Mbit/s */
#define HL_USB_SPEED_HIGH    3u /* 480 Mbit/s */
#define HL_USB_SPEED_SUPER   4u /* 5 Gbit/s and above */

/* ---- Capabilities (HL_GetCapability: value1 ignored, value2 = id) ------- */
#define HL_USB_CAP_MAX_SEND      1u /* largest length of one Send (0x7FFFFFFF) */
#define HL_USB_CAP_RECEIVE_CHUNK 2u /* largest data event, in bytes */
#define HL_USB_CAP_HOTPLUG       3u /* 1: module-level arrival and removal events are raised */
#define HL_USB_CAP_MAX_CONTROL   4u /* HL_USB_MAX_CONTROL */

#define HL_USB_RECEIVE_CHUNK 65536u

/* ---- Result codes ---------------------------------------------------------
 * The module also answers 0x80000008 (HL_ERR_NOT_SUPPORTED) for operations,
 * functions, properties and capabilities it does not have, and 0x80000001
 * (HL_ERR_FAILED) when the system refused a resource (memory, a thread). */
#define HL_USB_ERR_BAD_RECORD                                                                                     \
  HL_CONSTANT(                                                                                                    \
      HL_RESULT,                                                                                                  \
      0x80550001u) /* vendor id 0, bits 8-29 of moduleValue0 or 32-63 of moduleValue16 set, the text empty, a lone "@", or unterminated */
#define HL_USB_ERR_NO_DEVICE                                                                                      \
  HL_CONSTANT(HL_RESULT, 0x80550002u) /* no device with these ids (and serial number) is present */
#define HL_USB_ERR_ACCESS_DENIED                                                                                  \
  HL_CONSTANT(HL_RESULT,                                                                                          \
              0x80550003u) /* the system refuses to open the device (Linux: a udev rule must grant access) */
#define HL_USB_ERR_BUSY                                                                                           \
  HL_CONSTANT(HL_RESULT, 0x80550004u) /* the interface is claimed by another program or a kernel driver */
#define HL_USB_ERR_NO_INTERFACE                                                                                   \
  HL_CONSTANT(                                                                                                    \
      HL_RESULT,                                                                                                  \
      0x80550005u) /* the device has no such interface, or it lacks a bulk or interrupt IN and OUT endpoint */
#define HL_USB_ERR_TIMEOUT                                                                                        \
  HL_CONSTANT(HL_RESULT, 0x80550006u) /* a Send with a send timeout, or a control transfer, ran out of time */
#define HL_USB_ERR_STALL                                                                                          \
  HL_CONSTANT(HL_RESULT,                                                                                          \
              0x80550007u) /* the device answered with a stall (an unknown control request, a halted endpoint) */
#define HL_USB_ERR_OVERFLOW HL_CONSTANT(HL_RESULT, 0x80550008u) /* the device sent more than was asked for */
#define HL_USB_ERR_DISCONNECTED                                                                                   \
  HL_CONSTANT(HL_RESULT, 0x80550009u) /* the device is gone; HL_Lock opens it again once it is back */
#define HL_USB_ERR_CANCELLED                                                                                      \
  HL_CONSTANT(HL_RESULT, 0x8055000Au) /* HL_CancelOperation or HL_PortClose ended the transfer */
#define HL_USB_ERR_IO HL_CONSTANT(HL_RESULT, 0x8055000Bu) /* the transfer failed otherwise */
#define HL_USB_ERR_BAD_VALUE                                                                                      \
  HL_CONSTANT(HL_RESULT, 0x8055000Cu) /* SetProperty or ExtendFunction with a value out of range */
#define HL_USB_ERR_READ_ONLY HL_CONSTANT(HL_RESULT, 0x8055000Du) /* SetProperty of a read-only property */

#endif /* HUBLANE_HL_USB_H */
