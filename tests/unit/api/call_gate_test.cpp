// The call gate with threads: shared calls run side by side, the exclusive
// section waits for calls in flight and keeps new ones out, and a thread
// already inside the gate is refused the exclusive section instead of
// waiting for itself. Every call, waiting or refused, stays counted in the
// library until its guard goes.
#include "api/call_gate.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hublane {
namespace {

using namespace std::chrono_literals;
using test::Event;

// How long a step that must not happen is given to happen anyway. Passing
// never depends on it; a broken gate fails within it.
constexpr auto kMustNotHappen = 100ms;

// Each thread's context, as its outermost library frame keeps it.
thread_local CThreadContext t_context;

TEST(CallGate, SharedEntryDuringExclusiveSectionWaitsThenProceeds)
{
    CCallGate gate;
    Event exclusiveHeld, sharedStarted, sharedEntered, release;
    std::atomic<bool> exclusiveDone{false};
    bool sawExclusiveDone = false;

    std::thread exclusive([&] {
        CExclusiveEnter guard(&gate, t_context);
        ASSERT_TRUE(guard.Entered());
        exclusiveHeld.Set();
        ASSERT_TRUE(release.Wait());
        exclusiveDone = true;
    });
    ASSERT_TRUE(exclusiveHeld.Wait());
    std::thread shared([&] {
        sharedStarted.Set();
        CSharedEnter guard(&gate, t_context);
        sawExclusiveDone = exclusiveDone.load();
        sharedEntered.Set();
    });
    ASSERT_TRUE(sharedStarted.Wait());
    EXPECT_FALSE(sharedEntered.Wait(kMustNotHappen));
    EXPECT_EQ(gate.ActiveCalls(), 0);
    EXPECT_EQ(gate.CallsInLibrary(), 1);  // the waiting entry: unloading waits for it
    release.Set();
    EXPECT_TRUE(sharedEntered.Wait());
    exclusive.join();
    shared.join();
    EXPECT_TRUE(sawExclusiveDone);
    EXPECT_EQ(gate.ActiveCalls(), 0);
    EXPECT_EQ(gate.CallsInLibrary(), 0);
}

TEST(CallGate, ExclusiveSectionWaitsForCallInFlight)
{
    CCallGate gate;
    Event sharedInside, exclusiveStarted, exclusiveEntered, leave;
    std::atomic<bool> sharedLeft{false};
    bool sawSharedLeft = false;

    std::thread shared([&] {
        {
            CSharedEnter guard(&gate, t_context);
            sharedInside.Set();
            ASSERT_TRUE(leave.Wait());
            sharedLeft = true;
        }
    });
    ASSERT_TRUE(sharedInside.Wait());
    std::thread exclusive([&] {
        exclusiveStarted.Set();
        CExclusiveEnter guard(&gate, t_context);
        sawSharedLeft = sharedLeft.load();
        exclusiveEntered.Set();
    });
    ASSERT_TRUE(exclusiveStarted.Wait());
    EXPECT_FALSE(exclusiveEntered.Wait(kMustNotHappen));
    EXPECT_EQ(gate.ActiveCalls(), 1);
    leave.Set();
    EXPECT_TRUE(exclusiveEntered.Wait());
    shared.join();
    exclusive.join();
    EXPECT_TRUE(sawSharedLeft);
    EXPECT_EQ(gate.ActiveCalls(), 0);
}

TEST(CallGate, SharedCallsRunSideBySide)
{
    CCallGate gate;
    constexpr int kThreads = 4;
    Event allInside;
    std::atomic<int> inside{0};
    std::thread threads[kThreads];
    for (auto& t : threads) {
        t = std::thread([&] {
            CSharedEnter guard(&gate, t_context);
            if (++inside == kThreads) {
                allInside.Set();
            }
            // Each waits until all are inside at once: only possible if
            // shared sections do not exclude each other.
            EXPECT_TRUE(allInside.Wait());
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(gate.ActiveCalls(), 0);
}

TEST(CallGate, ExclusiveHolderPassesItsOwnNestedSharedCalls)
{
    CCallGate gate;
    CExclusiveEnter exclusive(&gate, t_context);
    ASSERT_TRUE(exclusive.Entered());
    {
        CSharedEnter nested(&gate, t_context);
        EXPECT_EQ(gate.ActiveCalls(), 1);
        CSharedEnter deeper(&gate, t_context);
        EXPECT_EQ(gate.ActiveCalls(), 2);
    }
    EXPECT_EQ(gate.ActiveCalls(), 0);
}

TEST(CallGate, ExclusiveEntryFromInsideTheGateIsRefusedAtOnce)
{
    CCallGate gate;
    {
        CSharedEnter shared(&gate, t_context);
        CExclusiveEnter fromShared(&gate, t_context);
        EXPECT_FALSE(fromShared.Entered());
    }
    {
        CExclusiveEnter outer(&gate, t_context);
        ASSERT_TRUE(outer.Entered());
        CExclusiveEnter nested(&gate, t_context);
        EXPECT_FALSE(nested.Entered());
        CSharedEnter shared(&gate, t_context);
        CExclusiveEnter fromNestedShared(&gate, t_context);
        EXPECT_FALSE(fromNestedShared.Entered());
    }
    // Refusals leave nothing held: another thread gets the section.
    std::thread other([&] {
        CExclusiveEnter guard(&gate, t_context);
        EXPECT_TRUE(guard.Entered());
    });
    other.join();
    CExclusiveEnter again(&gate, t_context);
    EXPECT_TRUE(again.Entered());
    EXPECT_EQ(gate.ActiveCalls(), 0);
}

// A call outside any section (start-up, shut-down, a traced call writing
// its lines) is counted in the library, and the exclusive side does not
// wait for it; a section is counted in both.
TEST(CallGate, CallOutsideASectionIsCountedInTheLibraryOnly)
{
    CCallGate gate;
    Event counted, leave;
    std::thread caller([&] {
        CLibraryCall call(gate, t_context);
        counted.Set();
        EXPECT_TRUE(leave.Wait());
    });
    ASSERT_TRUE(counted.Wait());
    EXPECT_EQ(gate.ActiveCalls(), 0);
    EXPECT_EQ(gate.CallsInLibrary(), 1);
    {
        CExclusiveEnter exclusive(&gate, t_context);  // enters at once
        EXPECT_TRUE(exclusive.Entered());
    }
    {
        CSharedEnter shared(&gate, t_context);
        EXPECT_EQ(gate.ActiveCalls(), 1);
        EXPECT_EQ(gate.CallsInLibrary(), 2);
    }
    leave.Set();
    caller.join();
    EXPECT_EQ(gate.CallsInLibrary(), 0);
}

// Polls until an exclusive holder is inside (it is waiting for the calls in
// flight); bounded.
bool ExclusiveInside(CCallGate& gate)
{
    for (int i = 0; i < 2000; ++i) {
        if (gate.ExclusiveInside()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(CallGate, NestedSharedEntryPassesAnExclusiveHolderThatWaitsForItsOuterCall)
{
    test::Watchdog watchdog("nested shared entry against a waiting exclusive holder", std::chrono::seconds(20));
    CCallGate gate;
    Event outerInside, nestedDone;
    std::thread caller([&] {
        CSharedEnter outer(&gate, t_context);
        outerInside.Set();
        ASSERT_TRUE(ExclusiveInside(gate));
        {
            CSharedEnter nested(&gate, t_context);  // a callback's call inside the outer one
            EXPECT_TRUE(nested.Entered());
        }
        nestedDone.Set();
    });
    ASSERT_TRUE(outerInside.Wait());
    std::thread exclusive([&] {
        CExclusiveEnter guard(&gate, t_context);
        EXPECT_TRUE(guard.Entered());
        EXPECT_TRUE(nestedDone.IsSet());
    });
    caller.join();
    exclusive.join();
    EXPECT_EQ(gate.ActiveCalls(), 0);
}

TEST(CallGate, CallbackOnAModuleThreadIsRefusedWhileAnExclusiveHolderIsInside)
{
    test::Watchdog watchdog("callback entry against an exclusive holder", std::chrono::seconds(20));
    CCallGate gate;
    Event held, release;
    std::thread exclusive([&] {
        CExclusiveEnter guard(&gate, t_context);
        held.Set();
        EXPECT_TRUE(release.Wait());
    });
    ASSERT_TRUE(held.Wait());
    std::thread callback([&] {
        CThreadContext::CCallbackScope inCallback(t_context);  // as the event dispatch does
        CSharedEnter entry(&gate, t_context);
        EXPECT_FALSE(entry.Entered());
        EXPECT_EQ(gate.ActiveCalls(), 0);
        EXPECT_EQ(gate.CallsInLibrary(), 1);  // until the refused call has left
    });
    callback.join();  // returns at once instead of waiting for the holder
    EXPECT_EQ(gate.CallsInLibrary(), 0);
    release.Set();
    exclusive.join();
    std::thread later([&] {
        CThreadContext::CCallbackScope inCallback(t_context);
        CSharedEnter entry(&gate, t_context);
        EXPECT_TRUE(entry.Entered());
    });
    later.join();
}

}  // namespace
}  // namespace hublane
