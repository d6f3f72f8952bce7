// The five entry points of HlUsb.
#include "usb_module.h"

HL_DEFINE_MODULE(hublane::hlusb::CUsbModule, hublane::hlusb::CUsbControl);
