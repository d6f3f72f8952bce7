// GuardedBlock on POSIX: two pages from mmap, the second made PROT_NONE.
#include "support/guard_page.h"

#include <sys/mman.h>
#include <unistd.h>

namespace hublane::test {

GuardedBlock::GuardedBlock(std::size_t size)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // An oversized request leaves all members at null and zero, so Data() returns null and the
    // destructor has nothing to unmap.
    if (size > page) {
        return;
    }
    void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    auto* bytes = static_cast<unsigned char*>(mapping);
    if (mprotect(bytes + page, page, PROT_NONE) != 0) {
        munmap(mapping, 2 * page);
        return;
    }
    m_mapping = mapping;
    m_mappingSize = 2 * page;
    // Right-aligns the block against the protected page: with 4096-byte pages and size 16, Data()
    // is at offset 4080 and End() at 4096.
    m_data = bytes + page - size;
    m_size = size;
}

GuardedBlock::~GuardedBlock()
{
    if (m_mapping != nullptr) {
        munmap(m_mapping, m_mappingSize);
    }
}

}  // namespace hublane::test
