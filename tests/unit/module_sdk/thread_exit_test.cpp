// An event whose callback ends the raising thread (pthread_exit, which glibc
// carries out by unwinding the thread's stack): the unwinding passes through
// the event source, which forgets the raiser on the way, so that a later
// shutdown does not wait for a thread that is gone.
#include "support/sync.h"

#include <hublane/module_sdk.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>

namespace {

class EndingSink final : public IPortEvent {
public:
    HL_RESULT OnEvent(uint32_t, uint32_t, const uint32_t*, uint32_t, const void*) override
    {
        ++calls;
        pthread_exit(nullptr);
    }
    std::atomic<int> calls{0};
};

TEST(ModuleSdkThreadExit, AThreadEndedInsideAnEventLeavesTheSourceUsable)
{
    hublane::test::Watchdog watchdog("an event source after its raiser was ended", std::chrono::seconds(30));
    EndingSink sink;
    hublane::sdk::CEventSource source(&sink);
    std::atomic<bool> returned{false};
    std::thread raiser([events = source.Share(), &returned] {
        events.RaiseData(0x10000001u, "x", 1);
        returned = true;
    });
    raiser.join();
    EXPECT_EQ(sink.calls.load(), 1);
    EXPECT_FALSE(returned.load()) << "the thread went on after it was ended";
    source.Shutdown();
    EXPECT_TRUE(source.IsShutDown());
}

}  // namespace
