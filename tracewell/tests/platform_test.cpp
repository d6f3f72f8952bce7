// The platform services that Tracewell uses: the environment, process and
// thread ids, the process name, and files opened for appending.
#include "support/sync.h"
#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace hublane::test {
namespace {

namespace fs = std::filesystem;

TEST(TracePlatform, EnvironmentVariablesRoundTripAndTellUnsetFromEmpty)
{
    const char* name = "TRACEWELL_PLATFORM_TEST";
    EnvironmentScope scope;
    scope.Set(name, std::nullopt);
    // Filled beforehand to show that reading an unset variable clears the output rather than
    // leaving the old text in it.
    WString value = W("stale");
    EXPECT_FALSE(ReadEnvironment(name, value));
    EXPECT_TRUE(value.empty());

    // Accents, a blank, backslashes and a character outside the 16-bit range, which must all
    // survive the trip through the system's own encoding.
    const WString wide = WString(HL_WTEXT("Z:\\d\u00e9j\u00e0 vu\\\U0001D11E"));
    ASSERT_TRUE(WriteEnvironment(name, &wide));
    ASSERT_TRUE(ReadEnvironment(name, value));
    EXPECT_EQ(value, wide);

    const WString empty;
    ASSERT_TRUE(WriteEnvironment(name, &empty));
    // The text is empty here as it was for the unset variable, so only the return value tells the
    // two apart.
    EXPECT_TRUE(ReadEnvironment(name, value));
    EXPECT_TRUE(value.empty());

    ASSERT_TRUE(WriteEnvironment(name, nullptr));
    EXPECT_FALSE(ReadEnvironment(name, value));
}

TEST(TracePlatform, ProcessAndThreadFacts)
{
    EXPECT_EQ(ProcessName(), W(TRACEWELL_TEST_PROCESS));
    EXPECT_FALSE(TemporaryDirectory().empty());
    const std::uint64_t mine = ThreadId();
    EXPECT_EQ(ThreadId(), mine);
    std::uint64_t other = mine;
    // Joined at once, so the result can be read without a race. It starts equal to mine, so it
    // must really be overwritten to pass.
    std::thread([&other] { other = ThreadId(); }).join();
    EXPECT_NE(other, mine);
    EXPECT_NE(other, 0u);
}

TEST(TracePlatform, JoinPathAddsOneSeparator)
{
    const WString name = W("f.csv");
    const WString directory = ToWString(fs::path("a") / "b");
    EXPECT_EQ(fs::path(JoinPath(directory, name)), fs::path("a") / "b" / "f.csv");
    // Joining an empty name first must not lead to a doubled separator when the real name follows.
    EXPECT_EQ(JoinPath(JoinPath(directory, WString()), name), JoinPath(directory, name));
    // An empty directory adds no separator, which would turn the name into a path from the root.
    EXPECT_EQ(JoinPath(WString(), name), name);
}

TEST(TracePlatform, AppendFileAppendsTruncatesRenamesAndRemoves)
{
    StagingDir dir("append");
    const WString path = ToWString(dir.Path() / "a.csv");
    const WString other = ToWString(dir.Path() / "b.csv");
    {
        CAppendFile file;
        ASSERT_TRUE(file.Open(path));
        ASSERT_TRUE(file.Write("hello ", 6));
        ASSERT_TRUE(file.Write("world", 5));
        std::uint64_t size = 0;
        ASSERT_TRUE(file.Size(size));
        EXPECT_EQ(size, 11u);
        // Readable while open.
        EXPECT_EQ(ReadBytes(dir.Path() / "a.csv"), "hello world");
        // Cuts the text back to "hello", so the next write must land at offset 5 and not at the
        // old end, 11.
        ASSERT_TRUE(file.Truncate(5));
        ASSERT_TRUE(file.Write("!", 1));  // at the new end
    }
    {
        CAppendFile file;
        ASSERT_TRUE(file.Open(path));  // an existing file is appended to
        ASSERT_TRUE(file.Write("?", 1));
    }
    EXPECT_EQ(ReadBytes(dir.Path() / "a.csv"), "hello!?");

    std::ofstream(dir.Path() / "b.csv") << "old";
    EXPECT_TRUE(RenameFile(path, other));  // replaces the target
    EXPECT_EQ(ReadBytes(dir.Path() / "b.csv"), "hello!?");
    EXPECT_FALSE(fs::exists(dir.Path() / "a.csv"));
    // The first rename took the source away, so a second one has nothing to move.
    EXPECT_FALSE(RenameFile(path, other));
    EXPECT_TRUE(RemoveFile(other));
    EXPECT_FALSE(RemoveFile(other));

    CAppendFile missing;
    // Open creates the file but not its parent directory. After the failure a write returns false.
    EXPECT_FALSE(missing.Open(ToWString(dir.Path() / "absent" / "a.csv")));
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(missing.Write("x", 1));
}

}  // namespace
}  // namespace hublane::test
