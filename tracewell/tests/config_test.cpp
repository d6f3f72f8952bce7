// The configuration from the environment: defaults, bounds and file names.
#include "config.h"
#include "trace_test_support.h"

#include <gtest/gtest.h>

namespace hublane::tracewell {
namespace {

using test::W;

// The environment that both tests start from: no size, file count or directory is set here, so a
// test sets just the values it is about. The name "app" and the id 42 give the "app-42" checked
// below.
TraceEnvironment Environment()
{
    TraceEnvironment environment;
    environment.temporaryDirectory = W("tmp");
    environment.processName = W("app");
    environment.processId = 42;
    return environment;
}

TEST(TraceConfig, DefaultsAndBounds)
{
    struct Row {
        const char* what;
        std::optional<WString> maxBytes;
        std::optional<WString> files;
        std::uint32_t status;
        std::uint64_t expectedMaxBytes;
        std::uint32_t expectedFiles;
    };
    // Each limit is tried on both sides: 65535 is refused and 65536 taken, 1000 files are taken
    // and 1001 refused. 18446744073709551615 is the largest 64-bit value, so the number one above
    // it must be refused rather than wrap round to 0. In "3 " the number itself is in range, so
    // the blank alone must cause the refusal.
    const Row rows[] = {
        {"unset", std::nullopt, std::nullopt, TRACEWELL_OK, 16u * 1024 * 1024, 5},
        {"empty", W(""), W(""), TRACEWELL_OK, 16u * 1024 * 1024, 5},
        {"smallest", W("65536"), W("0"), TRACEWELL_OK, 65536, 0},
        {"below the smallest", W("65535"), std::nullopt, TRACEWELL_ERR_CONFIG, 0, 0},
        {"one byte", W("1"), std::nullopt, TRACEWELL_ERR_CONFIG, 0, 0},
        {"largest", W("18446744073709551615"), W("1000"), TRACEWELL_OK, UINT64_MAX, 1000},
        {"leading zeros", W("0065536"), W("007"), TRACEWELL_OK, 65536, 7},
        {"size too small", W("0"), std::nullopt, TRACEWELL_ERR_CONFIG, 0, 0},
        {"size too large", W("18446744073709551616"), std::nullopt, TRACEWELL_ERR_CONFIG, 0, 0},
        {"files too many", std::nullopt, W("1001"), TRACEWELL_ERR_CONFIG, 0, 0},
        {"sign", W("+5"), std::nullopt, TRACEWELL_ERR_CONFIG, 0, 0},
        {"trailing blank", std::nullopt, W("3 "), TRACEWELL_ERR_CONFIG, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TraceEnvironment environment = Environment();
        environment.maxBytes = row.maxBytes;
        environment.files = row.files;
        // A new config for each row, so that values left by an earlier row cannot satisfy the
        // checks.
        TraceConfig config;
        ASSERT_EQ(MakeTraceConfig(environment, config), row.status);
        // The zeros in the refused rows are fillers: what a refused call leaves in the config is
        // not checked.
        if (row.status == TRACEWELL_OK) {
            EXPECT_EQ(config.maxBytes, row.expectedMaxBytes);
            EXPECT_EQ(config.keptFiles, row.expectedFiles);
        }
    }
}

TEST(TraceConfig, DirectoryAndFileNames)
{
    TraceEnvironment environment = Environment();
    TraceConfig config;
    ASSERT_EQ(MakeTraceConfig(environment, config), TRACEWELL_OK);
    EXPECT_EQ(config.directory, W("tmp"));  // the temporary directory by default
    EXPECT_EQ(config.baseName, W("app-42"));

    environment.directory = W("");
    ASSERT_EQ(MakeTraceConfig(environment, config), TRACEWELL_OK);
    EXPECT_EQ(config.directory, W("tmp"));  // empty counts as unset

    // From here the steps build on the same environment. With the process name cleared, the base
    // name falls back to "process", still followed by the id.
    environment.directory = test::ToWString(std::filesystem::path("logs"));
    environment.processName.clear();
    ASSERT_EQ(MakeTraceConfig(environment, config), TRACEWELL_OK);
    // Compared as paths, not as text, so that the kind of separator placed between directory and
    // name does not matter.
    EXPECT_EQ(std::filesystem::path(config.CurrentFile()), std::filesystem::path("logs") / "process-42.csv");
    EXPECT_EQ(std::filesystem::path(config.RotatedFile(12)), std::filesystem::path("logs") / "process-42.12.csv");

    // With neither directory given there is no place for the file, which is reported as an open
    // error and not as a configuration error.
    environment.directory.reset();
    environment.temporaryDirectory.clear();
    EXPECT_EQ(MakeTraceConfig(environment, config), TRACEWELL_ERR_OPEN);
}

}  // namespace
}  // namespace hublane::tracewell
