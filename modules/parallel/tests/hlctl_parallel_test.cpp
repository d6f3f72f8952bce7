// hlctl with the real HlParallel, as a user runs it: "parallel PATH" and
// "parallel N" reach the module, and a file stands in for the printer.
#include <hublane/hl_parallel.h>
#include "support/child_process.h"
#include "support/staging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using hublane::test::RunProgram;

class HlctlParallel : public ::testing::Test {
protected:
    void SetUp() override
    {
        stage.Add(hublane::test::BuiltLibrary(), HLCTL_HUBLANE_STAGED_NAME);
        stage.Add(HLPARALLEL_FILE, hublane::test::LibraryFileName("HlParallel"));
        tool = stage.Add(HLCTL_FILE, fs::path(HLCTL_FILE).filename());
    }

    hublane::test::StagingDir stage{"hlctl-parallel"};
    fs::path tool;
};

TEST_F(HlctlParallel, SendsToAPathAndNamesTheNthPort)
{
    const fs::path job = stage.Path() / "job.prn";
    std::ofstream(job) << "";
    auto run = RunProgram(tool, {"send", "parallel", job.string(), "--hex", "1b 40 48 69 0a"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::ifstream in(job, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "\x1b@Hi\n");

    // The 40th port exists on no machine that runs these tests.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(HL_PAR_ERR_NO_PORT));
    for (const char* address : {"40", "/dev/lp39", "\\\\.\\LPT40"}) {
        SCOPED_TRACE(address);
        run = RunProgram(tool, {"alive", "parallel", address});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(code), std::string::npos) << run.err;
    }
}

}  // namespace
