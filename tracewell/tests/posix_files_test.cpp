// Failures that only a POSIX system can stage without privileges: a device
// that is always full, a file size limit that cuts a write short, and
// directories that cannot be written.
#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace hublane::test
