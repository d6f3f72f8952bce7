// The replaced global operator new and delete behind alloc_seam.h.
//
// Each block carries a small header in front of it that records whether it
// was allocated while armed, so that freeing it later (also while disarmed,
// also on another thread) settles the count exactly.
#include "support/alloc_seam.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace hublane::test {
namespace {

// A header as large as the strictest fundamental alignment keeps the block
// after it aligned like malloc's own.
constexpr std::size_t kHeaderSize = alignof(std::max_align_t);
constexpr std::uint32_t kPlainBlock = 0x706C616Eu;
constexpr std::uint32_t kArmedBlock = 0x61726D64u;

// Constant-initialised, so reading them needs no initialisation of its own
// (operator new runs before main, and inside the runtime's own start-up).
thread_local bool t_armed = false;
thread_local unsigned t_untilFailure = 0;  // allocations left before the first failure
thread_local unsigned t_failuresLeft = 0;
thread_local bool t_injected = false;

std::atomic<long> g_liveArmed{0};

// Whether this allocation is to fail; advances the countdown.
bool FailNow()
{
    if (!t_armed) {
        return false;
    }
    if (t_untilFailure > 1) {
        --t_untilFailure;
        return false;
    }
    if (t_failuresLeft == 0) {
        return false;
    }
    if (t_failuresLeft != kFailForever) {
        --t_failuresLeft;
    }
    t_injected = true;
    return true;
}

void* Allocate(std::size_t size) noexcept
{
    if (FailNow()) {
        return nullptr;
    }
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeaderSize));
    if (raw == nullptr) {
        return nullptr;
    }
    const bool armed = t_armed;
    *reinterpret_cast<std::uint32_t*>(raw) = armed ? kArmedBlock : kPlainBlock;
    if (armed) {
        g_liveArmed.fetch_add(1, std::memory_order_relaxed);
    }
    return raw + kHeaderSize;
}

void* AllocateOrThrow(std::size_t size)
{
    void* block = Allocate(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void Free(void* block) noexcept
{
    if (block == nullptr) {
        return;
    }
    unsigned char* raw = static_cast<unsigned char*>(block) - kHeaderSize;
    if (*reinterpret_cast<std::uint32_t*>(raw) == kArmedBlock) {
        g_liveArmed.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(raw);
}

// Over-aligned blocks (types declared with alignas beyond the fundamental
// alignment): the same header right before the block, with the address
// that malloc gave beside the mark.
static_assert(kHeaderSize >= sizeof(std::uint32_t) + sizeof(void*) && kHeaderSize % sizeof(void*) == 0,
              "the header holds the mark and the raw address");

void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    if (FailNow()) {
        return nullptr;
    }
    const auto align = static_cast<std::size_t>(alignment);
    auto* raw = static_cast<unsigned char*>(std::malloc(size + align + kHeaderSize));
    if (raw == nullptr) {
        return nullptr;
    }
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + kHeaderSize;
    auto* block = reinterpret_cast<unsigned char*>((start + align - 1) & ~static_cast<std::uintptr_t>(align - 1));
    unsigned char* header = block - kHeaderSize;
    const bool armed = t_armed;
    *reinterpret_cast<std::uint32_t*>(header) = armed ? kArmedBlock : kPlainBlock;
    *reinterpret_cast<unsigned char**>(header + sizeof(void*)) = raw;
    if (armed) {
        g_liveArmed.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    void* block = AllocateAligned(size, alignment);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void FreeAligned(void* block) noexcept
{
    if (block == nullptr) {
        return;
    }
    unsigned char* header = static_cast<unsigned char*>(block) - kHeaderSize;
    if (*reinterpret_cast<std::uint32_t*>(header) == kArmedBlock) {
        g_liveArmed.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(*reinterpret_cast<unsigned char**>(header + sizeof(void*)));
}

}  // namespace

void ArmAllocationFailure(unsigned first, unsigned count)
{
    t_untilFailure = first;
    t_failuresLeft = count;
    t_injected = false;
    t_armed = true;
}

bool DisarmAllocationFailure()
{
    t_armed = false;
    return t_injected;
}

long LiveArmedBlocks() { return g_liveArmed.load(std::memory_order_relaxed); }

}  // namespace hublane::test

void* operator new(std::size_t size) { return hublane::test::AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return hublane::test::AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return hublane::test::Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return hublane::test::Allocate(size); }
void operator delete(void* block) noexcept { hublane::test::Free(block); }
void operator delete[](void* block) noexcept { hublane::test::Free(block); }
void operator delete(void* block, std::size_t) noexcept { hublane::test::Free(block); }
void operator delete[](void* block, std::size_t) noexcept { hublane::test::Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { hublane::test::Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { hublane::test::Free(block); }

void* operator new(std::size_t size, std::align_val_t alignment)
{
    return hublane::test::AllocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return hublane::test::AllocateAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return hublane::test::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return hublane::test::AllocateAligned(size, alignment);
}
void operator delete(void* block, std::align_val_t) noexcept { hublane::test::FreeAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { hublane::test::FreeAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { hublane::test::FreeAligned(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { hublane::test::FreeAligned(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    hublane::test::FreeAligned(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    hublane::test::FreeAligned(block);
}
