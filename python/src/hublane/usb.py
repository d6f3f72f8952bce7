"""Constants of the USB IO module, HlUsb (``include/hublane/hl_usb.h``)."""

from typing import Dict, Tuple

MAX_SERIAL = 255

OPEN_INTERFACE_MASK = 0x000000FF
OPEN_DETACH_KERNEL_DRIVER = 0x40000000
OPEN_HOLD_RECEIVE = 0x80000000


def device(vendor_id: int, product_id: int) -> int:
    """Vendor and product id packed as the record's field at offset 16."""
    return (vendor_id & 0xFFFF) | (product_id & 0xFFFF) << 16


EVENT_DATA = 0x10000001
EVENT_STATUS = 0x40000003
STATUS_LOST = 3
LOST_UNPLUGGED = 1
LOST_FAILED = 2
#: Module-level events: four words, vendor id, product id, bus, address.
EVENT_ARRIVED = 0x80000001
EVENT_LEFT = 0x80000002

FN_CONTROL = 1
FN_STRING = 2
STRING_MANUFACTURER = 1
STRING_PRODUCT = 2
STRING_SERIAL = 3
SETUP_SIZE = 8
MAX_CONTROL = 4096

PROP_CONNECTED = 0x100
PROP_SEND_TIMEOUT = 0x101
PROP_CONTROL_TIMEOUT = 0x102
PROP_ENDPOINT_IN = 0x103
PROP_ENDPOINT_OUT = 0x104
PROP_SPEED = 0x105
PROP_DETACH_KERNEL_DRIVER = 0x106
PROP_BYTES_SENT = 0x107
PROP_BYTES_RECEIVED = 0x108
PROP_VENDOR_ID = 0x109
PROP_PRODUCT_ID = 0x10A
PROP_INTERFACE = 0x10B
PROP_RECEIVE = 0x1000

CAP_MAX_SEND = 1
CAP_RECEIVE_CHUNK = 2
CAP_HOTPLUG = 3
CAP_MAX_CONTROL = 4

#: code -> (name, sentence)
CODES: Dict[int, Tuple[str, str]] = {
    0x80550001: ("HL_USB_ERR_BAD_RECORD", "the open record is not valid for a USB device"),
    0x80550002: ("HL_USB_ERR_NO_DEVICE", "no device with these ids (and serial number) is present"),
    0x80550003: ("HL_USB_ERR_ACCESS_DENIED", "the system refuses to open the device (Linux: a udev rule must grant access)"),
    0x80550004: ("HL_USB_ERR_BUSY", "the interface is claimed by another program or a kernel driver"),
    0x80550005: ("HL_USB_ERR_NO_INTERFACE", "the device has no such interface, or it lacks bulk or interrupt endpoints"),
    0x80550006: ("HL_USB_ERR_TIMEOUT", "the transfer ran out of time"),
    0x80550007: ("HL_USB_ERR_STALL", "the device answered with a stall"),
    0x80550008: ("HL_USB_ERR_OVERFLOW", "the device sent more than was asked for"),
    0x80550009: ("HL_USB_ERR_DISCONNECTED", "the device is gone; lock the port to open it again once it is back"),
    0x8055000A: ("HL_USB_ERR_CANCELLED", "the transfer was cancelled"),
    0x8055000B: ("HL_USB_ERR_IO", "the transfer failed"),
    0x8055000C: ("HL_USB_ERR_BAD_VALUE", "a value is out of range"),
    0x8055000D: ("HL_USB_ERR_READ_ONLY", "the property is read-only"),
}
