// The built Tracewell library through its four entries: what reaches the
// file and when, concurrent writers, rotation, and the environments in
// which it refuses to start.
#include "support/sync.h"
#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

namespace hublane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A timestamp field as a time, read apart from the library's writer.
std::optional<Clock::time_point> ParseTimestamp(const std::string& text)
{
    // Static, so the pattern is compiled once and serves every later call. It demands exactly six
    // fraction digits and a closing Z, so a time in another precision or zone notation gives
    // nullopt.
    static const std::regex pattern(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) {
        return std::nullopt;
    }
    using namespace std::chrono;
    // Group 1 is the year and group 7 the microseconds. std::stoi reads base 10 by default, so
    // "08" gives 8 and is not taken for octal.
    auto number = [&m](int i) { return std::stoi(m[i].str()); };
    const year_month_day date{year{number(1)}, month{static_cast<unsigned>(number(2))},
                              day{static_cast<unsigned>(number(3))}};
    // The pattern checks digits only, so 2026-02-30 gets this far and is turned away here as no
    // calendar date.
    if (!date.ok()) {
        return std::nullopt;
    }
    // The sum counts in microseconds, which converts to the clock's own time_point without loss on
    // clocks at least that fine.
    return sys_days{date} + hours{number(4)} + minutes{number(5)} + seconds{number(6)} + microseconds{number(7)};
}

std::vector<std::string> FieldsAfterCategory(const TraceRecord& record)
{
    // The first four fields are time, process id, thread id and category. The logged text starts
    // at index 4 and spreads over as many fields as its unquoted commas make. The record must have
    // at least four fields, or the range would be invalid.
    return std::vector<std::string>(record.fields.begin() + 4, record.fields.end());
}

using Tracewell = TracewellTest;

TEST_F(Tracewell, EveryLineIsInTheFileWhenLogReturns)
{
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    for (int i = 0; i < 5; ++i) {
        const std::string line = "->,7,,CHublane::Send," + std::to_string(i);
        ASSERT_EQ(tracewell.Line(line), TRACEWELL_OK);
        // Read back at once, while the library still holds the file open.
        auto records = Records();
        // The file holds the start record and the i + 1 lines logged so far: 2 records after the
        // first pass, 6 after the last.
        ASSERT_EQ(records.size(), static_cast<std::size_t>(i) + 2);
        EXPECT_EQ(records.back().Tail(), line);
    }
}

// Logs each row in order from one thread, ends the run, then compares the parsed file with the
// rows by position. Index 0 is the start record, the rows follow, then the four extra calls, and
// the dropped record comes last.
TEST_F(Tracewell, RecordsAreCsvWithTimestampIdsCategoryAndTheLineAsGiven)
{
    struct Row {
        WString category;
        WString text;
        std::vector<std::string> fields;  // after the category
    };
    // The text column is what the library gets and the fields column is what a CSV reader must get
    // back, so quotes around a field are gone and doubled quotes are single.
    const Row rows[] = {
        {W("PORT"), W("->,7,,CHublane::Send,7,1"), {"->", "7", "", "CHublane::Send", "7", "1"}},
        // Quoted fields with commas, doubled quotes and line breaks pass unchanged.
        {W("PORT"),
         W("<-,7,0,CHublane::SetProperty,\"a,b\",\"say \"\"hi\"\"\",\"one\r\ntwo\r\nthree\""),
         {"<-", "7", "0", "CHublane::SetProperty", "a,b", "say \"hi\"", "one\r\ntwo\r\nthree"}},
        {W("PORT"),
         W("Event,7ffa0000,,7ff612345670,40000003,2,3:20,3,41 0d ff,2a"),
         {"Event", "7ffa0000", "", "7ff612345670", "40000003", "2", "3:20", "3", "41 0d ff", "2a"}},
        {W("PORT"), W(""), {""}},
        // Text that is no well-formed record stays one field, and the file parses.
        {W("PORT"), W("\"unterminated,x"), {"\"unterminated,x"}},
        {W("PORT"), W("bare\nbreak,\"x\"y"), {"bare\nbreak,\"x\"y"}},
        // UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
        {W("PORT"),
         WString(HL_WTEXT("Gr\u00fc\u00dfe,\u20ac,\U0001D11E")),
         {"Gr\xc3\xbc\xc3\x9f"
          "e",
          "\xe2\x82\xac", "\xf0\x9d\x84\x9e"}},
        {W("PORT"),
         WString{HL_WCHAR('a'), HL_WCHAR(0xD800), HL_WCHAR('b')},
         {"a\xef\xbf\xbd"
          "b"}},
        // A category that needs quotes gets them.
        {W("A,\"B\""), W("x"), {"x"}},
    };

    // Timestamps carry whole microseconds, so the lower bound is rounded down too. Otherwise a
    // record stamped .123456 could seem older than a start taken at .1234567 in the same
    // microsecond.
    const auto before = std::chrono::floor<std::chrono::microseconds>(Clock::now());
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    for (const Row& row : rows) {
        EXPECT_EQ(tracewell.Log(row.category.c_str(), row.text.c_str()), TRACEWELL_OK);
    }
    const std::uint8_t bytes[] = {0x41, 0x0d, 0xff};
    // The data calls cover bytes as two-digit lower-case hex, a name that needs quotes, a size of
    // 0 with a valid pointer, and null pointers. Null data with size 4 reads back as NULL while
    // size 0 gives an empty field, so the two cases stay distinct in the file.
    EXPECT_EQ(tracewell.LogData(HL_WTEXT("PORT"), HL_WTEXT("note"), bytes, 3), TRACEWELL_OK);
    EXPECT_EQ(tracewell.LogData(HL_WTEXT("PORT"), HL_WTEXT("a,b"), bytes, 0), TRACEWELL_OK);
    EXPECT_EQ(tracewell.LogData(HL_WTEXT("PORT"), nullptr, nullptr, 4), TRACEWELL_OK);
    // A null category and null text are accepted and still produce a record, with both fields
    // empty.
    EXPECT_EQ(tracewell.Log(nullptr, nullptr), TRACEWELL_OK);
    EXPECT_EQ(tracewell.Terminate(), TRACEWELL_OK);
    // Taken after Terminate, so that the closing record also falls inside the time window checked
    // below.
    const auto after = Clock::now();

    const std::string text = ReadBytes(TraceFile(out.Path()));
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text[0], '\xEF') << "no byte order mark";
    auto records = Records();
    // Nine rows and four extra calls make 13 lines. With the start record and the dropped record
    // the file has 15 records.
    const std::size_t lines = std::size(rows) + 4;
    ASSERT_EQ(records.size(), lines + 2);

    EXPECT_EQ(records.front().Tail(), "#,start," TRACEWELL_VERSION);
    EXPECT_EQ(records.front().Field(3), "TRACEWELL");
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Row i is record i + 1, since the start record takes index 0.
        const TraceRecord& record = records[i + 1];
        EXPECT_EQ(FieldsAfterCategory(record), rows[i].fields) << "row " << i;
    }
    EXPECT_EQ(records[1].Field(3), "PORT");
    // With the start record at 0, index std::size(rows) is the last row, the one whose category
    // holds a comma and quotes.
    EXPECT_EQ(records[std::size(rows)].Field(3), "A,\"B\"");
    // Index of the first LogData record: 10 with nine rows. The next two are the other LogData
    // calls, and data + 3 is the Log call with null arguments.
    const std::size_t data = std::size(rows) + 1;
    EXPECT_EQ(FieldsAfterCategory(records[data]), (std::vector<std::string>{"#data", "note", "41 0d ff"}));
    EXPECT_EQ(FieldsAfterCategory(records[data + 1]), (std::vector<std::string>{"#data", "a,b", ""}));
    EXPECT_EQ(FieldsAfterCategory(records[data + 2]), (std::vector<std::string>{"#data", "", "NULL"}));
    EXPECT_EQ(FieldsAfterCategory(records[data + 3]), (std::vector<std::string>{""}));
    EXPECT_EQ(records[data + 3].Field(3), "");
    EXPECT_EQ(records.back().Tail(), "#,dropped,0");

    // Every record: the time (in order, within the run), this process and
    // this thread.
    const std::string tid = records.front().Field(2);
    EXPECT_TRUE(std::regex_match(tid, std::regex("[0-9]+")));
    Clock::time_point previous = before;
    for (const TraceRecord& record : records) {
        auto time = ParseTimestamp(record.Field(0));
        ASSERT_TRUE(time.has_value()) << record.raw;
        // Equal times pass, because two records can be written within one microsecond. Only a step
        // backwards fails.
        EXPECT_GE(*time, previous) << record.raw;
        EXPECT_LE(*time, after) << record.raw;
        previous = *time;
        EXPECT_EQ(record.Field(1), std::to_string(ProcessId()));
        EXPECT_EQ(record.Field(2), tid);
    }
}

// Every writer numbers its own lines, so the file can be checked without knowing how the threads
// took turns: lines of different threads may mix in any order, but those of one thread must appear
// in sequence and whole.
TEST_F(Tracewell, SixteenWritersNeverInterleave)
{
    constexpr int kThreads = 16;
    constexpr int kLines = 150;
    // Each line carries a quoted payload with line breaks and commas, of a
    // length that varies, so that a torn or mixed record cannot parse into
    // the expected fields.
    auto payload = [](int thread, int seq) {
        // Lengths run from 1 to 400. Thread 3 with seq 2 gives 111 + 22 = 133, so 134 letters 'd'.
        // The reader calls the same function to rebuild what a record must hold.
        std::string text(static_cast<std::size_t>(1 + (thread * 37 + seq * 11) % 400),
                         static_cast<char>('a' + thread % 26));
        return text + "\r\n," + std::to_string(seq);
    };
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    Watchdog watchdog("sixteen writers");
    // Holds the writers back until all are created, so that they compete from their first line on
    // rather than each finishing before the next one starts.
    Event go;
    std::vector<std::thread> writers;
    // Writers only count failures here, and the test thread checks the total after the joins. An
    // ASSERT inside the lambda would leave just that lambda, not the test.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it. Everything else is
        // captured by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            go.Wait();
            for (int seq = 0; seq < kLines; ++seq) {
                std::string line =
                    "->," + std::to_string(t) + ",,Writer," + std::to_string(seq) + ",\"" + payload(t, seq) + "\"";
                if (tracewell.Line(line) != TRACEWELL_OK) {
                    ++failures;
                }
            }
        });
    }
    go.Set();
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(tracewell.Terminate(), TRACEWELL_OK);

    auto records = Records();
    // 16 * 150 = 2400 lines, plus the start record and the dropped record.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kLines + 2));
    std::map<int, int> next;          // thread -> next expected seq
    std::map<int, std::string> tids;  // thread -> its tid field
    // Skips the first and last records, which are the library's own.
    for (std::size_t i = 1; i + 1 < records.size(); ++i) {
        const TraceRecord& record = records[i];
        // Four leading fields and six from the line: arrow, thread, an empty one, "Writer", seq
        // and payload. The thread is therefore field 5, seq field 8 and the payload field 9. A
        // payload whose quotes were broken would split at its comma and change the count.
        ASSERT_EQ(record.fields.size(), 10u) << record.raw;
        const int thread = std::stoi(record.Field(5));
        const int seq = std::stoi(record.Field(8));
        // A thread's entry starts at 0 on first use and then grows by one a record, so a lost,
        // repeated or reordered line shows up as a mismatch.
        EXPECT_EQ(seq, next[thread]++) << "thread " << thread << " out of order";
        EXPECT_EQ(record.Field(9), payload(thread, seq));
        // emplace stores the id only for a thread's first record. Later records find that entry
        // and must carry the same id.
        auto [it, fresh] = tids.emplace(thread, record.Field(2));
        EXPECT_TRUE(fresh || it->second == record.Field(2));
    }
    ASSERT_EQ(next.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [thread, count] : next) {
        EXPECT_EQ(count, kLines) << "thread " << thread;
    }
    // Equal ids collapse in the set, so a size below the number of threads means that two writers
    // shared an id.
    std::set<std::string> distinct;
    for (const auto& [thread, tid] : tids) {
        distinct.insert(tid);
    }
    EXPECT_EQ(distinct.size(), tids.size()) << "every writer thread has its own id";
    EXPECT_EQ(records.back().Tail(), "#,dropped,0");
}

// The writers have no end of their own: they log until the library answers NOT_STARTED. Terminate
// must therefore come before the joins, which would otherwise wait forever.
TEST_F(Tracewell, TerminateAmidBusyWritersKeepsEveryAcceptedLineAndEndsTheFile)
{
    constexpr int kThreads = 8;
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    Watchdog watchdog("terminate amid writers");
    std::atomic<int> busy{0};
    std::atomic<long> accepted{0};
    Event running;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            bool counted = false;
            for (int seq = 0;; ++seq) {
                // The result decides whether the line counts: once the library has stopped, the
                // refused line is left out of the total and the writer ends.
                const std::uint32_t result =
                    tracewell.Line("->," + std::to_string(t) + ",,Busy," + std::to_string(seq));
                if (result == TRACEWELL_ERR_NOT_STARTED) {
                    return;
                }
                EXPECT_EQ(result, TRACEWELL_OK);
                ++accepted;
                // Seq 20 is a writer's 21st line. The last of the eight to get that far sets the
                // event, so Terminate is called only when every writer is in full swing.
                if (!counted && seq == 20) {
                    counted = true;
                    if (++busy == kThreads) {
                        running.Set();
                    }
                }
            }
        });
    }
    ASSERT_TRUE(running.Wait());
    EXPECT_EQ(tracewell.Terminate(), TRACEWELL_OK);
    for (auto& writer : writers) {
        writer.join();
    }
    auto records = Records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back().Tail(), "#,dropped,0");
    // Without the start and dropped records, the file must hold exactly as many lines as were
    // answered with OK. Fewer would mean an accepted line was lost, and more that a refused line
    // was written.
    EXPECT_EQ(static_cast<long>(records.size()) - 2, accepted.load());
}

// Writes numbered lines; a few are far larger than the rotation size.
// The least TRACEWELL_MAX_BYTES that Tracewell takes.
constexpr std::uint64_t kMinMaxBytes = 65536;

// Returns void because ASSERT_EQ needs that. A failed line ends this helper only, and the calling
// test goes on to its own checks.
void WriteNumberedLines(const StagedTracewell& tracewell, int count, std::size_t largeSize)
{
    for (int seq = 0; seq < count; ++seq) {
        std::string line = "->,1,,Numbered," + std::to_string(seq);
        if (seq % 25 == 24) {
            line += "," + std::string(largeSize, 'L');
        }
        ASSERT_EQ(tracewell.Line(line), TRACEWELL_OK);
    }
}

// The numbers of the "Numbered" lines of a file, and its rotation number
// (0 when it does not begin with a "rotated" record).
struct FileContent {
    // In file order, so that the lists of several files can be strung together and checked for
    // gaps.
    std::vector<int> seqs;
    unsigned rotation = 0;
    std::size_t lines = 0;  // records other than the "rotated" one
};

FileContent Content(const std::vector<TraceRecord>& records)
{
    FileContent content;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TraceRecord& record = records[i];
        // Only the first record can mark a rotation. In "#,rotated,4" the mark is field 4, the
        // word field 5 and the number field 6.
        if (i == 0 && record.Field(3) == "TRACEWELL" && record.Field(5) == "rotated") {
            content.rotation = static_cast<unsigned>(std::stoul(record.Field(6)));
            continue;
        }
        ++content.lines;
        // The size check comes first because the number sits in field 8. Start and dropped records
        // fail the test and count as lines without adding a number.
        if (record.fields.size() > 8 && record.Field(7) == "Numbered") {
            content.seqs.push_back(std::stoi(record.Field(8)));
        }
    }
    return content;
}

// Writes several times more than the four files can hold, then reads them from oldest to newest
// while the library is still running. Lines may be missing at the old end only, never in the
// middle or at the new end.
TEST_F(Tracewell, RotatesBySizeKeepingTheNewestFilesWithNoRecordSplit)
{
    constexpr std::uint64_t kMax = kMinMaxBytes;
    env.Set("TRACEWELL_MAX_BYTES", W(std::to_string(kMax)));
    // Counts rotated files only; the current file comes on top, which makes four names in the
    // directory.
    env.Set("TRACEWELL_FILES", W("3"));
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    WriteNumberedLines(tracewell, 3000, 1500);

    // Listed in sorted order: a digit comes before the 'c' of "csv", so the current file is last
    // although it is the newest.
    const std::vector<std::string> expectedNames = {TraceBaseName() + ".1.csv", TraceBaseName() + ".2.csv",
                                                    TraceBaseName() + ".3.csv", TraceBaseName() + ".csv"};
    EXPECT_EQ(FileNames(out.Path()), expectedNames);

    // Oldest first: .3, .2, .1, then the current file.
    std::vector<fs::path> files = {RotatedTraceFile(out.Path(), 3), RotatedTraceFile(out.Path(), 2),
                                   RotatedTraceFile(out.Path(), 1), TraceFile(out.Path())};
    std::vector<int> seqs;
    unsigned rotation = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        FileContent content = Content(Records(file));
        // Even the oldest kept file must begin with a rotated record, which shows that the run's
        // first file has already been deleted.
        ASSERT_NE(content.rotation, 0u);
        // Zero means that no file has been read yet. After that each file must be numbered one
        // above the one before, as in 4, 5, 6, 7.
        if (rotation != 0) {
            EXPECT_EQ(content.rotation, rotation + 1);
        }
        rotation = content.rotation;
        // Within the size, unless one record alone is larger.
        if (content.lines > 1) {
            EXPECT_LE(fs::file_size(file), kMax);
        }
        seqs.insert(seqs.end(), content.seqs.begin(), content.seqs.end());
    }
    // The kept files hold the newest lines, each once and in order.
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs.back(), 2999);
    for (std::size_t i = 1; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
    }
}

TEST_F(Tracewell, RotationLosesNothingWhenEveryFileIsKept)
{
    env.Set("TRACEWELL_MAX_BYTES", W(std::to_string(kMinMaxBytes)));
    // The largest count that is accepted, as 1001 is refused in the test of bad environments. It
    // is far above the rotations made here, so no file is deleted.
    env.Set("TRACEWELL_FILES", W("1000"));
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    WriteNumberedLines(tracewell, 6000, 3000);
    ASSERT_EQ(tracewell.Terminate(), TRACEWELL_OK);

    const FileContent current = Content(Records(TraceFile(out.Path())));
    // The current file was opened by the latest rotation, so its number is also the count of
    // rotated files that must exist.
    const unsigned rotations = current.rotation;
    ASSERT_GE(rotations, 10u);
    EXPECT_EQ(FileNames(out.Path()).size(), rotations + 1);
    std::vector<int> seqs;
    // The highest suffix is the oldest file, so counting down reads in the order of writing.
    // Stopping at 1 also keeps the unsigned counter from wrapping below 0.
    for (unsigned n = rotations; n >= 1; --n) {
        auto records = Records(RotatedTraceFile(out.Path(), n));
        ASSERT_FALSE(records.empty());
        // The oldest file is the one Initialize opened, so it begins with the start record and not
        // with a rotated one.
        if (n == rotations) {
            EXPECT_EQ(records.front().Tail(), "#,start," TRACEWELL_VERSION);
        }
        FileContent content = Content(records);
        // Suffixes and rotation numbers run in opposite directions. With 17 rotations, .17 holds
        // number 0, .16 holds 1 and .1 holds 16.
        EXPECT_EQ(content.rotation, rotations - n);
        seqs.insert(seqs.end(), content.seqs.begin(), content.seqs.end());
    }
    seqs.insert(seqs.end(), current.seqs.begin(), current.seqs.end());
    // The full list 0 to 5999. Comparing it whole catches lines lost, doubled or moved at a file
    // boundary.
    std::vector<int> all(6000);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(seqs, all);
    EXPECT_EQ(Records().back().Tail(), "#,dropped,0");
}

// With no rotated files kept, each rotation discards the full file, but the number in the rotated
// record still counts on. That number is the evidence here that rotations took place.
TEST_F(Tracewell, NoFilesKeptLeavesOnlyTheCurrentOne)
{
    env.Set("TRACEWELL_MAX_BYTES", W(std::to_string(kMinMaxBytes)));
    env.Set("TRACEWELL_FILES", W("0"));
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    WriteNumberedLines(tracewell, 2000, 3000);
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{TraceBaseName() + ".csv"});
    const FileContent content = Content(Records());
    EXPECT_GE(content.rotation, 3u);
    ASSERT_FALSE(content.seqs.empty());
    EXPECT_EQ(content.seqs.back(), 1999);
}

TEST_F(Tracewell, RefusesToStartInABadEnvironment)
{
    // Serves twice: as a path that exists but is no directory, and as the one name that must
    // remain after each refusal.
    std::ofstream(out.Path() / "plain.txt") << "a file, not a directory";
    fs::path deep = out.Path();
    // 25 parts of 200 letters give over 5000 characters, beyond the 4096 that Linux allows for a
    // path, while each part alone is a valid name. The row with 300 letters tests the opposite
    // case, a single name that is too long.
    for (int i = 0; i < 25; ++i) {
        deep /= std::string(200, 'p');
    }
    struct Row {
        const char* what;
        const char* variable;
        std::optional<WString> value;
        std::uint32_t expected;
    };
    const Row rows[] = {
        {"missing directory", "TRACEWELL_DIR", ToWString(out.Path() / "absent"), TRACEWELL_ERR_OPEN},
        {"directory is a file", "TRACEWELL_DIR", ToWString(out.Path() / "plain.txt"), TRACEWELL_ERR_OPEN},
        {"name too long", "TRACEWELL_DIR", ToWString(out.Path() / std::string(300, 'n')), TRACEWELL_ERR_OPEN},
        {"path too long", "TRACEWELL_DIR", ToWString(deep), TRACEWELL_ERR_OPEN},
        {"size with a unit", "TRACEWELL_MAX_BYTES", W("16M"), TRACEWELL_ERR_CONFIG},
        {"size zero", "TRACEWELL_MAX_BYTES", W("0"), TRACEWELL_ERR_CONFIG},
        {"size below the least", "TRACEWELL_MAX_BYTES", W("65535"), TRACEWELL_ERR_CONFIG},
        {"size negative", "TRACEWELL_MAX_BYTES", W("-5"), TRACEWELL_ERR_CONFIG},
        {"size past 64 bits", "TRACEWELL_MAX_BYTES", W("18446744073709551616"), TRACEWELL_ERR_CONFIG},
        {"too many files", "TRACEWELL_FILES", W("1001"), TRACEWELL_ERR_CONFIG},
        {"files with a blank", "TRACEWELL_FILES", W(" 3"), TRACEWELL_ERR_CONFIG},
        {"budget with a unit", "TRACEWELL_KEEP_BYTES", W("1G"), TRACEWELL_ERR_CONFIG},
        {"switched off", "TRACEWELL_DIR", W("off"), TRACEWELL_OFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new scope for each row, so that one row's bad value is gone before the next row and
        // before the final start, which needs a good environment.
        EnvironmentScope scope;
        scope.Set(row.variable, row.value);
        EXPECT_EQ(tracewell.Initialize(), row.expected);
        // Being switched off has its own result from Initialize, but logging then answers just as
        // after a failed start, and Terminate still returns OK.
        EXPECT_EQ(tracewell.Line("->,,,Dropped"), TRACEWELL_ERR_NOT_STARTED);
        EXPECT_EQ(tracewell.Terminate(), TRACEWELL_OK);
        // A refused start must leave nothing behind, not even an empty trace file.
        EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"plain.txt"});
    }
    // The same instance starts once the environment is good again.
    EXPECT_EQ(tracewell.Initialize(), TRACEWELL_OK);
}

// At its start Tracewell deletes the files of ended processes beyond the
// budget, oldest first; files of running processes and files that are not
// Tracewell's stay, whatever their age.
TEST_F(Tracewell, KeepsEndedProcessesFilesWithinTheBudgetOldestFirst)
{
    // Files with these first records count as Tracewell's. The report file below has a matching
    // name with a process id but another first line, and must be left alone.
    const std::string start = "2026-01-01T00:00:00.000000Z,1,1,TRACEWELL,#,start,3.12.0.0\r\n";
    const std::string rotated = "2026-01-01T00:00:00.000000Z,1,1,TRACEWELL,#,rotated,1\r\n";
    const std::string body(1000, 'x');
    struct Made {
        std::string name;
        std::string content;
        int ageHours;
    };
    // Ids above 2^31 name no process on either system: these have ended.
    const std::string running = "other-" + std::to_string(ProcessId());
    const Made made[] = {
        {running + ".csv", start + body, 50},                     // the oldest, but its process runs
        {"report-4000000003.csv", "date,amount\r\n" + body, 40},  // not Tracewell's
        {"first-4000000001.1.csv", rotated + body, 30},
        {"first-4000000001.csv", start + body, 20},
        {"second-4000000002.csv", start + body, 10},
    };
    const auto now = fs::file_time_type::clock::now();
    for (const Made& file : made) {
        std::ofstream(out.Path() / file.name, std::ios::binary) << file.content;
        // Set after the temporary stream has closed, since writing the content would bring the
        // time back to now.
        fs::last_write_time(out.Path() / file.name, now - std::chrono::hours(file.ageHours));
    }
    // Room for the two newest files of ended processes, not for a third.
    const std::uint64_t keep = 2 * (start.size() + body.size()) + 10;
    env.Set("TRACEWELL_KEEP_BYTES", W(std::to_string(keep)));
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    ASSERT_EQ(tracewell.Terminate(), TRACEWELL_OK);
    std::vector<std::string> expected = {"first-4000000001.csv", running + ".csv", "report-4000000003.csv",
                                         "second-4000000002.csv", TraceBaseName() + ".csv"};
    // Sorted at run time because this process's name and id decide where two of the names fall.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FileNames(out.Path()), expected);

    // A budget of 0 keeps only the files of running processes and strangers.
    env.Set("TRACEWELL_KEEP_BYTES", W("0"));
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    ASSERT_EQ(tracewell.Terminate(), TRACEWELL_OK);
    // The trace file of the first run stays despite the zero budget, because its process, this
    // one, is still running.
    expected = {running + ".csv", "report-4000000003.csv", TraceBaseName() + ".csv"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FileNames(out.Path()), expected);
}

TEST_F(Tracewell, DefaultsToTheTemporaryDirectory)
{
    env.Set("TRACEWELL_DIR", std::nullopt);
    // POSIX systems look at TMPDIR, Windows at TMP and TEMP. Setting all three sends the file to
    // the test's directory on either system.
    for (const char* variable : {"TMPDIR", "TMP", "TEMP"}) {
        env.SetPath(variable, out.Path());
    }
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    ASSERT_EQ(tracewell.Terminate(), TRACEWELL_OK);
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{TraceBaseName() + ".csv"});
}

TEST_F(Tracewell, StartsAndStopsOnlyOnceAndAppendsToAnEarlierRun)
{
    EXPECT_EQ(tracewell.Line("->,,,Early"), TRACEWELL_ERR_NOT_STARTED);
    EXPECT_EQ(tracewell.Terminate(), TRACEWELL_OK);
    // Logging or terminating before a start must not create a file.
    EXPECT_TRUE(FileNames(out.Path()).empty());

    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
        // The repeated Initialize and the repeated Terminate below return OK but write nothing:
        // the list at the end has a single start and a single dropped record for each run.
        ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
        ASSERT_EQ(tracewell.Line("->,,,Run" + std::to_string(run)), TRACEWELL_OK);
        ASSERT_EQ(tracewell.Terminate(), TRACEWELL_OK);
        ASSERT_EQ(tracewell.Terminate(), TRACEWELL_OK);
        EXPECT_EQ(tracewell.Line("->,,,Late"), TRACEWELL_ERR_NOT_STARTED);
    }
    std::vector<std::string> tails;
    for (const TraceRecord& record : Records()) {
        tails.push_back(record.Tail());
    }
    const std::string start = "#,start," TRACEWELL_VERSION;
    // Both runs are in one file, the second after the first, since the name stays the same within
    // a process and opening does not truncate.
    EXPECT_EQ(tails,
              (std::vector<std::string>{start, "->,,,Run0", "#,dropped,0", start, "->,,,Run1", "#,dropped,0"}));
}

TEST_F(Tracewell, UnloadWithoutTerminateClosesTheFileWithItsLastRecord)
{
    ASSERT_EQ(tracewell.Initialize(), TRACEWELL_OK);
    ASSERT_EQ(tracewell.Line("->,,,Last"), TRACEWELL_OK);
    // Unloading must come before the read: it is what makes the library write its closing record,
    // giving three records with the start and the line.
    tracewell.Unload();
    auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back().Tail(), "#,dropped,0");
}

}  // namespace
}  // namespace hublane::test
