// The connection table: every open connection by its handle, in the order
// the connections were opened.
//
// Lookups are the hot path (every call on a connection makes one), so the
// index is spread over shards by handle, each with its own lock, and each
// shard is one flat open-addressing array whose slots hold the handle and
// the port itself: a lookup reads the shard's line and one slot's line (two
// at a probe run's end) before the port, calls on different connections take
// different locks and touch different lines, and a lookup costs the same
// with one connection or a hundred thousand. The order of opening, which
// only start-up and shut-down need, is an array of handles beside it. Its
// locks in the library's order: docs/internals.md.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hublane {

class CPort;
class CHandleCounterSeam;  // defined by the tests only

class CHandleTable {
public:
    CHandleTable() noexcept = default;
    ~CHandleTable();
    CHandleTable(const CHandleTable&) = delete;
    CHandleTable& operator=(const CHandleTable&) = delete;

    // A new handle: never 0, carried by no connection at the time of the
    // test. Every call consumes at least one value of the counter, and two
    // calls never get the same value.
    std::uint32_t NewHandle();
    // Lists a fully opened connection under its handle, last in the order.
    // The handle is one that NewHandle gave and no listed connection
    // carries. Throws std::bad_alloc, with nothing listed.
    void Add(CPort* port);
    // The listed connection with the handle, or null; use is called on it
    // under the shard lock, while it is certainly listed and alive.
    template <class Use>
    CPort* Find(std::uint64_t handle, Use&& use);
    // Takes a connection out; nothing happens for one that is not listed.
    void Remove(CPort* port) noexcept;
    // The handle of the first connection in the order of opening; false
    // when the table is empty.
    bool First(std::uint64_t& handle) const;
    // The handles of every listed connection, in the order of opening.
    // Throws std::bad_alloc.
    std::vector<std::uint64_t> Handles() const;

private:
    // The tests reach the wrap of the handle counter through it.
    friend class CHandleCounterSeam;

    // A shard's lock: held for one probe of its array and one counter step
    // (or one insert, erase or rehash), never while waiting for anything or
    // allocating, so a waiter spins for a moment instead of sleeping. Not
    // re-entrant.
    class CSpinLock {
    public:
        void Enter() noexcept
        {
            while (m_held.exchange(true, std::memory_order_acquire)) {
                while (m_held.load(std::memory_order_relaxed)) {
                    SpinPause();
                }
            }
        }
        void Leave() noexcept { m_held.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> m_held{false};
    };
    // Holds a shard's lock for the lifetime of the scope.
    class CSpinEnter {
    public:
        explicit CSpinEnter(CSpinLock& lock) noexcept : m_lock(lock) { m_lock.Enter(); }
        ~CSpinEnter() { m_lock.Leave(); }
        CSpinEnter(const CSpinEnter&) = delete;
        CSpinEnter& operator=(const CSpinEnter&) = delete;

    private:
        CSpinLock& m_lock;
    };
    // One listed connection; handle 0 marks a free slot (no connection
    // carries it).
    struct CSlot {
        std::uint32_t handle;
        std::uint32_t orderIndex;  // its place in m_order (at most twice the listed count long)
        CPort* port;
    };
    static constexpr std::size_t kShards = 64;
    static constexpr unsigned kShardBits = 6;
    static_assert(std::size_t{1} << kShardBits == kShards);
    static constexpr unsigned kMinSlotBits = 3;
    // A shard's connections in linear probing: each is at its home slot or
    // after it, with no free slot between. At most three quarters full, so
    // that probe runs stay short; an erase shifts the run back over the gap
    // (no tombstones). Everything a lookup reads but the slot is on this one
    // line.
    struct alignas(64) CShard {
        // Guards the fields below. A leaf: held only for one look or change.
        mutable CSpinLock lock;
        std::uint8_t shift = 0;  // 32 - log2 of the slot count
        std::uint32_t mask = 0;  // the slot count - 1; 0 while it has none
        std::uint32_t count = 0;
        CSlot* slots = nullptr;

        std::uint32_t Home(std::uint32_t handle) const noexcept
        {
            // Fibonacci hashing of the handle's bits above the shard's: live
            // handles in any stride spread over the slots.
            return static_cast<std::uint32_t>((handle >> kShardBits) * 0x9E3779B9u) >> shift;
        }
        // The free slot where a handle not yet in the array goes. Under
        // the lock, with at least one slot free.
        CSlot& FreeSlotFor(std::uint32_t handle) const noexcept
        {
            std::uint32_t index = Home(handle);
            while (slots[index].handle != 0) {
                index = (index + 1) & mask;
            }
            return slots[index];
        }
        // Takes the connection out of its slot, closing the gap. Under the
        // lock.
        void Erase(CSlot* slot) noexcept;
        // The slot of the handle, or null. Under the lock.
        CSlot* Slot(std::uint32_t handle) const noexcept
        {
            if (count == 0) {
                return nullptr;
            }
            for (std::uint32_t index = Home(handle);; index = (index + 1) & mask) {
                CSlot& slot = slots[index];
                if (slot.handle == handle) {
                    return &slot;
                }
                if (slot.handle == 0) {
                    return nullptr;
                }
            }
        }
    };
    CShard& ShardOf(std::uint32_t handle) noexcept { return m_shards[handle & (kShards - 1)]; }
    const CShard& ShardOf(std::uint32_t handle) const noexcept { return m_shards[handle & (kShards - 1)]; }
    bool Listed(std::uint32_t handle) const;
    // Moves a shard's connections into a fresh array of 2^bits free slots
    // and hands back the old one, to be freed once the shard lock is left.
    static CSlot* Rehash(CShard& shard, CSlot* fresh, unsigned bits) noexcept;
    // Marks a connection's place in the order as erased. With m_orderLock.
    void ForgetOrder(std::uint32_t orderIndex) noexcept;
    // Empties the order's erased places once they outnumber the listed
    // connections.
    void CompactOrder() noexcept;

    CShard m_shards[kShards];
    // The order of opening, as handles, 0 where a connection was taken out
    // (m_orderHead is the first place that may be listed); and the handle
    // counter. Guarded by m_orderLock, which is taken before a shard lock,
    // never after one, and held by every change of a shard. Re-entrant.
    std::vector<std::uint32_t> m_order;
    std::size_t m_orderHead = 0;
    std::size_t m_listed = 0;
    std::uint32_t m_lastHandle = 0;
    mutable CCriticalSection m_orderLock;
};

template <class Use>
[[gnu::always_inline]] inline CPort* CHandleTable::Find(std::uint64_t handle, Use&& use)
{
    if (handle - 1 >= UINT32_MAX) {
        return nullptr;  // 0, or upper bits: no connection carries them
    }
    const auto key = static_cast<std::uint32_t>(handle);
    CShard& shard = ShardOf(key);
    CSpinEnter lock(shard.lock);
    CSlot* slot = shard.Slot(key);
    if (slot == nullptr) {
        return nullptr;
    }
    CPort* port = slot->port;
    use(*port);
    return port;
}

}  // namespace hublane
