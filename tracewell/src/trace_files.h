// The file operations that the trace writer needs: the platform's in the
// library, a scripted double in the tests (to fail a write, a rename or
// an open at a chosen moment).
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

namespace hublane::tracewell {

// One trace file open at a time. No operation throws.
class ITraceFiles {
public:
    virtual ~ITraceFiles() = default;
    // Opens the file for appending, creating it when absent (closing the
    // one open before), and tells its size; false on failure.
    virtual bool Open(const WString& path, std::uint64_t& size) = 0;
    // Appends all the bytes; false when not all of them were written.
    virtual bool Write(const char* data, std::size_t size) = 0;
    // Cuts the open file back to the given size.
    virtual bool Truncate(std::uint64_t size) = 0;
    virtual void Close() = 0;
    // Renames a closed file, replacing the target.
    virtual bool Rename(const WString& from, const WString& to) = 0;
    virtual bool Remove(const WString& path) = 0;
    // Allocates the disk space of the open file's first `size` bytes
    // without changing its size (see CAppendFile::ReserveSpace).
    virtual CAppendFile::Reserve ReserveSpace(std::uint64_t /*size*/) { return CAppendFile::Reserve::Unsupported; }
};

// The operating system's files.
class CPlatformFiles final : public ITraceFiles {
public:
    bool Open(const WString& path, std::uint64_t& size) override
    {
        if (!m_file.Open(path)) {
            return false;
        }
        if (!m_file.Size(size)) {
            m_file.Close();
            return false;
        }
        return true;
    }
    bool Write(const char* data, std::size_t size) override { return m_file.Write(data, size); }
    bool Truncate(std::uint64_t size) override { return m_file.Truncate(size); }
    void Close() override { m_file.Close(); }
    bool Rename(const WString& from, const WString& to) override { return RenameFile(from, to); }
    bool Remove(const WString& path) override { return RemoveFile(path); }
    CAppendFile::Reserve ReserveSpace(std::uint64_t size) override { return m_file.ReserveSpace(size); }

private:
    CAppendFile m_file;
};

}  // namespace hublane::tracewell
