// The names of the lp and ppdev requests, for FakeDeviceCalls' record.
#pragma once

#include <cstdint>
#include <linux/lp.h>
#include <linux/ppdev.h>
#include <map>
#include <string>

namespace hublane::test {

inline std::map<std::uint32_t, std::string> LinuxRequestNames()
{
    return {{LPGETSTATUS, "LPGETSTATUS"}, {LPRESET, "LPRESET"},     {PPCLAIM, "PPCLAIM"},
            {PPRELEASE, "PPRELEASE"},     {PPRSTATUS, "PPRSTATUS"}, {PPRCONTROL, "PPRCONTROL"},
            {PPWCONTROL, "PPWCONTROL"},   {PPNEGOT, "PPNEGOT"}};
}

}  // namespace hublane::test
