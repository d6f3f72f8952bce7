// Call tracing through the exports, with the capture trace-log library
// staged beside the library under test as "Tracewell".
#include "fixtures/capture_tracelog/capture_log.h"
#include "support/hublane_api.h"

#include <gtest/gtest.h>

namespace hublane::test {
namespace {

WString W(const char* text) { return WString(text, text + std::char_traits<char>::length(text)); }

std::vector<WString> Ws(std::initializer_list<const char*> texts)
{
    std::vector<WString> out;
    for (const char* t : texts) {
        out.push_back(W(t));
    }
    return out;
}

// The library under test with a trace-log library of the given build.
class Traced : public ::testing::Test {
protected:
    void Stage(const std::string& captureTarget = "capture_tracelog")
    {
        fs_capture = hublane.Add(CaptureLog::Library(captureTarget), LibraryFileName("Tracewell"));
        ASSERT_TRUE(capture.Load(fs_capture));
        ASSERT_TRUE(hublane.Load());
    }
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

    ASSERT_EQ(hublane->Initialize(), HL_OK);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    capture.Clear();
    EXPECT_EQ(hublane->Lock(7), HL_ERR_NOT_INITIALIZED);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(capture.Texts(), Ws({"->,7,,CHublane::Lock,7", "<-,7,80000002,CHublane::Lock,7",
                                   "->,,,CHublane::Terminate", "<-,,0,CHublane::Terminate"}));
    for (const auto& line : lines) {
        EXPECT_EQ(line.category, W("PORT"));
    }
}

TEST_F(Traced, LibraryStaysLoadedAndStartedOnceAcrossCycles)
{
    Stage();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(hublane->Initialize(), HL_OK);
        ASSERT_EQ(hublane->Terminate(), HL_OK);
    }
    EXPECT_EQ(capture.InitializeCalls(), 1u);
    EXPECT_EQ(capture.TerminateCalls(), 0u);
    // Only unloading the library releases the trace-log library.
    hublane.Unload();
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
    EXPECT_EQ(capture.InitializeCalls(), 0u);
    EXPECT_EQ(capture.TerminateCalls(), 1u);
    EXPECT_EQ(capture.LogCalls(), 0u);
}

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
    EXPECT_EQ(capture.Texts(), Ws({"->,9,,CHublane::Lock", "<-,9,8000000e,CHublane::Lock,9"}));
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

}  // namespace
}  // namespace hublane::test
