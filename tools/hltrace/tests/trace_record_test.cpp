// Interpreting records: the kinds Hublane and the trace-log library write,
// what a malformed one is told, and the names given to codes.
#include "hublane_codes.h"
#include "trace_files.h"
#include "trace_record.h"

#include <hublane/hublane.h>

#include <gtest/gtest.h>

#include <sstream>

namespace hublane::hltrace {
namespace {

using test::Record;

// The record read from one line of a file; the error of the CSV reading or
// of the interpretation.
std::string Interpret(const std::string& line, TraceRecord& record)
{
    // The CR LF that ends each record in a real file is added here, so the cases can give the bare
    // line.
    std::istringstream in(line + "\r\n");
    CsvReader reader(in);
    if (!reader.Next(record.csv)) {
        return "no record";
    }
    // The fields are interpreted only if the CSV reading found no error. An empty string means
    // that both steps succeeded.
    return record.csv.error.empty() ? ParseTraceRecord(record) : record.csv.error;
}

// One line of each kind goes through the CSV reader and ParseTraceRecord(), and every field that
// tells kinds apart is compared, including those that must stay at zero because the kind has no
// such column.
TEST(TraceRecord, TellsTheKindsApart)
{
    struct Case {
        std::string line;
        RecordKind kind;
        bool hasHandle;
        std::uint64_t handle;
        std::uint32_t result;
        std::uint32_t eventCode;
    };
    const Case cases[] = {
        {Record(5, 3, "->,1f,,CHublane::Send,1f,1,0,7ff6,10,7ff7"), RecordKind::kCallEntry, true, 0x1f, 0, 0},
        {Record(5, 3, "<-,ffffffff,8000000e,CHublane::Lock,ffffffff"), RecordKind::kCallExit, true, 0xffffffff,
         HL_ERR_INVALID_HANDLE, 0},
        // HL_Terminate: the empty handle column means no connection.
        {Record(5, 3, "<-,,0,CHublane::Terminate"), RecordKind::kCallExit, false, 0, 0, 0},
        {Record(5, 3, "<-,0,80000008,CHublane::IsPortAlive,7ff6"), RecordKind::kCallExit, true, 0,
         HL_ERR_NOT_SUPPORTED, 0},
        {Record(5, 3, "Event,7ffa0000,,7ff612345670,40000003,2,3:20,3,41 0d ff,2a"), RecordKind::kEvent, false, 0,
         0, 0x40000003},
        {Record(5, 3, "Event,7ffa0000,,7ff612345670,10000000,0,NULL,0,NULL,NULL"), RecordKind::kEvent, false, 0, 0,
         0x10000000},
        {Record(5, 3, "#,start,1.0.0", "TRACEWELL"), RecordKind::kTraceLog, false, 0, 0, 0},
        {Record(5, 3, "#,dropped", "TRACEWELL"), RecordKind::kTraceLog, false, 0, 0, 0},
        // Written through TWLog_LogData, in the caller's category.
        {Record(5, 3, "#data,note,41 0d ff", "APP"), RecordKind::kData, false, 0, 0, 0},
        {Record(5, 3, "#data,,", "PORT"), RecordKind::kData, false, 0, 0, 0},
        {Record(5, 3, "#data,x,NULL", "TRACEWELL"), RecordKind::kData, false, 0, 0, 0},
        // What Hublane writes when it cannot build a record.
        {Record(5, 3, "CLogFunction::Output"), RecordKind::kStandIn, false, 0, 0, 0},
        {Record(5, 3, "CLogWrapper::EventLog"), RecordKind::kStandIn, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new record for each case, so that a value left by the one before cannot make a check
        // pass.
        TraceRecord record;
        // Stops the test here on an error, since the fields of a record that was refused say
        // nothing.
        ASSERT_EQ(Interpret(c.line, record), "");
        EXPECT_EQ(record.kind, c.kind);
        // The lines are stamped 5 microseconds after the base time.
        EXPECT_EQ(record.time, test::kBaseMicros + 5);
        EXPECT_EQ(record.pid, test::kPid);
        EXPECT_EQ(record.tid, 3u);
        // An empty handle column and a written 0 both give handle 0; only this flag keeps
        // Terminate apart from the IsPortAlive case.
        EXPECT_EQ(record.hasHandle, c.hasHandle);
        EXPECT_EQ(record.handle, c.handle);
        EXPECT_EQ(record.result, c.result);
        EXPECT_EQ(record.eventCode, c.eventCode);
    }
}

// Checks that an error names the field, what was expected there and what was found. Fields count
// from 1 with the timestamp first, so Hublane's own part begins at field 5, and in a call line the
// handle is field 6, the result 7 and the function 8.
TEST(TraceRecord, SaysWhatAMalformedRecordLacks)
{
    const std::string ts = test::Stamp(0);
    // The expected text is a fragment of the message, so a case can check just the part that
    // matters to it.
    struct Case {
        std::string line;
        std::string expected;
    };
    // Some values sit right at a limit: 2026 is no leap year, so its February 29 is refused, and
    // 100000000 has nine hex digits, one more than 32 bits can hold. An empty line still counts as
    // one field.
    const Case cases[] = {
        {"", "expected at least 5 fields (timestamp, pid, tid, category, record), found 1"},
        {ts + ",1,2,PORT", "found 4"},
        {"2026-03-01 10:00:00.000000Z,1,2,PORT,->,1,,F", "expected a UTC timestamp like"},
        {"2026-02-29T10:00:00.000000Z,1,2,PORT,->,1,,F", "in field 1, found \"2026-02-29T10:00:00.000000Z\""},
        {"2026-03-01T24:00:00.000000Z,1,2,PORT,->,1,,F", "expected a UTC timestamp"},
        {"2026-03-01T10:00:00.000000,1,2,PORT,->,1,,F", "expected a UTC timestamp"},
        {ts + ",-1,2,PORT,->,1,,F", "expected a decimal process id in field 2, found \"-1\""},
        {ts + ",1,0x2,PORT,->,1,,F", "expected a decimal thread id in field 3"},
        {ts + ",1,2,PORT,=>,1,,F", "expected \"->\", \"<-\", \"Event\" or \"#data\" in field 5, found \"=>\""},
        {ts + ",1,2,APP,#data,x", "expected 2 fields after \"#data\" (text, bytes), found 1"},
        {ts + ",1,2,APP,#data,x,41,42", "found 3"},
        {ts + ",1,2,APP,#data,x,41 0", "expected bytes in hex like \"41 0d ff\", nothing or NULL in field 7"},
        {ts + ",1,2,APP,#data,x,410d", "in field 7 of a #data record, found \"410d\""},
        {ts + ",1,2,APP,#data,x,41 zz", "expected bytes in hex"},
        {ts + ",1,2,PORT,->,1,", "expected at least 4 fields after the category in a call record"},
        {ts + ",1,2,PORT,->,1x,,F", "expected a handle in hex, or nothing, in field 6, found \"1x\""},
        {ts + ",1,2,PORT,->,1,0,F", "expected an empty result column in field 7 of an entry line"},
        {ts + ",1,2,PORT,<-,1,,F", "expected a result code in hex in field 7 of an exit line"},
        {ts + ",1,2,PORT,<-,1,100000000,F", "expected a result code in hex in field 7"},
        {ts + ",1,2,PORT,<-,1,0,", "expected the name of the called function in field 8"},
        {ts + ",1,2,PORT,Event,m,,cb,40000003,1,3,0", "expected 10 fields after the category in an event record, "
                                                      "found 8"},
        {ts + ",1,2,PORT,Event,m,,cb,4000000g,1,3,0,,2a", "expected a 32-bit number in hex in field 9"},
        {ts + ",1,2,PORT,Event,m,x,cb,40000003,1,3,0,,2a",
         "expected an empty result column in field 7 of an event"},
        {ts + ",1,2,TRACEWELL,start,1.0", "expected \"#\" and a key in fields 5 and 6 of a TRACEWELL record"},
        // A stand-in stands alone; with more fields it is no record Hublane writes.
        {ts + ",1,2,PORT,CLogFunction::Output,x", "found \"CLogFunction::Output\""},
    };
    for (const auto& c : cases) {
        TraceRecord record;
        const std::string error = Interpret(c.line, record);
        // Both the line and the message are printed on failure, because the loop sets no trace for
        // the case.
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.line << "\n  gave: " << error;
    }
}

// The expected times are written as numbers, not computed by the code under test, so a slip in the
// calendar arithmetic or a shift to local time would show.
TEST(TraceRecord, ReadsTimestampsAsUtc)
{
    struct Case {
        const char* text;
        Micros time;
    };
    // The cases cover the first microsecond after the epoch, a leap day, a fraction with all six
    // digits, and the end of an hour: 59 minutes 59.999999 seconds are 3599999999 microseconds.
    const Case cases[] = {
        {"1970-01-01T00:00:00.000001Z", 1},
        {"2024-02-29T00:00:00.000000Z", 1709164800LL * 1000000},
        {"2026-03-01T10:00:00.123456Z", test::kBaseMicros + 123456},
        {"2026-03-01T10:59:59.999999Z", test::kBaseMicros + 3599999999LL},
    };
    for (const auto& c : cases) {
        // Set to 0 for each case, so an earlier result cannot pass for this one.
        Micros time = 0;
        ASSERT_TRUE(ParseTimestamp(c.text, time)) << c.text;
        EXPECT_EQ(time, c.time) << c.text;
    }
}

// Covers both directions of doubt: codes that have a name must give it, and codes without one must
// come out as a module code in hex.
TEST(HublaneCodes, NamesResultsAndEventClasses)
{
    EXPECT_EQ(ResultText(HL_OK), "HL_OK");
    EXPECT_EQ(ResultText(HL_ERR_NOT_LOCKED), "HL_ERR_NOT_LOCKED");
    EXPECT_EQ(ResultText(HL_ERR_LOAD_FAILED), "HL_ERR_LOAD_FAILED");
    EXPECT_EQ(ResultText(0x1234), "module code 0x1234");
    // Close in value to the named 0x80000005, but without a name of its own, so a high top bit
    // alone must not turn a code into a Hublane error.
    EXPECT_EQ(ResultText(0x80000004), "module code 0x80000004");

    struct Class {
        std::uint32_t code;
        const char* name;
    };
    // The bits are tested in a fixed order and the first one set decides. 0x50000000 has bits 30
    // and 28 and is data; 0xC0000000 has bits 31 and 30 and is status; 0x80000001 has only bit 31
    // of the three and is module.
    const Class classes[] = {
        {0x10000000, "data"},   {0x50000000, "data"},   {0x90000000, "data"},  // bit 28 first
        {0x40000003, "status"}, {0xC0000000, "status"},                        // then bit 30
        {0x80000001, "module"}, {0x00000005, "none"},
    };
    for (const auto& c : classes) {
        EXPECT_EQ(EventClassName(c.code), c.name) << std::hex << c.code;
    }
}

// A result may be given by name in either case, or as hex with or without 0x. That makes
// "80000005" and "HL_ERR_NOT_LOCKED" the same request.
TEST(HublaneCodes, ParsesAResultGivenOnTheCommandLine)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t code;
    };
    // The refused ones are an unknown name, nine digits, which exceed 32 bits, an empty text, and
    // a prefix with no digits after it.
    const Case cases[] = {
        {"HL_ERR_NOT_LOCKED", true, HL_ERR_NOT_LOCKED},
        {"hl_ok", true, HL_OK},
        {"80000005", true, HL_ERR_NOT_LOCKED},
        {"0x1234", true, 0x1234},
        {"0XABCDEF01", true, 0xABCDEF01},
        {"HL_ERR_NOPE", false, 0},
        {"123456789", false, 0},
        {"", false, 0},
        {"0x", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t code = 0;
        EXPECT_EQ(ParseResultCode(c.text, code), c.ok) << c.text;
        // The code is compared only after success; what a refused text leaves in it is not part of
        // the test.
        if (c.ok) {
            EXPECT_EQ(code, c.code) << c.text;
        }
    }
}

}  // namespace
}  // namespace hublane::hltrace
