// Reading the records of a trace file: quoting, records over several
// lines, line numbers, and going on after a malformed record.
#include "csv_reader.h"

#include <gtest/gtest.h>

#include <sstream>

namespace hublane::hltrace {
namespace {

struct Read {
    std::size_t line;
    std::vector<std::string> fields;  // empty for a malformed record
    std::string error;                // a part of the message; empty for a good record
};

std::vector<CsvRecord> ReadAll(const std::string& text)
{
    std::istringstream in(text);
    CsvReader reader(in);
    std::vector<CsvRecord> records;
    CsvRecord record;
    while (reader.Next(record)) {
        records.push_back(record);
    }
    return records;
}

void ExpectRecords(const std::string& text, const std::vector<Read>& expected)
{
    auto records = ReadAll(text);
    ASSERT_EQ(records.size(), expected.size()) << testing::PrintToString(text);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(text) + ", record " + std::to_string(i));
        EXPECT_EQ(records[i].line, expected[i].line);
        EXPECT_EQ(records[i].fields, expected[i].fields);
        if (expected[i].error.empty()) {
            EXPECT_EQ(records[i].error, "");
        } else {
            EXPECT_NE(records[i].error.find(expected[i].error), std::string::npos) << records[i].error;
        }
    }
}

TEST(CsvReader, ReadsFieldsAsWritten)
{
    struct Case {
        std::string text;
        std::vector<Read> records;
    };
    const Case cases[] = {
        {"a,b,,c\r\n", {{1, {"a", "b", "", "c"}, ""}}},
        {"a,\r\n,\r\n", {{1, {"a", ""}, ""}, {2, {"", ""}, ""}}},
        {"\"x,y\",\"say \"\"hi\"\"\"\r\n", {{1, {"x,y", "say \"hi\""}, ""}}},
        {"\"\"\r\n", {{1, {""}, ""}}},
        // A quoted line break keeps the record together; the next record's line counts it.
        {"\"two\r\nlines\",\"\r\n\",b\r\nnext\r\n", {{1, {"two\r\nlines", "\r\n", "b"}, ""}, {4, {"next"}, ""}}},
        // Written by an editor: a bare LF ends a record, a leading byte order mark is passed over.
        {"lf only\nnext\r\n", {{1, {"lf only"}, ""}, {2, {"next"}, ""}}},
        {"\xEF\xBB\xBF"
         "a,b\r\n",
         {{1, {"a", "b"}, ""}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        ExpectRecords(c.text, c.records);
    }
}

TEST(CsvReader, KeepsTheRecordAsItStandsInTheFile)
{
    const std::string first = "1,\"a \"\"q\"\",\r\nb\",2\r\n";
    auto records = ReadAll(first + "x\n");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].raw, first);
    EXPECT_EQ(records[1].raw, "x\n");
}

TEST(CsvReader, ReportsAMalformedRecordAndGoesOnAtTheNextLine)
{
    struct Case {
        std::string text;
        std::vector<Read> records;
    };
    const Case cases[] = {
        {"a\"b,c\r\nok\r\n", {{1, {}, "expected no quote inside unquoted field 1"}, {2, {"ok"}, ""}}},
        {"x,\"a\"b\r\nok\r\n", {{1, {}, "after the closing quote of field 2"}, {2, {"ok"}, ""}}},
        {"a\rb\r\nok\r\n", {{1, {}, "expected LF after CR in field 1"}, {2, {"ok"}, ""}}},
        // A quote that never closes costs only its own line: the lines it swallowed are read again.
        {"x,\"open\r\nok\r\nfine\r\n",
         {{1, {}, "expected a closing quote for field 2"}, {2, {"ok"}, ""}, {3, {"fine"}, ""}}},
        // A quoted field over two lines that then goes wrong: the second line is read again.
        {"\"a\r\nb\"c\r\nok\r\n",
         {{1, {}, "after the closing quote of field 1"}, {2, {}, "no quote inside"}, {3, {"ok"}, ""}}},
        // The file ends inside the last record, as when the writer was stopped.
        {"ok\r\n2026-03-01T10:00", {{1, {"ok"}, ""}, {2, {}, "expected CR LF at the end of the record"}}},
        {"ok\r\nlast\r", {{1, {"ok"}, ""}, {2, {}, "expected LF after CR"}}},
        {"a,\xff,b\r\nok\r\n", {{1, {}, "expected UTF-8 text; byte 3"}, {2, {"ok"}, ""}}},
    };
    for (const auto& c : cases) {
        ExpectRecords(c.text, c.records);
    }
}

TEST(CsvReader, AcceptsOnlyWellFormedUtf8)
{
    struct Case {
        std::string text;
        bool valid;
        std::size_t badOffset;
    };
    const Case cases[] = {
        {"plain", true, 0},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, 0},  // 2, 3 and 4 bytes
        {"ab\xC0\xAF", false, 2},                             // overlong "/"
        {"\xE0\x80\xAF", false, 0},                           // overlong, 3 bytes
        {"a\xED\xA0\x80", false, 1},                          // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false, 0},                       // above U+10FFFF
        {"x\xE2\x82", false, 1},                              // cut short
        {"\x80", false, 0},                                   // a continuation byte alone
        {"\xC3(", false, 0},                                  // lead byte without its continuation
    };
    for (const auto& c : cases) {
        std::size_t bad = 99;
        EXPECT_EQ(IsValidUtf8(c.text, bad), c.valid) << testing::PrintToString(c.text);
        if (!c.valid) {
            EXPECT_EQ(bad, c.badOffset) << testing::PrintToString(c.text);
        }
    }
}

}  // namespace
}  // namespace hublane::hltrace
