// The tests' way to the handle counter, so that they reach its wrap without
// four billion opens.
#pragma once

#include "api/connector.h"
#include "api/handle_table.h"

namespace hublane {

class CHandleCounterSeam {
public:
    static void Set(CHandleTable& table, std::uint32_t lastHandle)
    {
        CLockEnter order(&table.m_orderLock);
        table.m_lastHandle = lastHandle;
    }
    static void Set(CHublane& connector, std::uint32_t lastHandle) { Set(connector.m_table, lastHandle); }
};

}  // namespace hublane
