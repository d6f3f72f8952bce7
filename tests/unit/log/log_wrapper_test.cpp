// The binding to the trace-log library: loading, refusing, unloading and
// writing single lines.
#include "log/log_wrapper.h"
#include "support/sync.h"
#include "unit/log/log_test_util.h"

#include <gtest/gtest.h>

#include <thread>

namespace hublane::test {
namespace {

// True while some module still maps the given address.
bool Mapped(const void* address) { return ModuleOfAddress(address) != nullptr; }

TEST(LogWrapperTest, LoadsStartsWritesWithTheCategoryAndStopsOnDestruction)
{
    TraceStage stage;
    ASSERT_NE(stage.Self(), nullptr);
    CaptureLog& capture = stage.Capture();
    ASSERT_TRUE(capture.Loaded());
    const void* entry = capture.Entry("TWLog_Log");
    {
        CLogWrapper logger;
        EXPECT_FALSE(logger.IsActive());
        ASSERT_EQ(logger.Initialize(stage.Self(), HL_WTEXT("PORT")), HL_OK);
        EXPECT_TRUE(logger.IsActive());
        EXPECT_EQ(capture.InitializeCalls(), 1u);

        // Loaded already: the first category stays and the library is not
        // started again.
        EXPECT_EQ(logger.Initialize(stage.Self(), HL_WTEXT("OTHER")), HL_OK);
        EXPECT_EQ(logger.Initialize(nullptr, nullptr), HL_OK);
        EXPECT_EQ(capture.InitializeCalls(), 1u);

        logger.Log(HL_WTEXT("one line"));
        logger.Log(nullptr);
        EXPECT_EQ(capture.LogCalls(), 1u);
        EXPECT_EQ(capture.Lines(), (std::vector<CaptureLine>{{Wide("PORT"), Wide("one line")}}));
        EXPECT_EQ(capture.TerminateCalls(), 0u);
    }
    EXPECT_EQ(capture.TerminateCalls(), 1u);
    // The binding released its reference: dropping ours unmaps the library.
    capture.Release();
    EXPECT_FALSE(Mapped(entry));
}

TEST(LogWrapperTest, ANullCategoryLeavesTheCategoryEmpty)
{
    TraceStage stage;
    CLogWrapper logger;
    ASSERT_EQ(logger.Initialize(stage.Self(), nullptr), HL_OK);
    logger.Log(HL_WTEXT("x"));
    EXPECT_EQ(stage.Capture().Lines(), (std::vector<CaptureLine>{{WString(), Wide("x")}}));
}

TEST(LogWrapperTest, AnAbsentLibraryLeavesTracingOff)
{
    TraceStage stage("");
    ASSERT_NE(stage.Self(), nullptr);
    CLogWrapper logger;
    EXPECT_EQ(logger.Initialize(stage.Self(), HL_WTEXT("PORT")), HL_ERR_LOAD_FAILED);
    EXPECT_FALSE(logger.IsActive());
    logger.Log(HL_WTEXT("dropped"));
    logger.Terminate();
}

// The libraries that are loaded and then given up, and how.
TEST(LogWrapperTest, ALibraryThatIsIncompleteOrRefusesIsReleased)
{
    const struct {
        const char* target;
        HL_RESULT result;
        unsigned initializeCalls;
        unsigned terminateCalls;
    } cases[] = {
        // TWLog_Terminate is called although TWLog_Initialize never was.
        {"capture_tracelog_nologdata", HL_ERR_LOAD_FAILED, 0, 1},
        // A refusal is passed on, and TWLog_Terminate is not called.
        {"capture_tracelog_init5", 5, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        TraceStage stage(c.target);
        CaptureLog& capture = stage.Capture();
        ASSERT_TRUE(capture.Loaded());
        const void* entry = capture.Entry("TWLog_Log");
        {
            CLogWrapper logger;
            EXPECT_EQ(logger.Initialize(stage.Self(), HL_WTEXT("PORT")), c.result);
            EXPECT_FALSE(logger.IsActive());
            logger.Log(HL_WTEXT("dropped"));
            logger.Terminate();  // not loaded: nothing
            EXPECT_EQ(capture.LogCalls(), 0u);
            EXPECT_EQ(capture.InitializeCalls(), c.initializeCalls);
            EXPECT_EQ(capture.TerminateCalls(), c.terminateCalls);

            // A failed start is tried again in full.
            EXPECT_EQ(logger.Initialize(stage.Self(), HL_WTEXT("PORT")), c.result);
            EXPECT_EQ(capture.InitializeCalls(), 2 * c.initializeCalls);
            EXPECT_EQ(capture.TerminateCalls(), 2 * c.terminateCalls);
        }
        EXPECT_EQ(capture.TerminateCalls(), 2 * c.terminateCalls);  // destructor: nothing
        capture.Release();
        EXPECT_FALSE(Mapped(entry));
    }
}

// A binding started on the capture library with the category "PORT".
using StartedLogWrapperTest = TracedTest;

TEST_F(StartedLogWrapperTest, TerminateStopsWritingAndKeepsTheCategory)
{
    CaptureLog& capture = Capture();
    CLogWrapper& logger = m_logger;
    logger.Terminate();
    EXPECT_FALSE(logger.IsActive());
    EXPECT_EQ(capture.TerminateCalls(), 1u);
    logger.Log(HL_WTEXT("dropped"));
    logger.Terminate();
    EXPECT_EQ(capture.TerminateCalls(), 1u);
    EXPECT_EQ(capture.LogCalls(), 0u);

    ASSERT_EQ(logger.Initialize(m_stage.Self(), nullptr), HL_OK);
    EXPECT_EQ(capture.InitializeCalls(), 2u);
    logger.Log(HL_WTEXT("again"));
    EXPECT_EQ(capture.Lines(), (std::vector<CaptureLine>{{Wide("PORT"), Wide("again")}}));
}

TEST_F(StartedLogWrapperTest, AnExceptionOutOfTheLibraryIsSwallowed)
{
    CaptureLog& capture = Capture();
    CLogWrapper& logger = m_logger;
    capture.ThrowNext();
    logger.Log(HL_WTEXT("thrown away"));
    logger.Log(HL_WTEXT("kept"));
    EXPECT_EQ(capture.LogCalls(), 2u);
    EXPECT_EQ(capture.Texts(), std::vector<WString>{Wide("kept")});
}

TEST_F(StartedLogWrapperTest, WritersOnOtherThreadsAreNotHeldByABusyLibrary)
{
    CaptureLog& capture = Capture();
    CLogWrapper& logger = m_logger;

    capture.BlockNext(Wide("held"));
    std::thread holder([&] { logger.Log(HL_WTEXT("held")); });
    ASSERT_TRUE(capture.WaitBlocked());
    Event done;
    std::thread other([&] {
        logger.Log(HL_WTEXT("passes"));
        done.Set();
    });
    // The binding takes no lock of its own around the library.
    const bool passed = done.Wait(std::chrono::seconds(10));
    capture.Unblock();
    holder.join();
    other.join();
    EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace hublane::test
