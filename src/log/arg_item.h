// The typed argument items of a call record.
#pragma once

#include <cstdint>

namespace hublane {

// Item type codes. A call site builds items with the helpers below; the
// list ends at the first item whose type is not one of these.
enum : std::uint32_t {
    kItemNum32 = 0,           // 32-bit value
    kItemNum64 = 1,           // 64-bit value
    kItemNum64Alt = 2,        // 64-bit value, alternative form
    kItemHandle = 3,          // 64-bit handle: empty for all ones
    kItemNum64Alt2 = 4,       // 64-bit value, alternative form
    kItemText = 5,            // wide text, quoted
    kItemOutNum32 = 100,      // output: pointer to a 32-bit value
    kItemOutNum64 = 101,      // output: pointer to a 64-bit value
    kItemOutNum64Alt = 102,   // output: pointer to a 64-bit value
    kItemOutHandle = 103,     // output: pointer to a 64-bit handle
    kItemOutNum64Alt2 = 104,  // output: pointer to a 64-bit value
    kItemOutText = 105,       // output: pointer to wide text
    kItemAddress = 200,       // any address, shown as is
    kItemEnd = 900,           // ends a list
};

// One item as the caller passes it: the type and one pointer-sized slot.
struct CArgItem {
    std::uint32_t type;
    std::uint64_t slot;
};

constexpr CArgItem ArgNum(std::uint32_t value) noexcept { return {kItemNum32, value}; }
constexpr CArgItem ArgHandle(std::uint64_t handle) noexcept { return {kItemHandle, handle}; }
inline CArgItem ArgAddress(const void* address) noexcept
{
    return {kItemAddress, reinterpret_cast<std::uintptr_t>(address)};
}
// An address traced as a 64-bit quantity (type 3), as the open records and
// the handle slot are: a null address shows "0", not "NULL".
inline CArgItem ArgAddressValue(const void* address) noexcept
{
    return {kItemHandle, reinterpret_cast<std::uintptr_t>(address)};
}
inline CArgItem ArgOutNum(const std::uint32_t* output) noexcept
{
    return {kItemOutNum32, reinterpret_cast<std::uintptr_t>(output)};
}

}  // namespace hublane
