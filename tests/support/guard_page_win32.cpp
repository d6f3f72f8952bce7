// GuardedBlock on Windows: two pages from VirtualAlloc, the second made
// PAGE_NOACCESS.
#include "support/guard_page.h"

#include <windows.h>

namespace hublane::test {

GuardedBlock::GuardedBlock(std::size_t size)
{
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    if (size > page) {
        return;
    }
    void* mapping = VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (mapping == nullptr) {
        return;
    }
    auto* bytes = static_cast<unsigned char*>(mapping);
    // VirtualProtect fails without a place to store the old protection, so it gets one although
    // the value is not used.
    DWORD previous = 0;
    if (!VirtualProtect(bytes + page, page, PAGE_NOACCESS, &previous)) {
        VirtualFree(mapping, 0, MEM_RELEASE);
        return;
    }
    m_mapping = mapping;
    m_mappingSize = 2 * page;
    m_data = bytes + page - size;
    m_size = size;
}

GuardedBlock::~GuardedBlock()
{
    if (m_mapping != nullptr) {
        // MEM_RELEASE needs a size of zero and the exact address VirtualAlloc returned, which is
        // why m_mapping is kept apart from m_data, which usually points inside the first page.
        VirtualFree(m_mapping, 0, MEM_RELEASE);
    }
}

}  // namespace hublane::test
