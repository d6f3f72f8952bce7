// Call records and event records, as the capture library receives them.
#include "log/log_function.h"
#include "support/csv_reader.h"
#include "unit/log/log_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace hublane::test {
namespace {

// Runs CLogFunction and CLogWrapper::EventLog against a capture library and compares the lines it
// received. A CLogFunction writes its entry line when constructed and its exit line when
// destroyed, reading the result through a pointer at that point. That is why the tests place it in
// an inner block, after the result it watches, and check the lines once the block has closed.
// EventLog writes a single line of ten fields. Many lines are also read back as CSV, so that a
// comma or quote inside a value cannot shift the columns unnoticed.
constexpr std::uint64_t kNoHandle = ~std::uint64_t{0};

// A line joined from fields that need no quoting.
WString Join(const std::vector<WString>& fields)
{
    WString line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // An empty field still gets its comma, even at the front, because the columns of a record
        // are found by position. Argument lists differ: there a leading empty item vanishes.
        line += (i == 0 ? WString() : Wide(",")) + fields[i];
    }
    return line;
}

// Every record must read back as the fields it was built from.
void ExpectFields(const WString& line, const std::vector<WString>& fields)
{
    // The reader returns an optional, so a line without a readable record compares unequal and
    // fails here instead of being dereferenced.
    EXPECT_EQ(ReadCsvRecord(line), fields) << "line: " << ::testing::PrintToString(line);
}

using CallRecordTest = TracedTest;

TEST_F(CallRecordTest, SendShowsItsOutputWordByAddressUntilTheCallSucceeds)
{
    const unsigned char buffer[8] = {};
    // These five items are inputs and look the same in both lines. The 7 is the handle passed as
    // the first item, not the record's own handle column, which comes earlier in the line.
    const WString leading = Wide("7,1,0,") + HexOf(buffer) + Wide(",10,");
    const struct {
        HL_RESULT result;
        const char* shownResult;
        // Empty means that the exit line must still show the word's address. The result 1 is in
        // the table to show that HL_OK alone reveals the value, not merely any result without the
        // high bit.
        WString shownWord;
    } cases[] = {
        {HL_OK, "0", Wide("10")},
        {HL_ERR_NOT_LOCKED, "80000005", WString()},
        {HL_ERR_NOT_INITIALIZED, "80000002", WString()},
        {0x1, "1", WString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shownResult);
        Capture().Clear();
        // Declared outside the block because the trace reads it in its destructor, and because its
        // address is needed for the comparison afterwards.
        std::uint32_t word = 0;
        const WString wordAddress = HexOf(&word);
        {
            // Must be declared before the trace: locals are destroyed in reverse order, so the
            // destructor of the trace still finds a live result.
            HL_RESULT result = HL_OK;
            CLogFunction trace(&m_logger, 7, HL_WTEXT("CHublane::Send"), &result,
                               {ArgHandle(7),
                                ArgNum(1),
                                ArgNum(0),
                                ArgAddress(buffer),
                                ArgNum(0x10),
                                ArgOutNum(&word),
                                {kItemEnd, 0}});
            word = 0x10;  // the call writes its output and its result
            result = c.result;
        }
        const WString exitWord = c.shownWord.empty() ? wordAddress : c.shownWord;
        const std::vector<CaptureLine> lines = Capture().Lines();
        ASSERT_EQ(lines.size(), 2u);
        // The third field is empty on entry, as the call has no result yet. The whole CaptureLine
        // is compared here, which checks the category too.
        EXPECT_EQ(lines[0], (CaptureLine{Wide("PORT"), Wide("->,7,,CHublane::Send,") + leading + wordAddress}));
        EXPECT_EQ(lines[1].text,
                  Wide("<-,7,") + Wide(c.shownResult) + Wide(",CHublane::Send,") + leading + exitWord);
        ExpectFields(lines[1].text, {Wide("<-"), Wide("7"), Wide(c.shownResult), Wide("CHublane::Send"), Wide("7"),
                                     Wide("1"), Wide("0"), HexOf(buffer), Wide("10"), exitWord});
    }
}

TEST_F(CallRecordTest, ARecordWithoutItemsHasFourFields)
{
    {
        HL_RESULT result = HL_OK;
        // A handle of all ones leaves its column empty, whereas the handle 0 in the next block
        // shows as "0".
        CLogFunction trace(&m_logger, kNoHandle, HL_WTEXT("CHublane::Terminate"), &result, {});
    }
    {
        // The result already holds an error when the trace is built, yet the entry line must leave
        // its column empty.
        HL_RESULT result = HL_ERR_INVALID_HANDLE;
        CLogFunction trace(&m_logger, 0, HL_WTEXT("CHublane::IsPortAlive"), &result, {{kItemEnd, 0}});
    }
    // An empty list and a list with just the end mark give the same shape: no comma follows the
    // name. A list with at least one item does add that comma, even if the item's text is empty.
    const std::vector<WString> expected = {Wide("->,,,CHublane::Terminate"), Wide("<-,,0,CHublane::Terminate"),
                                           Wide("->,0,,CHublane::IsPortAlive"),
                                           Wide("<-,0,8000000e,CHublane::IsPortAlive")};
    const std::vector<WString> lines = Texts();
    EXPECT_EQ(lines, expected);
    for (const WString& line : lines) {
        EXPECT_EQ(ReadCsvRecord(line)->size(), 4u);
    }
}

TEST_F(CallRecordTest, EmptyItemTextsFollowTheCommaRuleAfterTheLeadingFields)
{
    {
        HL_RESULT result = HL_OK;
        // All item texts empty: the list is still one (empty) field.
        CLogFunction trace(&m_logger, 3, HL_WTEXT("F"), &result, {ArgHandle(kNoHandle)});
    }
    {
        HL_RESULT result = HL_OK;
        // The leading empty item leaves no trace; the later one stays.
        CLogFunction trace(&m_logger, 3, HL_WTEXT("F"), &result,
                           {ArgHandle(kNoHandle), ArgNum(5), ArgHandle(kNoHandle)});
    }
    // In the second record the comma after F introduces the list, whose own text is "5,": the
    // first empty item is gone and the last one is kept as an empty field.
    EXPECT_EQ(Texts(), (std::vector<WString>{Wide("->,3,,F,"), Wide("<-,3,0,F,"), Wide("->,3,,F,5,"),
                                             Wide("<-,3,0,F,5,")}));
}

TEST_F(CallRecordTest, AListLongerThanTheRecordKeepsInPlaceShowsEveryItem)
{
    {
        HL_RESULT result = HL_OK;
        CLogFunction trace(&m_logger, 2, HL_WTEXT("F"), &result,
                           {ArgNum(0),
                            ArgNum(1),
                            ArgNum(2),
                            ArgNum(3),
                            ArgNum(4),
                            ArgNum(5),
                            ArgNum(6),
                            ArgNum(7),
                            ArgNum(8),
                            ArgNum(9),
                            ArgNum(10),
                            ArgNum(11),
                            ArgNum(12),
                            ArgNum(13),
                            {kItemEnd, 0},
                            ArgNum(14)});
    }
    // Fourteen items stand before the end mark, and 10 to 13 show as a to d in hexadecimal. The
    // item behind the mark would add an "e", so its absence proves that the end still counts in a
    // long list.
    const WString items = Wide("0,1,2,3,4,5,6,7,8,9,a,b,c,d");
    EXPECT_EQ(Texts(), (std::vector<WString>{Wide("->,2,,F,") + items, Wide("<-,2,0,F,") + items}));
}

TEST_F(CallRecordTest, TextItemsReadBackAsTheirQuotedText)
{
    for (const char* text : {"plain", "", "a,b", "say \"hi\"", "two\r\nlines", "\n", ",\",\r"}) {
        Capture().Clear();
        // The item carries only the address of this text, so it is declared outside the block and
        // outlives both lines.
        const WString wide = Wide(text);
        {
            HL_RESULT result = HL_OK;
            CLogFunction trace(&m_logger, 1, HL_WTEXT("CHublane::SetName"), &result,
                               {{kItemText, reinterpret_cast<std::uintptr_t>(wide.c_str())}, ArgNum(2)});
        }
        const std::vector<WString> lines = Texts();
        ASSERT_EQ(lines.size(), 2u);
        // Reading the CSV field removes its outer quotes and undoes the doubling, but the quotes
        // added around the text remain. An empty text therefore reads back as two quotes, distinct
        // from an empty field.
        const WString shown = Wide("\"") + wide + Wide("\"");
        ExpectFields(lines[0], {Wide("->"), Wide("1"), WString(), Wide("CHublane::SetName"), shown, Wide("2")});
        ExpectFields(lines[1], {Wide("<-"), Wide("1"), Wide("0"), Wide("CHublane::SetName"), shown, Wide("2")});
    }
}

TEST_F(CallRecordTest, ANullLoggerOrResultPointerWritesNothing)
{
    HL_RESULT result = HL_OK;
    {
        CLogFunction trace(nullptr, 1, HL_WTEXT("CHublane::Lock"), &result, {ArgHandle(1)});
    }
    {
        CLogFunction trace(&m_logger, 1, HL_WTEXT("CHublane::Lock"), nullptr, {ArgHandle(1)});
    }
    CLogWrapper notLoaded;
    {
        CLogFunction trace(&notLoaded, 1, HL_WTEXT("CHublane::Lock"), &result, {ArgHandle(1)});
    }
    // Counts calls rather than lines, since a call that throws inside the library is counted
    // without leaving a line.
    EXPECT_EQ(Capture().LogCalls(), 0u);
}

TEST_F(CallRecordTest, AFailedWriteFallsBackToTheShortLine)
{
    std::uint32_t word = 0;
    {
        HL_RESULT result = HL_OK;
        // Arms one failure only: the full entry line is lost and the short one that follows gets
        // through.
        Capture().ThrowNext();
        CLogFunction trace(&m_logger, 9, HL_WTEXT("CHublane::Send"), &result, {ArgOutNum(&word)});
        // Armed again after the entry line is out, so that the next write, the full exit line, is
        // the one that fails.
        Capture().ThrowNext();
        result = HL_ERR_FAILED;
    }
    // Two full lines that threw and two short ones make four calls, of which two left a text. The
    // short form ends at the name, without the items or their comma, but still carries the handle
    // and the final result.
    EXPECT_EQ(Capture().LogCalls(), 4u);
    EXPECT_EQ(Texts(), (std::vector<WString>{Wide("->,9,,CHublane::Send"), Wide("<-,9,80000001,CHublane::Send")}));
}

TEST_F(CallRecordTest, RecordsOnManyThreadsArriveWhole)
{
    constexpr int kThreads = 8;
    constexpr int kRecords = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The logger is shared, but each record has a result of its own.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRecords; ++i) {
                HL_RESULT result = HL_OK;
                CLogFunction trace(&m_logger, static_cast<std::uint64_t>(t), HL_WTEXT("CHublane::Lock"), &result,
                                   {ArgNum(static_cast<std::uint32_t>(i))});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::vector<WString> lines = Texts();
    // Each record gives an entry and an exit line, so 2 * 8 * 100 = 1600 are due. Their order
    // across threads is left open.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kRecords));
    for (const WString& line : lines) {
        const auto fields = ReadCsvRecord(line);
        ASSERT_TRUE(fields.has_value());
        // Mark, handle, result, name and one item. Two lines run together or a line cut short
        // would usually change this count.
        ASSERT_EQ(fields->size(), 5u);
    }
}

// The event of the record's own example: code 0x40000003, parameter words
// 3 and 0x20, data bytes 41 0d ff, callback at 0x7ff612345670, user data
// 0x2a, module handle 0x7ffa0000.
struct EventArgs {
    // The module, callback and user data addresses are made up, so the writer may show their
    // values but must not call or read through them.
    ModuleHandle module = const_cast<void*>(AddressOf(0x7FFA0000));
    HL_EVENT_CALLBACK callback = reinterpret_cast<HL_EVENT_CALLBACK>(std::uintptr_t{0x7FF612345670});
    std::uint32_t code = 0x40000003;
    std::uint32_t paramCount = 2;
    // This and data stay null until Example points them at the fixture's arrays.
    const std::uint32_t* params = nullptr;
    std::uint32_t dataLength = 3;
    const void* data = nullptr;
    void* userData = const_cast<void*>(AddressOf(0x2A));
    bool dataAsHex = true;
};

class EventRecordTest : public TracedTest {
protected:
    WString Record(EventArgs args)
    {
        // Clearing first means that the capture holds just this call's output, which callers may
        // still inspect after the return.
        Capture().Clear();
        m_logger.EventLog(args.module, args.callback, args.code, args.paramCount, args.params, args.dataLength,
                          args.data, args.userData, args.dataAsHex);
        const std::vector<WString> lines = Texts();
        // A marker text makes the caller's comparison fail readably when no line or several
        // arrived, where an index could run past the end.
        return lines.size() == 1 ? lines[0] : Wide("(no single line)");
    }

    // Members rather than locals of Example, because the returned arguments point into them and
    // the expected data address is taken from the same array.
    const std::uint32_t m_params[2] = {3, 0x20};
    const unsigned char m_data[3] = {0x41, 0x0D, 0xFF};
    EventArgs Example() const
    {
        EventArgs args;
        args.params = m_params;
        args.data = m_data;
        return args;
    }
};

TEST_F(EventRecordTest, WritesTheTenFields)
{
    // The column after the module handle is empty but counts, so in the indexes used below 3 is
    // the callback, 6 the parameter words and 8 the data.
    const WString example = Wide("Event,7ffa0000,,7ff612345670,40000003,2,3:20,3,41 0d ff,2a");
    EXPECT_EQ(Record(Example()), example);
    EXPECT_EQ(Capture().Lines()[0].category, Wide("PORT"));

    // Each case changes the example and names the fields that change.
    struct Case {
        const char* name;
        void (*change)(EventArgs&);
        std::vector<std::pair<std::size_t, WString>> fields;  // (index from 0, text)
    };
    const WString dataAddress = HexOf(m_data);
    // Null does not look the same everywhere: a null pointer shows as "NULL", but a null module
    // handle as "0". A count of zero empties its column even though the pointer is still valid.
    const Case cases[] = {
        {"data event shows the data's address",
         [](EventArgs& a) {
             a.code = 0x10000000;
             a.dataAsHex = false;
         },
         {{4, Wide("10000000")}, {8, dataAddress}}},
        {"null parameter words", [](EventArgs& a) { a.params = nullptr; }, {{6, Wide("NULL")}}},
        {"no parameter words", [](EventArgs& a) { a.paramCount = 0; }, {{5, Wide("0")}, {6, WString()}}},
        {"null data as hex", [](EventArgs& a) { a.data = nullptr; }, {{8, Wide("NULL")}}},
        {"null data as address",
         [](EventArgs& a) {
             a.data = nullptr;
             a.dataAsHex = false;
         },
         {{8, Wide("NULL")}}},
        {"no data", [](EventArgs& a) { a.dataLength = 0; }, {{7, Wide("0")}, {8, WString()}}},
        {"null user data", [](EventArgs& a) { a.userData = nullptr; }, {{9, Wide("NULL")}}},
        {"null callback", [](EventArgs& a) { a.callback = nullptr; }, {{3, Wide("NULL")}}},
        {"null module handle", [](EventArgs& a) { a.module = nullptr; }, {{1, Wide("0")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventArgs args = Example();
        c.change(args);
        // Starting from the example's fields means that the columns a case does not name must stay
        // as they were, so a change that spills into another column fails too.
        std::vector<WString> fields = *ReadCsvRecord(example);
        for (const auto& [index, text] : c.fields) {
            fields[index] = text;
        }
        const WString line = Record(args);
        EXPECT_EQ(line, Join(fields));
        // None of these values needs quoting, so ten fields mean exactly nine commas in the raw
        // line.
        EXPECT_EQ(std::count(line.begin(), line.end(), static_cast<HL_WCHAR>(',')), 9);
        ExpectFields(line, fields);
    }
}

TEST_F(EventRecordTest, NothingLeavesTheWriter)
{
    Capture().ThrowNext();
    EventArgs args = Example();
    m_logger.EventLog(args.module, args.callback, args.code, args.paramCount, args.params, args.dataLength,
                      args.data, args.userData, args.dataAsHex);
    // One call and no text: unlike a call record, an event record has no short line to fall back
    // on when the write throws.
    EXPECT_EQ(Capture().LogCalls(), 1u);
    EXPECT_TRUE(Texts().empty());

    CLogWrapper notLoaded;
    notLoaded.EventLog(args.module, args.callback, args.code, args.paramCount, args.params, args.dataLength,
                       args.data, args.userData, args.dataAsHex);
    // Still the one call from above, so a binding that was never loaded did not reach the library.
    EXPECT_EQ(Capture().LogCalls(), 1u);
}

}  // namespace
}  // namespace hublane::test
