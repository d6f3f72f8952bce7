// The command line: help, usage errors, unreadable files, malformed
// records and exit codes, the same for every command.
#include "trace_files.h"

#include <gtest/gtest.h>

#include <regex>

namespace hublane::hltrace {
namespace {

using test::Record;

// Each way of asking for help must exit with 0 and leave standard error empty.
TEST(Cli, HelpGoesToStandardOutput)
{
    struct Case {
        std::vector<std::string> args;
        const char* usage;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: hltrace COMMAND"},
        {{"-h"}, "Usage: hltrace COMMAND"},
        {{"help"}, "Usage: hltrace COMMAND"},
        {{"help", "grep"}, "Usage: hltrace grep FILTER... FILE..."},
        {{"summary", "--help"}, "Usage: hltrace summary FILE..."},
        {{"chrome", "-h"}, "Usage: hltrace chrome FILE... > trace.json"},
        // Help wins over the rest of the line, even an unreadable file.
        {{"grep", "--handle", "1", "no-such.csv", "--help"}, "Usage: hltrace grep"},
    };
    for (const auto& c : cases) {
        auto run = test::Hltrace(c.args);
        EXPECT_EQ(run.code, 0) << testing::PrintToString(c.args);
        // rfind from position 0 matches only at the start, so nothing may be printed ahead of the
        // usage line.
        EXPECT_EQ(run.out.rfind(c.usage, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// An unreadable file exits with 2 as well, and this test creates no t.csv, so it is the message
// that shows the arguments were what was refused.
TEST(Cli, UsageErrorsExitWithTwoAndSayWhatIsWrong)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "Usage: hltrace COMMAND"},
        {{"stats", "t.csv"}, "hltrace: unknown command \"stats\"; expected summary, chrome or grep"},
        {{"help", "stats"}, "no help for \"stats\""},
        {{"summary"}, "hltrace: expected at least one trace file\nTry 'hltrace summary --help'."},
        {{"chrome", "--pretty", "t.csv"},
         "hltrace: The following argument was not expected: --pretty\n"
         "Try 'hltrace chrome --help'."},
        {{"grep", "t.csv"}, "expected a filter: --handle, --function or --result"},
        {{"grep", "--handle"}, "--handle: 1 required TEXT missing"},
        {{"grep", "--handle", "zz", "t.csv"}, "expected a handle in hex after --handle, found \"zz\""},
        {{"grep", "--handle=1", "--handle", "2", "t.csv"}, "--handle: At Most 1 required but received 2"},
        {{"grep", "--function", "", "t.csv"}, "expected a function name after --function"},
        {{"grep", "--result", "HL_ERR_NOPE", "t.csv"}, "expected a result name (HL_OK, HL_ERR_NOT_LOCKED, ...)"},
        {{"grep", "--resul", "1", "t.csv"}, "not expected: --resul"},
        {{"--frobnicate"}, "hltrace: A subcommand is required"},
    };
    for (const auto& c : cases) {
        auto run = test::Hltrace(c.args);
        EXPECT_EQ(run.code, 2) << testing::PrintToString(c.args);
        // The message may stand anywhere in standard error, so each case gives only the part that
        // matters.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Even the usage text for an empty command line goes to standard error, so redirected
        // output stays empty after an error.
        EXPECT_EQ(run.out, "");
    }
}

// The arguments that come before the files. grep refuses to run without a filter, and handle 1 is
// the one the records below use. The tests loop over copies, so appending files to one leaves this
// list unchanged.
const std::vector<std::vector<std::string>> kCommands = {{"summary"}, {"chrome"}, {"grep", "--handle", "1"}};

TEST(Cli, AFileThatCannotBeReadStopsTheRunBeforeAnyOutput)
{
    test::TraceFiles files;
    const auto good = files.Write("good.csv", {Record(1, 1, "->,1,,CHublane::Lock,1")});
    const auto missing = files.Missing("gone.csv");
    // An empty name gives the path of the test directory itself, to stand for a directory passed
    // as a trace file.
    const auto directory = files.Missing("");
    for (auto args : kCommands) {
        SCOPED_TRACE(args[0]);
        auto withFiles = [&](std::vector<std::string> list) {
            auto all = args;
            all.insert(all.end(), list.begin(), list.end());
            return test::Hltrace(all);
        };
        // The readable file comes first, so the empty output shows that every file is tried before
        // the records of any are printed.
        auto run = withFiles({good, missing});
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "hltrace: " + missing + ": cannot be opened for reading\n");
        run = withFiles({directory});
        EXPECT_EQ(run.code, 2);
        EXPECT_NE(run.err.find("is a directory, not a trace file"), std::string::npos);
    }
}

TEST(Cli, MalformedRecordsAreReportedAndTheRestIsStillRead)
{
    test::TraceFiles files;
    std::vector<std::string> records = {Record(1, 1, "->,1,,CHublane::Lock,1")};
    for (int i = 0; i < 25; ++i) {
        records.push_back(Record(2, 1, "=>,1,,CHublane::Lock,1"));
    }
    records.push_back(Record(3, 1, "<-,1,0,CHublane::Lock,1"));
    const auto bad = files.Write("bad.csv", records);
    // Join ends the first record properly; the second is added without its CR LF and breaks off
    // inside the function name, like a trace whose writer was stopped.
    const auto cut = files.WriteBytes("cut.csv", test::Join({records.front()}) + Record(4, 1, "<-,1,0,CHub"));
    for (auto args : kCommands) {
        SCOPED_TRACE(args[0]);
        args.push_back(bad);
        args.push_back(cut);
        auto run = test::Hltrace(args);
        // Skipped records turn the exit code to 1 although output was produced.
        EXPECT_EQ(run.code, 1);
        EXPECT_FALSE(run.out.empty());
        // Twenty shown for the file, the rest counted; then the next file.
        const std::string first =
            bad + ":2: malformed record: expected \"->\", \"<-\", \"Event\" or \"#data\" in field 5, "
                  "found \"=>\"\n";
        EXPECT_EQ(run.err.rfind(first, 0), 0u) << run.err;
        EXPECT_NE(run.err.find(bad + ":21: malformed"), std::string::npos);
        EXPECT_EQ(run.err.find(bad + ":22: malformed"), std::string::npos);
        EXPECT_NE(run.err.find(bad + ": 5 more malformed records not shown\n"), std::string::npos);
        EXPECT_NE(run.err.find(cut + ":2: malformed record: expected CR LF at the end of the record"),
                  std::string::npos);
    }
    // The well-formed records were all read: the Lock pairs across the bad lines.
    auto summary = test::Hltrace({"summary", bad});
    // The total counts every malformed record, including the five whose messages were held back.
    EXPECT_NE(summary.out.find("; 25 malformed\n"), std::string::npos) << summary.out;
    // The columns are the calls and then p50, p90, p99 and max. One call entered at 1 and left at
    // 3 makes all four latencies 2. Only bad.csv is read here, as the unfinished Lock in cut.csv
    // would raise the calls to 2.
    EXPECT_TRUE(std::regex_search(summary.out, std::regex("\n  CHublane::Lock +1 +2 +2 +2 +2\n"))) << summary.out;
}

// The records that an application writes through TWLog_LogData, in a
// category of its own, between Hublane's: every command reads them.
TEST(Cli, DataRecordsOfTheTraceLogLibraryAreRead)
{
    test::TraceFiles files;
    // The three data records cover plain bytes, a quoted name with a comma and no bytes, and an
    // empty name with NULL. They stand between the two lines of a Lock, which must still pair.
    const auto path = files.Write(
        "data.csv", {Record(1, 1, "->,1,,CHublane::Lock,1"), Record(2, 1, "#data,reply,41 0d ff", "APP"),
                     Record(3, 1, "#data,\"a,b\",", "APP"), Record(4, 1, "#data,,NULL", "PORT"),
                     Record(5, 1, "<-,1,0,CHublane::Lock,1")});
    for (auto args : kCommands) {
        SCOPED_TRACE(args[0]);
        args.push_back(path);
        auto run = test::Hltrace(args);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        if (args[0] == "summary") {
            // The parts add up to the total: 2 call lines and 3 data records make 5.
            EXPECT_NE(run.out.find("5 records: 2 call lines, 0 events, 3 data records, 0 trace-log records"),
                      std::string::npos)
                << run.out;
        } else if (args[0] == "chrome") {
            // Searches the raw output, so it also depends on the JSON being written without spaces
            // after the colons.
            EXPECT_NE(run.out.find("\"name\":\"#data reply\""), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("\"bytes\":\"41 0d ff\""), std::string::npos) << run.out;
        } else {
            // They carry no connection: a call filter leaves them out.
            EXPECT_EQ(run.out, test::Join({Record(1, 1, "->,1,,CHublane::Lock,1"),
                                           Record(5, 1, "<-,1,0,CHublane::Lock,1")}));
        }
    }
}

TEST(Cli, RotatedFilesGivenNewestFirstAreNoted)
{
    test::TraceFiles files;
    const auto paths = test::MakeSession().Files(files);
    // paths[0] is the older file. Given second, it starts before the file already read, so the
    // note names it. The run still succeeds, as a note is not an error.
    auto run = test::Hltrace({"summary", paths[1], paths[0]});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, paths[0] +
                           ": note: its records start before those of the file read before it; give rotated "
                           "files oldest first (NAME.2.csv NAME.1.csv NAME.csv)\n");
    // Oldest first is the expected order and must bring no note.
    run = test::Hltrace({"summary", paths[0], paths[1]});
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace hublane::hltrace
