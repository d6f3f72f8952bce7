// Test support: a block of memory that ends right where an inaccessible
// page begins, so that reading one byte past the block faults at once
// instead of reading whatever lies there. One header; the POSIX and the
// Win32 implementation are separate files, picked by the build.
#pragma once

#include <cstddef>

namespace hublane::test {

class GuardedBlock {
public:
    // size bytes (at most one page), the last of them the last byte before
    // the guard page. Data() is null if the memory could not be set up.
    explicit GuardedBlock(std::size_t size);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    void* Data() const { return m_data; }
    // The first byte of the guard page, one past the block.
    const volatile unsigned char* End() const
    {
        return static_cast<const volatile unsigned char*>(m_data) + m_size;
    }

private:
    void* m_mapping = nullptr;
    std::size_t m_mappingSize = 0;
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace hublane::test
