// The record text that the library's tests cannot pin down from outside:
// timestamps at calendar edges, and which texts count as one well-formed
// CSV record.
#include "record.h"
#include "trace_test_support.h"

#include <gtest/gtest.h>

namespace hublane::tracewell {
namespace {

using test::W;

TEST(RecordText, TimestampIsUtcToTheMicrosecondCutNotRounded)
{
    using namespace std::chrono;
    struct Row {
        sys_time<nanoseconds> time;
        const char* text;
    };
    const Row rows[] = {
        {sys_days{1970y / January / 1}, "1970-01-01T00:00:00.000000Z"},
        {sys_days{2024y / February / 29} + 13h + 5min + 9s + 7us, "2024-02-29T13:05:09.000007Z"},
        {sys_days{1999y / December / 31} + 23h + 59min + 59s + 999999999ns, "1999-12-31T23:59:59.999999Z"},
        {sys_days{2100y / March / 1} + 1ms, "2100-03-01T00:00:00.001000Z"},
    };
    for (const Row& row : rows) {
        std::string out = "x";
        AppendTimestamp(out, time_point_cast<system_clock::duration>(row.time));
        EXPECT_EQ(out, std::string("x") + row.text);
        EXPECT_EQ(out.size(), 1 + kTimestampLength);
    }
}

TEST(RecordText, OnlyWellFormedRecordsPassUnchanged)
{
    struct Row {
        const char* text;
        bool wellFormed;
    };
    const Row rows[] = {
        {"", true},
        {",,", true},
        {"a,\"b,c\",d", true},
        {"\"say \"\"hi\"\"\"", true},
        {"\"\"", true},
        {"\"a\r\nb\",\"\"", true},
        {"\"", false},       // no closing quote
        {"a\"b", false},     // a quote inside an unquoted field
        {"\"a\"b", false},   // text after the closing quote
        {"\"a\"\"", false},  // the doubled quote leaves the field open
        {"a\r\nb", false},   // a line break outside quotes
        {"a\r", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const WString text = W(row.text);
        EXPECT_EQ(IsCsvRecord(text), row.wellFormed);
        std::string out;
        AppendRecordText(out, text);
        if (row.wellFormed) {
            EXPECT_EQ(out, row.text);
        } else {
            // One quoted field that reads back as the text itself.
            auto fields = test::ReadCsvRecord(W(out));
            ASSERT_TRUE(fields.has_value()) << out;
            EXPECT_EQ(*fields, std::vector<WString>{text});
        }
    }
}

}  // namespace
}  // namespace hublane::tracewell
