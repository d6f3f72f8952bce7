// POSIX file names are bytes, wide names are UTF-16: a name crosses over
// only when it converts exactly, so that no call reaches another file than
// the one it names.
#include "platform/platform.h"
#include "support/staging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace hublane {
namespace {

namespace fs = std::filesystem;

WString Ascii(const char* text) { return WString(text, text + std::char_traits<char>::length(text)); }

TEST(PlatformFileNames, NamesWithoutAnExactFormAreNeitherListedNorReached)
{
    test::StagingDir dir("names");
    std::ofstream(dir.Path() / "ok.csv") << "x";
    const fs::path notUtf8 = dir.Path() / "\xff.csv";
    std::ofstream(notUtf8) << "x";
    const WString directory = test::ToWString(dir.Path());

    std::vector<DirectoryFile> files;
    ASSERT_TRUE(ListDirectoryFiles(directory, files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, Ascii("ok.csv"));

    // An unpaired surrogate names no file, whichever it is.
    for (WideChar lone : {WideChar(0xD800), WideChar(0xDCFF), WideChar(0xDFFF)}) {
        const WString name = JoinPath(directory, WString(1, lone) + Ascii(".csv"));
        EXPECT_FALSE(RemoveFile(name));
        CAppendFile file;
        EXPECT_FALSE(file.Open(name));
        std::string bytes;
        EXPECT_FALSE(ReadFileStart(name, 16, bytes));
    }
    EXPECT_TRUE(fs::exists(notUtf8));

    const char* variable = "HUBLANE_FILE_NAMES_TEST";
    ASSERT_EQ(setenv(variable, "/tmp/\xff", 1), 0);
    WString value = Ascii("stale");
    EXPECT_FALSE(ReadEnvironment(variable, value));
    EXPECT_TRUE(value.empty());
    unsetenv(variable);
}

}  // namespace
}  // namespace hublane
