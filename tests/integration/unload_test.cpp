// Unloading the library while a call is still inside it waits until that
// call has left the library, its exit line included.
#include "fixtures/capture_tracelog/capture_log.h"
#include "support/hublane_api.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hublane::test {
namespace {

using namespace std::chrono_literals;

TEST(Unload, WaitsForACallInFlightToLeaveWithItsExitLine)
{
    StagedHublane hublane("unload");
    auto path = hublane.Add(CaptureLog::Library(), LibraryFileName("Tracewell"));
    CaptureLog capture(path);
    ASSERT_TRUE(capture.Loaded());
    ASSERT_TRUE(hublane.Load());
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    capture.Clear();

    // The call's exit line is held inside the trace-log library.
    const WString held = WString(HL_WTEXT("<-,5,"));
    capture.BlockNext(held);
    std::atomic<HL_RESULT> result{0xFFFFFFFFu};
    auto lock = hublane->Lock;
    std::thread caller([&] { result = lock(5); });
    ASSERT_TRUE(capture.WaitBlocked());

    Event unloaded;
    std::thread unloader([&] {
        hublane.Unload();
        unloaded.Set();
    });
    // The unload must not finish, nor stop the trace-log library, while the
    // call is inside. (A broken unload finishes within the wait.)
    EXPECT_FALSE(unloaded.Wait(200ms));
    EXPECT_EQ(capture.TerminateCalls(), 0u);

    capture.Unblock();
    caller.join();
    EXPECT_TRUE(unloaded.Wait());
    unloader.join();
    EXPECT_EQ(result.load(), HL_ERR_NOT_INITIALIZED);
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], WString(HL_WTEXT("<-,5,80000002,CHublane::Lock,5")));
    EXPECT_EQ(capture.TerminateCalls(), 1u);
}

}  // namespace
}  // namespace hublane::test
