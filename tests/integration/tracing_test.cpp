// Call tracing through the exports, with the capture trace-log library
// staged beside the library under test as "Tracewell".
#include "fixtures/capture_tracelog/capture_log.h"
#include "support/hublane_api.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace hublane::test {
namespace {

// Keeps the order of the texts, so the result compares as a whole with capture.Texts(): a missing,
// extra or swapped line fails the test as much as a wrong one.
std::vector<WString> Ws(std::initializer_list<const char*> texts)
{
    std::vector<WString> out;
    for (const char* t : texts) {
        out.push_back(Wide(t));
    }
    return out;
}

// The library under test with a trace-log library of the given build.
class Traced : public ::testing::Test {
protected:
    // Each test calls this first, as neither library is loaded before it, and the argument picks
    // the build of the trace-log library. The order matters: the file is staged, capture opens
    // that staged copy and not the built one, so that it counts the calls the library under test
    // makes, and then the library under test is loaded.
    void Stage(const std::string& captureTarget = "capture_tracelog")
    {
        fs_capture = hublane.Add(CaptureLog::Library(captureTarget), LibraryFileName("Tracewell"));
        ASSERT_TRUE(capture.Load(fs_capture));
        ASSERT_TRUE(hublane.Load());
    }
    // Declared first and so destroyed last: capture, which has loaded a file staged through this
    // object, goes before it.
    StagedHublane hublane{"traced"};
    std::filesystem::path fs_capture;
    CaptureLog capture;
};

TEST_F(Traced, CallOutsideInitialisationWritesBothLinesOnceTheLibraryIsLoaded)
{
    Stage();
    // Before the first HL_Initialize nothing is loaded, so nothing is written.
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    EXPECT_EQ(hublane->Lock(7), HL_ERR_NOT_INITIALIZED);
    EXPECT_EQ(capture.Count(), 0u);

    // One full cycle loads the trace-log library and leaves it loaded. Clear then drops the lines
    // of the cycle itself, so the four lines below belong to the two calls that follow it.
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    capture.Clear();
    EXPECT_EQ(hublane->Lock(7), HL_ERR_NOT_INITIALIZED);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    // The columns are direction, handle, result, method and then the arguments. The result is
    // empty on entry and in hex on exit: 80000002 is HL_ERR_NOT_INITIALIZED here. Terminate has
    // neither handle nor arguments, so its lines end at the name.
    EXPECT_EQ(capture.Texts(), Ws({"->,7,,CHublane::Lock,7", "<-,7,80000002,CHublane::Lock,7",
                                   "->,,,CHublane::Terminate", "<-,,0,CHublane::Terminate"}));
    for (const auto& line : lines) {
        EXPECT_EQ(line.category, Wide("PORT"));
    }
}

// Starts with one empty field and opens another at each comma, so empty columns keep their place:
// "->,,,CHublane::Terminate" gives four fields, the second and third empty. An empty line gives
// one empty field.
std::vector<WString> SplitFields(const WString& line)
{
    std::vector<WString> fields(1);
    for (HL_WCHAR c : line) {
        if (c == static_cast<HL_WCHAR>(',')) {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// The open records and the handle slot are traced as 64-bit values (item
// type 3): a null address shows "0", where a buffer address shows "NULL".
TEST_F(Traced, RecordAddressesShowAsValuesAndNullAsZero)
{
    Stage();
    // After this cycle the calls are traced but refused, so each row gives the same result
    // whatever its pointers are.
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    // Static, so that the lambdas in the table can name these objects without capturing them.
    static HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
    static HL_HANDLE slot = 0;
    // Lower-case hex with neither prefix nor leading zeros; a null address comes out as "0".
    const auto value = [](const void* address) {
        char text[32];
        std::snprintf(text, sizeof text, "%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
        return std::string(text);
    };
    struct Row {
        const char* name;
        // The text expected after the method name, with the commas between the arguments.
        std::string items;
        std::function<HL_RESULT(const HublaneApi&)> call;
    };
    const Row rows[] = {
        {"CHublane::Open", "0,0", [](const HublaneApi& a) { return a.Open(nullptr, nullptr); }},
        {"CHublane::Open", value(&param) + ",0", [](const HublaneApi& a) { return a.Open(&param, nullptr); }},
        {"CHublane::Open", value(&param) + "," + value(&slot),
         [](const HublaneApi& a) { return a.Open(&param, &slot); }},
        {"CHublane::PortOpen", "7,0", [](const HublaneApi& a) { return a.PortOpen(7, nullptr); }},
        {"CHublane::PortOpen", "7," + value(&param), [](const HublaneApi& a) { return a.PortOpen(7, &param); }},
        {"CHublane::IsPortAlive", "0", [](const HublaneApi& a) { return a.IsPortAlive(nullptr); }},
        {"CHublane::IsPortAlive", value(&param), [](const HublaneApi& a) { return a.IsPortAlive(&param); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.items);
        capture.Clear();
        EXPECT_EQ(row.call(hublane.Api()), HL_ERR_NOT_INITIALIZED);
        const auto texts = capture.Texts();
        ASSERT_EQ(texts.size(), 2u);
        for (const WString& text : texts) {
            // Entry and exit lines differ in direction and result but share this ending, so one
            // tail serves both. Its leading comma makes the name fill its column from the start.
            const WString tail = Wide((std::string(",") + row.name + "," + row.items).c_str());
            // Without this check a line shorter than the tail would make the unsigned subtraction
            // below wrap round, and substr would throw.
            ASSERT_GE(text.size(), tail.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        }
    }
}

TEST_F(Traced, EveryMethodNamesItselfAndItsHandleColumn)
{
    Stage();
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    static HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
    static HL_HANDLE slot = 0;
    static std::uint32_t word = 0;
    static std::uint64_t value = 0;
    static std::uint8_t buffer[1] = {};
    // The plus turns the lambda into a plain function pointer, the form in which a callback is
    // passed.
    static auto callback = +[](std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                               void*) -> HL_RESULT { return HL_OK; };
    struct Row {
        const char* name;
        const char* handleColumn;
        // The number of fields after the name, one for each argument of the call.
        std::size_t items;
        std::function<HL_RESULT(const HublaneApi&)> call;
    };
    // The handle column is not simply the first argument: the callback rows pass the event class
    // first and still expect 7. Open and IsPortAlive take no handle, yet expect 1 and 0 there; for
    // Terminate the column is empty.
    const Row rows[] = {
        {"CHublane::Open", "1", 2, [](const HublaneApi& a) { return a.Open(&param, &slot); }},
        {"CHublane::Close", "7", 1, [](const HublaneApi& a) { return a.Close(7); }},
        {"CHublane::PortOpen", "7", 2, [](const HublaneApi& a) { return a.PortOpen(7, &param); }},
        {"CHublane::PortClose", "7", 1, [](const HublaneApi& a) { return a.PortClose(7); }},
        {"CHublane::Lock", "7", 1, [](const HublaneApi& a) { return a.Lock(7); }},
        {"CHublane::Unlock", "7", 1, [](const HublaneApi& a) { return a.Unlock(7); }},
        {"CHublane::Send", "7", 6, [](const HublaneApi& a) { return a.Send(7, 1, 0, buffer, 0x10, &word); }},
        {"CHublane::CancelOperation", "7", 1, [](const HublaneApi& a) { return a.CancelOperation(7); }},
        {"CHublane::ResetDevice", "7", 1, [](const HublaneApi& a) { return a.ResetDevice(7); }},
        {"CHublane::ExtendFunction", "7", 8,
         [](const HublaneApi& a) { return a.ExtendFunction(7, 0, 0, buffer, 1, nullptr, 0, nullptr); }},
        {"CHublane::RegisterCallback", "7", 4,
         [](const HublaneApi& a) { return a.RegisterCallback(0, 7, callback, nullptr); }},
        {"CHublane::UnRegisterCallback", "7", 2, [](const HublaneApi& a) { return a.UnRegisterCallback(2, 7); }},
        {"CHublane::GetProperty", "7", 4, [](const HublaneApi& a) { return a.GetProperty(7, 0, 6, &value); }},
        {"CHublane::SetProperty", "7", 4, [](const HublaneApi& a) { return a.SetProperty(7, 0, 6, 1); }},
        {"CHublane::GetCapability", "7", 4, [](const HublaneApi& a) { return a.GetCapability(7, 0, 0, &value); }},
        {"CHublane::IsPortAlive", "0", 1, [](const HublaneApi& a) { return a.IsPortAlive(&param); }},
        {"CHublane::Terminate", "", 0, [](const HublaneApi& a) { return a.Terminate(); }},
    };
    for (const auto& row : rows) {
        capture.Clear();
        // Terminate succeeds even when nothing is initialised, while the other calls in the table
        // are refused.
        HL_RESULT expected = std::string(row.name) == "CHublane::Terminate" ? HL_OK : HL_ERR_NOT_INITIALIZED;
        EXPECT_EQ(row.call(hublane.Api()), expected) << row.name;
        auto texts = capture.Texts();
        ASSERT_EQ(texts.size(), 2u) << row.name;
        auto entry = SplitFields(texts[0]);
        auto exit = SplitFields(texts[1]);
        // Four fixed columns and then the arguments, so Send with its six gives ten fields. These
        // are ASSERTs because the indexing below needs the four columns to exist.
        ASSERT_EQ(entry.size(), 4 + row.items) << row.name;
        ASSERT_EQ(exit.size(), 4 + row.items) << row.name;
        EXPECT_EQ(entry[0], Wide("->"));
        EXPECT_EQ(exit[0], Wide("<-"));
        for (const auto* line : {&entry, &exit}) {
            EXPECT_EQ((*line)[1], Wide(row.handleColumn)) << row.name;
            EXPECT_EQ((*line)[3], Wide(row.name));
        }
        // The result is not known on entry, so its column is there but empty; on exit it holds the
        // code in hex without a prefix.
        EXPECT_EQ(entry[2], Wide(""));
        EXPECT_EQ(exit[2], Wide(expected == HL_OK ? "0" : "80000002")) << row.name;
    }
}

TEST_F(Traced, LibraryStaysLoadedAndStartedOnceAcrossCycles)
{
    Stage();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(hublane->Initialize(), HL_OK);
        ASSERT_EQ(hublane->Terminate(), HL_OK);
    }
    // Three cycles but one start: HL_Terminate leaves the trace-log library running, and the next
    // HL_Initialize finds it and does not start it again.
    EXPECT_EQ(capture.InitializeCalls(), 1u);
    EXPECT_EQ(capture.TerminateCalls(), 0u);
    // Only unloading the library releases the trace-log library.
    hublane.Unload();
    // capture can still be asked after the unload because it loaded the trace-log library for
    // itself.
    EXPECT_EQ(capture.TerminateCalls(), 1u);
}

TEST_F(Traced, RefusingLibraryIsReleasedWithoutTerminateAndTriedAgain)
{
    Stage("capture_tracelog_init5");
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    EXPECT_EQ(hublane->Lock(1), HL_ERR_INVALID_HANDLE);  // calls work, untraced
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    // One attempt for each HL_Initialize: a refusal is not remembered. No terminate call follows,
    // since the library never started.
    EXPECT_EQ(capture.InitializeCalls(), 2u);
    EXPECT_EQ(capture.TerminateCalls(), 0u);
    EXPECT_EQ(capture.LogCalls(), 0u);
}

TEST_F(Traced, IncompleteLibraryIsTerminatedUnstartedAndNotUsed)
{
    Stage("capture_tracelog_nologdata");
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    EXPECT_EQ(hublane->Lock(1), HL_ERR_INVALID_HANDLE);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    // The opposite of the refusing build: this one is never started, yet gets one terminate call
    // when it is given up.
    EXPECT_EQ(capture.InitializeCalls(), 0u);
    EXPECT_EQ(capture.TerminateCalls(), 1u);
    EXPECT_EQ(capture.LogCalls(), 0u);
}

// Nothing is staged beside the library here, hence no fixture. The calls must give the same
// results as they do with tracing on.
TEST(TracedWithout, MissingTraceLibraryTurnsTracingOffSilently)
{
    StagedHublane hublane("untraced");
    ASSERT_TRUE(hublane.Load());
    EXPECT_EQ(hublane->Initialize(), HL_OK);
    EXPECT_EQ(hublane->Lock(1), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

TEST_F(Traced, ThrowingTraceLibraryNeverChangesAResult)
{
    Stage();
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    capture.Clear();
    capture.ThrowNext();  // the entry line: its short form is written instead
    EXPECT_EQ(hublane->Lock(9), HL_ERR_INVALID_HANDLE);
    // The short form of the entry line stops at the method name and leaves out the arguments. Only
    // one throw was armed, so the exit line is written in full, with 8000000e for
    // HL_ERR_INVALID_HANDLE.
    EXPECT_EQ(capture.Texts(), Ws({"->,9,,CHublane::Lock", "<-,9,8000000e,CHublane::Lock,9"}));
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

}  // namespace
}  // namespace hublane::test
