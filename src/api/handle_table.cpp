#include "api/handle_table.h"

#include "port/port.h"

namespace hublane {

bool CHandleTable::Listed(std::uint32_t handle) const
{
    const CShard& shard = ShardOf(handle);
    CSpinEnter lock(shard.lock);
    return shard.ports.count(handle) != 0;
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

void CHandleTable::Add(CPort* port)
{
    const auto key = static_cast<std::uint32_t>(port->Handle());
    CLockEnter order(&m_orderLock);
    m_order.push_back(port);
    try {
        CShard& shard = ShardOf(key);
        CSpinEnter lock(shard.lock);
        shard.ports.emplace(key, std::prev(m_order.end()));
    } catch (...) {
        m_order.pop_back();
        throw;
    }
}

void CHandleTable::Remove(CPort* port) noexcept
{
    const auto key = static_cast<std::uint32_t>(port->Handle());
    CLockEnter order(&m_orderLock);
    CShard& shard = ShardOf(key);
    CSpinEnter lock(shard.lock);
    auto it = shard.ports.find(key);
    if (it != shard.ports.end() && *it->second == port) {
        m_order.erase(it->second);
        shard.ports.erase(it);
        if (shard.ports.empty()) {
            // An empty shard keeps no memory: a table without connections
            // holds nothing, however many came and went.
            std::unordered_map<std::uint32_t, COrder::iterator>().swap(shard.ports);
        }
    }
}

bool CHandleTable::First(std::uint64_t& handle) const
{
    CLockEnter order(&m_orderLock);
    if (m_order.empty()) {
        return false;
    }
    handle = m_order.front()->Handle();
    return true;
}

std::vector<std::uint64_t> CHandleTable::Handles() const
{
    std::vector<std::uint64_t> handles;
    CLockEnter order(&m_orderLock);
    handles.reserve(m_order.size());
    for (const CPort* port : m_order) {
        handles.push_back(port->Handle());
    }
    return handles;
}

}  // namespace hublane
