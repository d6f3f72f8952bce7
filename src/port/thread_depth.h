// How deep the calling thread is inside the library, kept in one
// per-thread word (a CThreadCounter) so that entering and leaving a call
// reads and writes it once: every section of the call gate counts 1, every
// application callback that the library runs counts kCallbackDepth.
//
// 0 means the thread holds nothing of the library. Above 1 means more than
// the one call being made: a nested call, or a call from a callback.
#pragma once

#include <cstdint>

namespace hublane {

constexpr std::intptr_t kCallbackDepth = std::intptr_t{1} << 20;

// The gate sections in a depth word, without the callbacks.
constexpr std::intptr_t SectionsIn(std::intptr_t depth) noexcept { return depth & (kCallbackDepth - 1); }

}  // namespace hublane
