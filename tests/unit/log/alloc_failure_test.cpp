// Records written while memory runs out. For every allocation that a
// record makes, in turn, that allocation (and, in the harsher modes, the
// ones after it) fails; each line that arrives must then be the correct
// line or one of the fallbacks that the failure allows, nothing may be left
// allocated, and the traced call's result must stay as it was.
//
// The capture library keeps its lines in malloc'd memory (see there), so
// the failures and the block count cover only the code under test.
#include "log/log_function.h"
#include "support/alloc_seam.h"
#include "support/csv_reader.h"
#include "unit/log/log_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace hublane::test {
namespace {

// One field of an expected record: its text, and the texts that a failure
// inside its formatter may put in its place.
struct Field {
    WString text;
    std::vector<WString> failures;
};

WString Name(const char* formatter) { return Wide(std::string("CLogWrapper::") + formatter); }

Field Str(const WString& text) { return {text, {Name("MakeStr")}}; }
Field Num(const char* text) { return {Wide(text), {Name("MakeNum")}}; }
Field Num64(const WString& text) { return {text, {Name("MakeNum64")}}; }
// MakeBin hands on MakeNum64's text, so either name may stand.
Field Bin(const WString& text) { return {text, {Name("MakeBin"), Name("MakeNum64")}}; }

// An argument item: its formatter's failure, or "Error" when even that
// text could not be made.
Field Item(Field field)
{
    field.failures.push_back(Wide("Error"));
    return field;
}

// A number list: the whole list may fail, or each element on its own.
Field NumList(const std::vector<const char*>& elements)
{
    Field field{WString(), {Name("MakeNumList")}};
    std::vector<WString> texts = {WString()};
    for (std::size_t i = 0; i < elements.size(); ++i) {
        std::vector<WString> longer;
        for (const WString& head : texts) {
            const WString sep = i == 0 ? WString() : Wide(":");
            longer.push_back(head + sep + Wide(elements[i]));
            longer.push_back(head + sep + Name("MakeNum"));
        }
        texts = longer;
    }
    field.text = texts.front();
    field.failures.insert(field.failures.end(), texts.begin() + 1, texts.end());
    return field;
}

bool FieldsMatch(const std::vector<WString>& got, const std::vector<Field>& want, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (got[i] != want[i].text &&
            std::find(want[i].failures.begin(), want[i].failures.end(), got[i]) == want[i].failures.end()) {
            return false;
        }
    }
    return true;
}

// The line is the record's failure text, or reads back as the expected
// fields with failure texts allowed in their places; with leading set, the
// record may also have lost all its argument fields.
bool Acceptable(const WString& line, const std::vector<Field>& want, const WString& recordFailure,
                std::size_t leading)
{
    if (line == recordFailure) {
        return true;
    }
    const auto got = ReadCsvRecord(line);
    if (!got) {
        return false;
    }
    if (got->size() == want.size() && FieldsMatch(*got, want, want.size())) {
        return true;
    }
    return got->size() == leading && FieldsMatch(*got, want, leading);
}

std::vector<WString> FieldTexts(const std::vector<Field>& fields)
{
    std::vector<WString> texts;
    for (const Field& field : fields) {
        texts.push_back(field.text);
    }
    return texts;
}

const struct {
    const char* name;
    unsigned count;
} kModes[] = {{"one failure", 1}, {"two failures", 2}, {"every allocation after", kFailForever}};

// Runs write with the n-th allocation failing, for n = 1, 2, ... until a
// run sees no failure; check judges the lines of each run.
template <class Write, class Check>
void ForEveryAllocation(CaptureLog& capture, Write write, Check check)
{
    for (const auto& mode : kModes) {
        for (unsigned n = 1;; ++n) {
            SCOPED_TRACE(::testing::Message() << mode.name << ", from allocation " << n);
            capture.Clear();
            const long liveBefore = LiveArmedBlocks();
            ArmAllocationFailure(n, mode.count);
            write();
            const bool injected = DisarmAllocationFailure();
            EXPECT_EQ(LiveArmedBlocks(), liveBefore);
            check(capture.Texts(), injected);
            if (!injected || ::testing::Test::HasFailure()) {
                break;
            }
            ASSERT_LT(n, 1000u);
        }
    }
}

using AllocationFailureTest = TracedTest;

TEST_F(AllocationFailureTest, CallRecordsWriteTheLineOrAFallback)
{
    const unsigned char buffer[4] = {};
    const std::uint64_t quad = 0x00000001'0000000Aull;
    const std::uint32_t word = 0x10;
    // Long enough that the line leaves the stack for the heap: an ordinary
    // line needs no memory and has nothing to fail.
    WString text;
    for (int i = 0; i < 60; ++i) {
        text += Wide("a,\"b\"\r\n");
    }
    const WString name = Wide("CHublane::ExtendFunction");
    const WString failure = Wide("CLogFunction::Output");

    const std::vector<Field> leadingEntry = {Str(Wide("->")), Num64(Wide("7")), Str(WString()), Str(name)};
    const std::vector<Field> leadingExit = {Str(Wide("<-")), Num64(Wide("7")), Num("0"), Str(name)};
    const std::vector<Field> items = {Item(Num64(Wide("7"))), Item(Num("1")),
                                      Item(Str(Wide("\"") + text + Wide("\""))), Item(Bin(HexOf(buffer)))};
    std::vector<Field> entry = leadingEntry;
    entry.insert(entry.end(), items.begin(), items.end());
    entry.push_back(Item(Bin(HexOf(&quad))));
    entry.push_back(Item(Bin(HexOf(&word))));
    std::vector<Field> exit = leadingExit;
    exit.insert(exit.end(), items.begin(), items.end());
    exit.push_back(Item(Num64(Wide("10000000a"))));
    exit.push_back(Item(Num("10")));

    HL_RESULT result = HL_OK;
    ForEveryAllocation(
        Capture(),
        [&] {
            CLogFunction trace(&m_logger, 7, name.c_str(), &result,
                               {ArgHandle(7),
                                ArgNum(1),
                                {kItemText, reinterpret_cast<std::uintptr_t>(text.c_str())},
                                ArgAddress(buffer),
                                {kItemOutNum64, reinterpret_cast<std::uintptr_t>(&quad)},
                                ArgOutNum(&word),
                                {kItemEnd, 0}});
        },
        [&](const std::vector<WString>& lines, bool injected) {
            EXPECT_EQ(result, HL_OK);
            ASSERT_EQ(lines.size(), 2u);
            if (!injected) {
                EXPECT_EQ(ReadCsvRecord(lines[0]), FieldTexts(entry));
                EXPECT_EQ(ReadCsvRecord(lines[1]), FieldTexts(exit));
                return;
            }
            EXPECT_TRUE(Acceptable(lines[0], entry, failure, leadingEntry.size()))
                << ::testing::PrintToString(lines[0]);
            EXPECT_TRUE(Acceptable(lines[1], exit, failure, leadingExit.size()))
                << ::testing::PrintToString(lines[1]);
        });
}

TEST_F(AllocationFailureTest, EventRecordsWriteTheLineOrAFallback)
{
    const std::uint32_t params[] = {3, 0x20};
    const unsigned char data[] = {0x41, 0x0D, 0xFF};
    const auto callback = reinterpret_cast<HL_EVENT_CALLBACK>(std::uintptr_t{0x7FF612345670});
    const std::vector<Field> fields = {Str(Wide("Event")),
                                       Num64(Wide("7ffa0000")),
                                       Str(WString()),
                                       Bin(Wide("7ff612345670")),
                                       Num("40000003"),
                                       Num("2"),
                                       NumList({"3", "20"}),
                                       Num("3"),
                                       {Wide("41 0d ff"), {Name("MakeBinHex")}},
                                       Bin(Wide("2a"))};
    const WString failure = Wide("CLogWrapper::EventLog");

    ForEveryAllocation(
        Capture(),
        [&] {
            m_logger.EventLog(const_cast<void*>(AddressOf(0x7FFA0000)), callback, 0x40000003, 2, params, 3, data,
                              const_cast<void*>(AddressOf(0x2A)), true);
        },
        [&](const std::vector<WString>& lines, bool injected) {
            ASSERT_EQ(lines.size(), 1u);
            if (!injected) {
                EXPECT_EQ(lines[0], Wide("Event,7ffa0000,,7ff612345670,40000003,2,3:20,3,41 0d ff,2a"));
                return;
            }
            EXPECT_TRUE(Acceptable(lines[0], fields, failure, fields.size()))
                << ::testing::PrintToString(lines[0]);
        });
}

}  // namespace
}  // namespace hublane::test
