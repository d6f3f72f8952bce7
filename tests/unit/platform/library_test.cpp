// Loading libraries by path and finding a module's own directory, also
// from long and non-ASCII paths.
#include "platform/platform.h"
#include "support/staging.h"

#include <gtest/gtest.h>

namespace hublane {
namespace {

namespace fs = std::filesystem;

using ProbeFn = int (*)();

struct PathCase {
    const char* name;
    fs::path subdirectory;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
// dumping the object.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class LibraryLoading : public ::testing::TestWithParam<PathCase> {};

TEST_P(LibraryLoading, LoadsResolvesAndKnowsItsDirectory)
{
    test::StagingDir stage("platform");
    fs::path dir = stage.Path() / GetParam().subdirectory;
    fs::path copy = stage.Add(test::TestLibrary("probe_library", "Probe"),
                              GetParam().subdirectory / test::LibraryFileName("Probe"));

    LibraryHandle library = LoadLibraryByPath(test::ToWString(copy));
    ASSERT_NE(library, nullptr) << copy;
    auto probe = reinterpret_cast<ProbeFn>(ResolveEntry(library, "Probe_Value"));
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe(), 42);
    EXPECT_EQ(ResolveEntry(library, "No_Such_Entry"), nullptr);

    // Looks the module up by the address of code inside it, the way a library can find itself
    // without knowing its path.
    ModuleHandle module = ModuleOfAddress(reinterpret_cast<const void*>(probe));
    ASSERT_NE(module, nullptr);
    WString fileName;
    ASSERT_TRUE(ModuleFileName(module, fileName));
    // Compares the files and not the spelling, so a symbolic link somewhere in the path does no
    // harm.
    EXPECT_TRUE(fs::equivalent(fs::path(fileName), copy));

    WString directory = ModuleDirectory(module);
    ASSERT_FALSE(directory.empty());
    // parent_path only drops the trailing separator here: ".../plain/" becomes ".../plain", which
    // is dir.
    EXPECT_TRUE(fs::equivalent(fs::path(directory).parent_path(), dir));
    // The directory ends in a separator, so a file name appends as it is.
    EXPECT_EQ(directory + test::ToWString(copy.filename()), fileName);

    // Comes last, since probe and module refer to the loaded library.
    ReleaseLibrary(library);
}

fs::path LongSubdirectory()
{
    // Well past 260 characters in all, in components the file system takes.
    fs::path deep;
    // Six components of 50 characters give 300, with the separators and the staging path on top,
    // while each stays below the usual limit of 255 for one name.
    for (int i = 0; i < 6; ++i) {
        deep /= std::string(50, static_cast<char>('a' + i));
    }
    return deep;
}

INSTANTIATE_TEST_SUITE_P(Paths, LibraryLoading,
                         ::testing::Values(PathCase{"plain", fs::path("plain")},
                                           PathCase{"non_ascii", fs::path(u8"r\u00e9pertoire-\u65e5\u672c")},
                                           PathCase{"longer_than_260", LongSubdirectory()}),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             // Becomes part of the test's name, where GoogleTest takes only
                             // letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(LibraryLoadingFailures, ReportNullOrEmpty)
{
    EXPECT_EQ(LoadLibraryByPath(WString()), nullptr);
    test::StagingDir stage("platform-missing");
    EXPECT_EQ(LoadLibraryByPath(test::ToWString(stage.Path() / "missing.lib")), nullptr);
    EXPECT_EQ(ResolveEntry(nullptr, "Probe_Value"), nullptr);
    // There is no result to check; the test is that a null handle is accepted.
    ReleaseLibrary(nullptr);
    EXPECT_EQ(ModuleOfAddress(nullptr), nullptr);
}

TEST(LibraryLoadingFailures, AFileThatIsNoLibraryDoesNotLoad)
{
    test::StagingDir stage("platform-text");
    fs::path fake = stage.Path() / test::LibraryFileName("NotALibrary");
    {
        std::FILE* f = std::fopen(fake.string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not a library", f);
        // Closed before the load, so that the text is in the file and the refusal comes from its
        // content.
        std::fclose(f);
    }
    EXPECT_EQ(LoadLibraryByPath(test::ToWString(fake)), nullptr);
}

}  // namespace
}  // namespace hublane
