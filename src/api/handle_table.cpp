#include "api/handle_table.h"

#include "port/port.h"

#include <new>

namespace hublane {

CHandleTable::~CHandleTable()
{
    // Connections still listed are not closed here (the library is being
    // unloaded without HL_Terminate); only the index goes.
    for (CShard& shard : m_shards) {
        delete[] shard.slots;
    }
}

bool CHandleTable::Listed(std::uint32_t handle) const
{
    const CShard& shard = ShardOf(handle);
    CSpinEnter lock(shard.lock);
    return shard.Slot(handle) != nullptr;
}

std::uint32_t CHandleTable::NewHandle()
{
    // The order lock is held across the whole allocation, so two
    // allocations never hand out the same value. The counter is advanced
    // before the in-use test and stays advanced.
    CLockEnter lock(&m_orderLock);
    for (;;) {
        std::uint32_t candidate = ++m_lastHandle;
        if (candidate != 0 && !Listed(candidate)) {
            return candidate;
        }
    }
}

CHandleTable::CSlot* CHandleTable::Rehash(CShard& shard, CSlot* fresh, unsigned bits) noexcept
{
    CSlot* old = shard.slots;
    const std::uint32_t oldSlots = old == nullptr ? 0 : shard.mask + 1;
    shard.slots = fresh;
    shard.mask = (std::uint32_t{1} << bits) - 1;
    shard.shift = static_cast<std::uint8_t>(32 - bits);
    for (std::uint32_t from = 0; from < oldSlots; ++from) {
        if (old[from].handle != 0) {
            shard.FreeSlotFor(old[from].handle) = old[from];
        }
    }
    return old;
}

void CHandleTable::Add(CPort* port)
{
    const auto key = static_cast<std::uint32_t>(port->Handle());
    CLockEnter order(&m_orderLock);
    CShard& shard = ShardOf(key);
    // All the memory first, outside the shard lock: a failure lists nothing.
    // The order lock keeps every other change of the shard out meanwhile.
    CSlot* fresh = nullptr;
    unsigned bits = 0;
    if (shard.slots == nullptr || (std::uint64_t{shard.count} + 1) * 4 > (std::uint64_t{shard.mask} + 1) * 3) {
        bits = shard.slots == nullptr ? kMinSlotBits : 33u - shard.shift;
        fresh = new CSlot[std::size_t{1} << bits]();
    }
    try {
        m_order.push_back(key);
    } catch (...) {
        delete[] fresh;
        throw;
    }
    CSlot* old = nullptr;
    {
        CSpinEnter lock(shard.lock);
        if (fresh != nullptr) {
            old = Rehash(shard, fresh, bits);
        }
        shard.FreeSlotFor(key) = {key, static_cast<std::uint32_t>(m_order.size() - 1), port};
        ++shard.count;
    }
    delete[] old;
    ++m_listed;
}

void CHandleTable::CShard::Erase(CSlot* slot) noexcept
{
    // Backward shift: each later connection of the run whose home is not
    // between the gap and itself moves into the gap.
    auto gap = static_cast<std::uint32_t>(slot - slots);
    for (std::uint32_t next = (gap + 1) & mask; slots[next].handle != 0; next = (next + 1) & mask) {
        const std::uint32_t home = Home(slots[next].handle);
        if (((next - home) & mask) >= ((next - gap) & mask)) {
            slots[gap] = slots[next];
            gap = next;
        }
    }
    slots[gap] = CSlot{};
    --count;
}

void CHandleTable::Remove(CPort* port) noexcept
{
    const auto key = static_cast<std::uint32_t>(port->Handle());
    CLockEnter order(&m_orderLock);
    CShard& shard = ShardOf(key);
    std::uint32_t orderIndex = 0;
    CSlot* old = nullptr;
    bool shrink = false;
    {
        CSpinEnter lock(shard.lock);
        CSlot* slot = shard.Slot(key);
        if (slot == nullptr || slot->port != port) {
            return;
        }
        orderIndex = slot->orderIndex;
        shard.Erase(slot);
        if (shard.count == 0) {
            // An empty shard keeps no memory: a table without connections
            // holds nothing, however many came and went.
            old = shard.slots;
            shard.slots = nullptr;
            shard.mask = 0;
            shard.shift = 0;
        } else {
            shrink = 32u - shard.shift > kMinSlotBits &&
                     std::uint64_t{shard.count} * 8 <= std::uint64_t{shard.mask} + 1;
        }
    }
    if (shrink) {
        // One eighth full: half the slots. Without the memory the shard
        // just stays as it is.
        const unsigned bits = 31u - shard.shift;
        if (auto* fresh = new (std::nothrow) CSlot[std::size_t{1} << bits]()) {
            CSpinEnter lock(shard.lock);
            old = Rehash(shard, fresh, bits);
        }
    }
    delete[] old;
    ForgetOrder(orderIndex);
}

void CHandleTable::ForgetOrder(std::uint32_t orderIndex) noexcept
{
    m_order[orderIndex] = 0;
    --m_listed;
    if (m_listed == 0) {
        std::vector<std::uint32_t>().swap(m_order);
        m_orderHead = 0;
        return;
    }
    while (m_order[m_orderHead] == 0) {
        ++m_orderHead;  // stops at the first listed one
    }
    if (m_order.size() - m_listed > m_listed) {
        CompactOrder();
    }
}

void CHandleTable::CompactOrder() noexcept
{
    std::size_t to = 0;
    for (std::size_t from = m_orderHead; from < m_order.size(); ++from) {
        const std::uint32_t handle = m_order[from];
        if (handle == 0) {
            continue;
        }
        if (to != from) {
            m_order[to] = handle;
            CShard& shard = ShardOf(handle);
            CSpinEnter lock(shard.lock);
            shard.Slot(handle)->orderIndex = static_cast<std::uint32_t>(to);
        }
        ++to;
    }
    m_order.resize(to);
    m_orderHead = 0;
    if (m_order.capacity() / 4 > to) {
        try {
            m_order.shrink_to_fit();
        } catch (...) {
            // Without the memory the array just stays as large as it is.
        }
    }
}

bool CHandleTable::First(std::uint64_t& handle) const
{
    CLockEnter order(&m_orderLock);
    if (m_listed == 0) {
        return false;
    }
    handle = m_order[m_orderHead];
    return true;
}

std::vector<std::uint64_t> CHandleTable::Handles() const
{
    std::vector<std::uint64_t> handles;
    CLockEnter order(&m_orderLock);
    handles.reserve(m_listed);
    for (std::size_t index = m_orderHead; index < m_order.size(); ++index) {
        if (m_order[index] != 0) {
            handles.push_back(m_order[index]);
        }
    }
    return handles;
}

}  // namespace hublane
