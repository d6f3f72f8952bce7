// Which file names are trace files, and which files the budget deletes.
#include "housekeeping.h"
#include "trace_test_support.h"

#include <gtest/gtest.h>

namespace hublane::test {
namespace {

using namespace hublane::tracewell;

TEST(Housekeeping, TraceFileNamesGiveTheProcessId)
{
    // The id is the digits after the last hyphen, so "my-tool-7.csv" gives 7. A rotated file has
    // its number between the id and the extension; that part must be numeric, which rules out
    // "hlctl-4242.x.csv". 4294967295 is the largest 32-bit id.
    const struct {
        const char* name;
        std::optional<std::uint32_t> pid;
    } rows[] = {
        {"hlctl-4242.csv", 4242u},
        {"hlctl-4242.3.csv", 4242u},
        {"my-tool-7.csv", 7u},
        {"a-4294967295.csv", 4294967295u},
        {"a-4294967296.csv", std::nullopt},  // past 32 bits
        {"-4242.csv", std::nullopt},         // no process name
        {"hlctl4242.csv", std::nullopt},
        {"hlctl-.csv", std::nullopt},
        {"hlctl-4242.x.csv", std::nullopt},
        {"hlctl-4242.csv.bak", std::nullopt},
        {"hlctl-4242.txt", std::nullopt},
        {".csv", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TraceFileProcess(W(row.name)), row.pid) << row.name;
    }
}

TEST(Housekeeping, OnlyStartAndRotationRecordsMarkATracewellFile)
{
    EXPECT_TRUE(IsTracewellFile("2026-01-01T00:00:00.000000Z,1,1,TRACEWELL,#,start,3.12.0.0\r\nmore"));
    EXPECT_TRUE(IsTracewellFile("2026-01-01T00:00:00.000000Z,1,1,TRACEWELL,#,rotated,2\r\n"));
    // Here the marker stands in the second line, below a foreign header line.
    EXPECT_FALSE(IsTracewellFile("date,amount\r\nx,TRACEWELL,#,start,1\r\n")) << "only the first record counts";
    // The line has the marker but no line end.
    EXPECT_FALSE(IsTracewellFile("2026-01-01T00:00:00.000000Z,1,1,TRACEWELL,#,start,3.12"))
        << "a first record cut short";
    EXPECT_FALSE(IsTracewellFile(""));
}

TEST(Housekeeping, OldestEndedFilesGoUntilTheRestFit)
{
    // After the name come the process id, the size and the age, where a lower number is older. The
    // ended files add up to 400.
    const std::vector<tracewell::TraceFile> files = {
        {W("live-1.csv"), 1, 500, 1},  // oldest, but running
        {W("a-2.1.csv"), 2, 100, 2},  {W("a-2.csv"), 2, 100, 3},
        {W("b-3.csv"), 3, 100, 3},  // as old as a-2.csv: the name decides
        {W("c-4.csv"), 4, 100, 4},
    };
    int asked = 0;
    auto running = [&asked](std::uint32_t pid) {
        ++asked;
        return pid == 1;
    };
    // Dropping a-2.1.csv leaves 300 and dropping a-2.csv leaves 200, which just fits. The running
    // file's 500 count for nothing, or more would have to go.
    EXPECT_EQ(FilesOverBudget(files, 200, running), (std::vector<WString>{W("a-2.1.csv"), W("a-2.csv")}));
    // Five files but four processes, as two files share id 2. Checked before the later calls,
    // which add to the count.
    EXPECT_EQ(asked, 4) << "once per process";
    EXPECT_EQ(FilesOverBudget(files, 400, running), std::vector<WString>{});
    EXPECT_EQ(FilesOverBudget(files, 399, running), std::vector<WString>{W("a-2.1.csv")});
    // Even a budget of 0 spares the running process's file.
    EXPECT_EQ(FilesOverBudget(files, 0, running).size(), 4u);
}

}  // namespace
}  // namespace hublane::test
