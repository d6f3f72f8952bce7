// Turning the fuzzer's bytes into the values that the targets pass on:
// texts and buffers of exactly the size that goes with them, so that every
// count and length handed to the library fits what lies behind the pointer.
#pragma once

#include "platform/platform.h"

#include <hublane/hublane.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hublane::fuzz {

// Wide text from bytes: one byte is one code unit, except that 0xFE takes
// the next two bytes as a unit of its own (low byte first), so that inputs
// stay readable while every 16-bit unit can occur. The text ends at the
// first zero unit, as a NUL-terminated string would.
inline WString DecodeText(const std::vector<std::uint8_t>& bytes)
{
    constexpr std::uint8_t kWideEscape = 0xFE;
    WString text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::uint16_t unit = bytes[i];
        if (unit == kWideEscape && i + 2 < bytes.size()) {
            unit = static_cast<std::uint16_t>(bytes[i + 1] | (bytes[i + 2] << 8));
            i += 2;
        }
        if (unit == 0) {
            break;
        }
        text.push_back(static_cast<HL_WCHAR>(unit));
    }
    return text;
}

inline WString ConsumeText(FuzzedDataProvider& in, std::size_t maxBytes)
{
    const auto length = in.ConsumeIntegralInRange<std::size_t>(0, maxBytes);
    return DecodeText(in.ConsumeBytes<std::uint8_t>(length));
}

// A block of exactly count elements filled from the input (zeros once the
// input runs out). A count of 0 still gives a pointer that is not null and
// that AddressSanitizer guards: nothing may be read through it.
template <class T>
std::unique_ptr<T[]> ConsumeBlock(FuzzedDataProvider& in, std::size_t count)
{
    auto block = std::make_unique<T[]>(count);
    for (std::size_t i = 0; i < count; ++i) {
        block[i] = in.ConsumeIntegral<T>();
    }
    return block;
}

}  // namespace hublane::fuzz
