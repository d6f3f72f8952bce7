// The summary: calls, results and latency per function, events,
// connections, incomplete calls, and the text that shows them.
#include "summary.h"
#include "trace_files.h"

#include <hublane/hublane.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace hublane::hltrace {
namespace {

using test::Record;
using test::Stamp;

// Feeds the files to one SummaryBuilder in the order given, which must be oldest first for calls
// that span a rotation. Unless the caller asks for the diagnostics, any output there fails the
// test.
TraceSummary Summarise(const std::vector<std::string>& files, std::string* errors = nullptr)
{
    std::ostringstream err;
    Diagnostics diagnostics(err);
    SummaryBuilder builder;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a summary.
    EXPECT_TRUE(ReadTraceFiles(files, diagnostics, [&](const TraceRecord& r) { builder.Add(r); }));
    if (errors != nullptr) {
        *errors = err.str();
    } else {
        EXPECT_EQ(err.str(), "");
    }
    return builder.Finish();
}

// Runs the whole session of MakeSession() through the summary. The two Close calls lie inside
// Terminate on the same thread, so pairing has to cope with nesting as well as with two threads
// and two files.
TEST(Summary, PairsCallsPerThreadAcrossRotatedFilesAndNestedInTerminate)
{
    test::TraceFiles files;
    const auto s = Summarise(test::MakeSession().Files(files));

    // Fifteen records in the older file and five in the newer. Eight calls with two lines each
    // make the 16 call lines; one event and the start, rotated and dropped records are the rest.
    EXPECT_EQ(s.records, 20u);
    EXPECT_EQ(s.callLines, 16u);
    EXPECT_EQ(s.eventRecords, 1u);
    EXPECT_EQ(s.traceLogRecords, 3u);
    EXPECT_EQ(s.first, Stamp(0));
    EXPECT_EQ(s.last, Stamp(210));

    struct Expected {
        const char* function;
        std::size_t calls;
        std::vector<Micros> latencies;  // sorted
        std::map<std::uint32_t, std::size_t> results;
    };
    const Expected expected[] = {
        // Two threads open at once: each Open pairs with the exit on its own thread.
        {"CHublane::Open", 2, {10, 20}, {{HL_OK, 2}}},
        {"CHublane::Lock", 1, {10}, {{HL_OK, 1}}},
        {"CHublane::Send", 1, {10}, {{HL_ERR_NOT_LOCKED, 1}}},
        {"CHublane::ExtendFunction", 1, {10}, {{0x1234, 1}}},
        // The first Close enters in the older file and exits in the newer one.
        {"CHublane::Close", 2, {10, 20}, {{HL_OK, 2}}},
        {"CHublane::Terminate", 1, {100}, {{HL_OK, 1}}},
    };
    // Equal sizes together with the count check in the loop prove that no other function was
    // listed.
    ASSERT_EQ(s.functions.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.function);
        ASSERT_EQ(s.functions.count(e.function), 1u);
        // A copy, because s is const and the samples must be sorted to compare them; the order in
        // which the summary keeps them is not under test.
        auto stats = s.functions.at(e.function);
        std::sort(stats.latencies.begin(), stats.latencies.end());
        EXPECT_EQ(stats.calls, e.calls);
        EXPECT_EQ(stats.latencies, e.latencies);
        EXPECT_EQ(stats.results, e.results);
    }
    // Terminate enters at 100 and exits at 200 with both Close calls between, and still neither it
    // nor they may count as broken off.
    EXPECT_TRUE(s.incomplete.empty());
    EXPECT_EQ((std::map<std::uint32_t, std::size_t>{{0x40000003, 1}}), s.events);
    ASSERT_EQ(s.traceLog.count("start"), 1u);
    EXPECT_EQ(s.traceLog.at("start").lastValue, "1.0.0");
    // The session does hold a dropped record, but its value is 0.
    EXPECT_EQ(s.droppedLines, 0u);
}

// A connection is known by process and handle. The handle comes from the Open's exit line, where
// it is the last argument.
TEST(Summary, ListsEachConnectionWithItsOpenAndCloseTimes)
{
    test::TraceFiles files;
    const auto s = Summarise(test::MakeSession().Files(files));
    ASSERT_EQ(s.connections.size(), 2u);
    const auto& first = s.connections[0];
    EXPECT_EQ(first.pid, test::kPid);
    EXPECT_EQ(first.handle, "1");
    EXPECT_EQ(first.opened, Stamp(30));  // the exit line of the Open
    EXPECT_EQ(first.closed, Stamp(120));
    EXPECT_EQ(first.calls, 4u);  // Open, Lock, ExtendFunction, Close
    const auto& second = s.connections[1];
    EXPECT_EQ(second.handle, "2");
    EXPECT_EQ(second.opened, Stamp(55));
    EXPECT_EQ(second.closed, Stamp(150));
    // Open, Send and Close; Terminate has an empty handle column and adds to neither connection.
    EXPECT_EQ(second.calls, 3u);
}

// Twelve records that may give only three rows: handle 9 in the default process, then handle 9
// twice in process 77. The failed Open and the Lock refused with 8000000e must leave no row.
TEST(Summary, ConnectionsComeOnlyFromCallsOnLiveHandles)
{
    test::TraceFiles files;
    const auto s = Summarise(
        {files.Write("t.csv", {
                                  // A failed Open uses up its handle but makes no connection.
                                  Record(1, 1, "->,1,,CHublane::Open,a,b"),
                                  Record(2, 1, "<-,1,40000007,CHublane::Open,a,0"),
                                  // A handle that names nothing.
                                  Record(3, 1, "->,5,,CHublane::Lock,5"),
                                  Record(4, 1, "<-,5,8000000e,CHublane::Lock,5"),
                                  // Opened before the trace began; its close fails in the module.
                                  Record(5, 1, "->,9,,CHublane::Close,9"),
                                  Record(6, 1, "<-,9,c0000001,CHublane::Close,9"),
                                  // The same handle in another process is another connection.
                                  Record(7, 1, "->,9,,CHublane::Open,a,b", "PORT", 77),
                                  Record(8, 1, "<-,9,0,CHublane::Open,a,9", "PORT", 77),
                                  // A new Open on a closed handle (the library was loaded again) starts a new row.
                                  Record(9, 1, "->,9,,CHublane::Close,9", "PORT", 77),
                                  Record(10, 1, "<-,9,0,CHublane::Close,9", "PORT", 77),
                                  Record(11, 1, "->,9,,CHublane::Open,a,b", "PORT", 77),
                                  Record(12, 1, "<-,9,0,CHublane::Open,a,9", "PORT", 77),
                              })});
    ASSERT_EQ(s.connections.size(), 3u);
    EXPECT_EQ(s.connections[0].pid, test::kPid);
    EXPECT_EQ(s.connections[0].handle, "9");
    // The row exists only because a Close named the handle; with no Open in the trace there is no
    // time to show.
    EXPECT_EQ(s.connections[0].opened, "");
    EXPECT_EQ(s.connections[0].closed, "");
    // A failed Close leaves the closed time empty and its result is kept here instead, as text,
    // since the code has no HL_ name.
    EXPECT_EQ(s.connections[0].lastCloseFailure, "module code 0xc0000001");
    EXPECT_EQ(s.connections[1].pid, 77u);
    EXPECT_EQ(s.connections[1].opened, Stamp(8));
    EXPECT_EQ(s.connections[1].closed, Stamp(10));
    // The first row of process 77 was closed at 10, so the Open that exits at 12 must not
    // overwrite it.
    EXPECT_EQ(s.connections[2].opened, Stamp(12));
    EXPECT_EQ(s.connections[2].closed, "");
}

// Each way a call can lack one of its lines, mixed with whole calls on the same threads. The exit
// of an outer call shows that a call still open inside it lost its own exit line; a call that
// nothing closes by the end of the trace is unfinished instead.
TEST(Summary, KeepsCallsThatAreNotWholeApart)
{
    test::TraceFiles files;
    const auto s = Summarise(
        {files.Write("t.csv", {
                                  Record(1, 1, "<-,3,0,CHublane::Send,3,1,0,b,1,1"),  // entered before the trace
                                  Record(2, 1, "->,3,,CHublane::Close,3"),
                                  Record(3, 1, "->,3,,CHublane::UnRegisterCallback,0,3"),  // its exit line is lost
                                  Record(7, 1, "<-,3,0,CHublane::Close,3"),
                                  Record(8, 2, "->,4,,CHublane::Lock,4"),  // still running: a hang
                                  Record(9, 1, "->,3,,CHublane::Lock,3"),  // the same function on another handle
                                  Record(10, 1, "<-,3,0,CHublane::Lock,3"),
                                  // A callback inside Send(5) sends on another connection; that exit line is lost.
                                  Record(11, 3, "->,5,,CHublane::Send,5,1,0,b,1,w"),
                                  Record(12, 3, "->,6,,CHublane::Send,6,1,0,b,1,w"),
                                  Record(14, 3, "<-,5,0,CHublane::Send,5,1,0,b,1,1"),
                              })});
    ASSERT_EQ(s.incomplete.size(), 4u);
    EXPECT_EQ(s.incomplete[0].ending, CallSpan::Ending::kEntryMissing);
    EXPECT_EQ(s.incomplete[0].function, "CHublane::Send");
    // Close(3) exits at 7 while UnRegisterCallback, entered at 3, is still open inside it, so the
    // inner call is the one given up.
    EXPECT_EQ(s.incomplete[1].ending, CallSpan::Ending::kExitMissing);
    EXPECT_EQ(s.incomplete[1].function, "CHublane::UnRegisterCallback");
    EXPECT_EQ(s.incomplete[2].ending, CallSpan::Ending::kExitMissing);
    // Both open calls on thread 3 are Send, so the name alone would pair the exit at 14 with the
    // inner one. The handle column says 5, which leaves the Send on 6 without an exit.
    EXPECT_EQ(s.incomplete[2].handle, "6");
    // Listed last although it entered at 8, before the Send on 6: only the end of the records
    // shows that no exit will come.
    EXPECT_EQ(s.incomplete[3].ending, CallSpan::Ending::kUnfinished);
    EXPECT_EQ(s.incomplete[3].function, "CHublane::Lock");
    EXPECT_EQ(s.incomplete[3].handle, "4");
    EXPECT_EQ(s.incomplete[3].tid, 2u);
    // The entry is the fifth line of the file. Only a part is compared because the path before the
    // name depends on the staging directory.
    EXPECT_NE(s.incomplete[3].location.find("t.csv:5"), std::string::npos);

    // Only whole calls give latencies; every call counts, and every exit line gives a result.
    EXPECT_EQ(s.functions.at("CHublane::Close").latencies, std::vector<Micros>{5});
    // The hanging Lock on handle 4 and the whole one on handle 3, but only the latter, from 9 to
    // 10, gives a latency.
    EXPECT_EQ(s.functions.at("CHublane::Lock").calls, 2u);
    EXPECT_EQ(s.functions.at("CHublane::Lock").latencies, std::vector<Micros>{1});
    // From 11 to 14 on handle 5; the exit without an entry has no start to measure from.
    EXPECT_EQ(s.functions.at("CHublane::Send").latencies, std::vector<Micros>{3});
    // The exit whose entry is missing and the exit of Send(5) both carry result 0.
    EXPECT_EQ(s.functions.at("CHublane::Send").results.at(HL_OK), 2u);
    EXPECT_TRUE(s.functions.at("CHublane::UnRegisterCallback").results.empty());
}

// Thread 1, handle 1 and the function are the same in both processes, and the calls overlap.
// Matching by thread id alone would pair 5 with 10 and 0 with 30, giving 5 and 30 instead of 10
// and 25.
TEST(Summary, ThreadsOfDifferentProcessesAreApart)
{
    test::TraceFiles files;
    const auto s = Summarise({files.Write("t.csv", {
                                                       Record(0, 1, "->,1,,CHublane::Lock,1"),
                                                       Record(5, 1, "->,1,,CHublane::Lock,1", "PORT", 77),
                                                       Record(10, 1, "<-,1,0,CHublane::Lock,1"),
                                                       Record(30, 1, "<-,1,0,CHublane::Lock,1", "PORT", 77),
                                                   })});
    auto latencies = s.functions.at("CHublane::Lock").latencies;
    std::sort(latencies.begin(), latencies.end());
    EXPECT_EQ(latencies, (std::vector<Micros>{10, 25}));
    EXPECT_TRUE(s.incomplete.empty());
}

// Nearest rank takes the sample at position p * n / 100, rounded up, and never a value between two
// samples. With ten samples p50 is the 5th, p90 the 9th and p99 the 10th; with two, p90 is already
// the 2nd.
TEST(Summary, PercentilesAreByNearestRank)
{
    struct Case {
        std::vector<Micros> samples;
        Latency expected;
    };
    std::vector<Micros> hundred;
    // Filled from 100 down to 1, so the result is right only if LatencyOf() does not rely on the
    // order it is given.
    for (Micros i = 100; i >= 1; --i) {
        hundred.push_back(i);
    }
    const Case cases[] = {
        {hundred, {50, 90, 99, 100}},
        {{7}, {7, 7, 7, 7}},
        {{10, 20}, {10, 20, 20, 20}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {5, 9, 10, 10}},
    };
    // Copied because the table is const and the call is given a samples vector that is not.
    for (auto c : cases) {
        auto latency = LatencyOf(c.samples);
        ASSERT_TRUE(latency.has_value());
        EXPECT_EQ(latency->p50, c.expected.p50);
        EXPECT_EQ(latency->p90, c.expected.p90);
        EXPECT_EQ(latency->p99, c.expected.p99);
        EXPECT_EQ(latency->max, c.expected.max);
    }
    // No samples means no latency at all, not one of zeros.
    std::vector<Micros> none;
    EXPECT_FALSE(LatencyOf(none).has_value());
}

// Checks the printed text by running the tool's own entry point on the session, changed so that
// the warning and the note appear as well.
TEST(Summary, PrintsTheTablesWithNames)
{
    test::TraceFiles files;
    auto session = test::MakeSession();
    // The last record of the session is the dropped one; replacing its 0 with 3 brings out the
    // warning about lost lines.
    session.newer.back() = Record(210, 1, "#,dropped,3", "TRACEWELL");
    session.newer.push_back(Record(220, 1, "CLogWrapper::EventLog"));
    auto paths = session.Files(files);
    auto run = test::Hltrace({"summary", paths[0], paths[1]});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string& out = run.out;
    // In these patterns " +" means one or more spaces, so column widths may change freely. The
    // line feeds at both ends of a row make it match a whole line.
    auto has = [&](const std::string& pattern) {
        EXPECT_TRUE(std::regex_search(out, std::regex(pattern))) << pattern << "\nin:\n" << out;
    };
    has("^2 files, 21 records: 16 call lines, 1 events, 0 data records, 3 trace-log records, 1 stand-ins; 0 "
        "malformed\n");
    has("\nFrom " + Stamp(0) + " to " + Stamp(220) + "\n");
    has("\nwarning: the trace-log library dropped 3 lines");
    has("\nnote: 1 records stand in for lines that Hublane could not build");
    has("\n  function +calls +p50 us +p90 us +p99 us +max us\n");
    has("\n  CHublane::Close +2 +10 +20 +20 +20\n");
    has("\n  CHublane::Send +HL_ERR_NOT_LOCKED +1\n");
    has("\n  CHublane::ExtendFunction +module code 0x1234 +1\n");
    has("\n  40000003 +status +1\n");
    // Process, handle, opened, closed and calls of the first connection.
    has("\n  4242 +1 +" + Stamp(30) + " +" + Stamp(120) + " +4\n");
    has("\n  dropped +1 +3\n");
}

}  // namespace
}  // namespace hublane::hltrace
