// The connection table: every open connection by its handle, in the order
// the connections were opened.
//
// Lookups are the hot path (every call on a connection makes one), so the
// index is spread over shards by handle, each with its own lock: calls on
// different connections take different locks and touch different cache
// lines, and a lookup costs the same with one connection or ten thousand.
// The order of opening, which only start-up and shut-down need, is a list
// beside it. Its locks in the library's order: docs/internals.md.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace hublane {

class CPort;
class CHandleCounterSeam;  // defined by the tests only

class CHandleTable {
public:
    CHandleTable() noexcept = default;
    CHandleTable(const CHandleTable&) = delete;
    CHandleTable& operator=(const CHandleTable&) = delete;

    // A new handle: never 0, carried by no connection at the time of the
    // test. Every call consumes at least one value of the counter, and two
    // calls never get the same value.
    std::uint32_t NewHandle();
    // Lists a fully opened connection under its handle, last in the order.
    // Throws std::bad_alloc, with nothing listed.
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

    using COrder = std::list<CPort*>;
    // A shard's lock: held for one hash lookup and one counter step (or one
    // insert or erase), never while waiting for anything, so a waiter spins
    // for a moment instead of sleeping. Not re-entrant.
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
    struct alignas(64) CShard {
        // Guards ports. A leaf: held only for one look or change.
        mutable CSpinLock lock;
        std::unordered_map<std::uint32_t, COrder::iterator> ports;
    };
    static constexpr std::size_t kShards = 64;
    CShard& ShardOf(std::uint32_t handle) noexcept { return m_shards[handle % kShards]; }
    const CShard& ShardOf(std::uint32_t handle) const noexcept { return m_shards[handle % kShards]; }
    bool Listed(std::uint32_t handle) const;

    CShard m_shards[kShards];
    // The order of opening, and the handle counter. Guarded by m_orderLock,
    // which is taken before a shard lock, never after one. Re-entrant.
    COrder m_order;
    std::uint32_t m_lastHandle = 0;
    mutable CCriticalSection m_orderLock;
};

template <class Use>
CPort* CHandleTable::Find(std::uint64_t handle, Use&& use)
{
    if (handle > UINT32_MAX) {
        return nullptr;  // no connection carries the upper bits
    }
    const auto key = static_cast<std::uint32_t>(handle);
    CShard& shard = ShardOf(key);
    CSpinEnter lock(shard.lock);
    auto it = shard.ports.find(key);
    if (it == shard.ports.end()) {
        return nullptr;
    }
    CPort* port = *it->second;
    use(*port);
    return port;
}

}  // namespace hublane
