// Sleeping on a 32-bit word: WaitOnAddress. In a file of its own, so that
// only the binaries that use it import it (api-ms-win-core-synch-l1-2-0.dll).
#include "platform/platform.h"

#include <windows.h>

namespace hublane {

void WaitWord(const std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept
{
    // Sleeps only if the word still holds value.
    WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &value, sizeof value, INFINITE);
}

void WakeWord(const std::atomic<std::uint32_t>& word) noexcept
{
    WakeByAddressSingle(const_cast<std::atomic<std::uint32_t>*>(&word));
}

}  // namespace hublane
