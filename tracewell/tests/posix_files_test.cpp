// Failures that only a POSIX system can stage: without privileges a device
// that is always full, a file size limit that cuts a write short, and
// directories that cannot be written; as root, a small disk that fills up.
#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hublane::test {
namespace {

namespace fs = std::filesystem;

using TracewellOnPosix = TracewellTest;

TEST_F(TracewellOnPosix, AFullDiskAtStartUpRefusesTheStart)
{
    fs::create_symlink("/dev/full", TraceFile(out.Path()));
    EXPECT_EQ(tracewell.Initialize(), TRACEWELL_ERR_WRITE);
    EXPECT_EQ(tracewell.Line("->,,,Dropped"), TRACEWELL_ERR_NOT_STARTED);
}

// Limits the size of the files this process writes, for its lifetime;
// writes past the limit fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limited = m_old;
        limited.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }
    bool Set() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_set = false;
};

TEST_F(TracewellOnPosix, AFileThatCannotGrowDropsLinesWithoutHalfRecordsAndCountsThem)
{
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    ASSERT_EQ(tracewell.Line("->,,,Before"), TRACEWELL_OK);
    const std::string line = "->,,,Filler," + std::string(200, 'f');  // some 260 bytes a record
    int dropped = 0;
    {
        FileSizeLimit limit(fs::file_size(TraceFile(out.Path())) + 600);
        ASSERT_TRUE(limit.Set());
        // The first two fit, the third is cut short by the limit, the rest
        // find no room at all.
        for (int i = 0; i < 6; ++i) {
            dropped += tracewell.Line(line) == TRACEWELL_ERR_WRITE ? 1 : 0;
        }
    }
    EXPECT_EQ(dropped, 4);
    ASSERT_EQ(tracewell.Line("->,,,After"), TRACEWELL_OK);
    ASSERT_EQ(tracewell.Terminate(), TRACEWELL_OK);

    auto records = Records();  // a half record left in the file would fail here
    ASSERT_EQ(records.size(), 1u + 1 + 2 + 1 + 1);
    EXPECT_EQ(records[1].Tail(), "->,,,Before");
    EXPECT_EQ(records[4].Tail(), "->,,,After");
    EXPECT_EQ(records.back().Tail(), "#,dropped,4");
}

TEST_F(TracewellOnPosix, ADirectoryThatNobodyCanWriteRefusesTheStart)
{
    env.Set("TRACEWELL_DIR", W("/proc"));  // not even root creates files there
    EXPECT_EQ(tracewell.Initialize(), TRACEWELL_ERR_OPEN);
}

TEST_F(TracewellOnPosix, AReadOnlyDirectoryRefusesTheStart)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes to a read-only directory anyway";
    }
    const fs::path readOnly = out.Path() / "read-only";
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    env.SetPath("TRACEWELL_DIR", readOnly);
    EXPECT_EQ(tracewell.Initialize(), TRACEWELL_ERR_OPEN);
    fs::permissions(readOnly, fs::perms::owner_all);
}

// A small file system of its own, mounted for the scope (root only).
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& where) : m_path(where)
    {
        fs::create_directory(m_path);
        m_mounted = mount("tmpfs", m_path.c_str(), "tmpfs", 0, "size=256k") == 0;
        m_error = m_mounted ? 0 : errno;
    }
    ~SmallDisk()
    {
        if (m_mounted) {
            umount2(m_path.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return m_mounted; }
    std::string Error() const { return std::strerror(m_error); }

private:
    fs::path m_path;
    bool m_mounted = false;
    int m_error = 0;
};

// A disk that fills up and stays full: the lines that find no room are
// dropped, and the file still ends with the record that counts them, with
// and without rotations.
TEST_F(TracewellOnPosix, ADiskThatStaysFullStillEndsWithTheDroppedRecord)
{
    for (const char* maxBytes : {"16777216", "65536"}) {
        SCOPED_TRACE(std::string("TRACEWELL_MAX_BYTES=") + maxBytes);
        const fs::path small = out.Path() / (std::string("small-") + maxBytes);
        SmallDisk disk(small);
        if (!disk.Mounted()) {
            GTEST_SKIP() << "no small tmpfs to fill (mounting one needs root): " << disk.Error();
        }
        env.SetPath("TRACEWELL_DIR", small);
        env.Set("TRACEWELL_MAX_BYTES", W(maxBytes));
        env.Set("TRACEWELL_FILES", W("4"));  // more than the disk holds
        ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
        const std::string line = "->,,,Filler," + std::string(200, 'f');
        std::uint64_t dropped = 0;
        for (int i = 0; i < 4000; ++i) {
            dropped += tracewell.Line(line) == TRACEWELL_ERR_WRITE ? 1 : 0;
        }
        ASSERT_EQ(tracewell.Terminate(), TRACEWELL_OK);
        EXPECT_GT(dropped, 0u);
        auto records = Records(TraceFile(small));
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().Tail(), "#,dropped," + std::to_string(dropped));
    }
}

}  // namespace
}  // namespace hublane::test
