// Sleeping on a 32-bit word: a futex. In a file of its own, so that only
// the binaries that use it link it.
#include "platform/platform.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hublane {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word");

void WaitWord(const std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept
{
    // A futex: sleeps only if the word still holds value.
    syscall(SYS_futex, const_cast<std::atomic<std::uint32_t>*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr,
            0);
}

void WakeWord(const std::atomic<std::uint32_t>& word) noexcept
{
    syscall(SYS_futex, const_cast<std::atomic<std::uint32_t>*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace hublane
