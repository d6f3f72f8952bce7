// The call gate with threads: shared calls run side by side, the exclusive
// section waits for calls in flight and keeps new ones out, and a thread
// already inside the gate is refused the exclusive section instead of
// waiting for itself.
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

TEST(CallGate, SharedEntryDuringExclusiveSectionWaitsThenProceeds)
{
    CCallGate gate;
    Event exclusiveHeld, sharedStarted, sharedEntered, release;
    std::atomic<bool> exclusiveDone{false};
    bool sawExclusiveDone = false;

    std::thread exclusive([&] {
        CExclusiveEnter guard(&gate);
        ASSERT_TRUE(guard.Entered());
        exclusiveHeld.Set();
        ASSERT_TRUE(release.Wait());
        exclusiveDone = true;
    });
    ASSERT_TRUE(exclusiveHeld.Wait());
    std::thread shared([&] {
        sharedStarted.Set();
        CSharedEnter guard(&gate);
        sawExclusiveDone = exclusiveDone.load();
        sharedEntered.Set();
    });
    ASSERT_TRUE(sharedStarted.Wait());
    EXPECT_FALSE(sharedEntered.Wait(kMustNotHappen));
    EXPECT_EQ(AtomicRead(&gate.m_activeCalls), 0);
    release.Set();
    EXPECT_TRUE(sharedEntered.Wait());
    exclusive.join();
    shared.join();
    EXPECT_TRUE(sawExclusiveDone);
    EXPECT_EQ(AtomicRead(&gate.m_activeCalls), 0);
}

TEST(CallGate, ExclusiveSectionWaitsForCallInFlight)
{
    CCallGate gate;
    Event sharedInside, exclusiveStarted, exclusiveEntered, leave;
    std::atomic<bool> sharedLeft{false};
    bool sawSharedLeft = false;

    std::thread shared([&] {
        {
            CSharedEnter guard(&gate);
            sharedInside.Set();
            ASSERT_TRUE(leave.Wait());
            sharedLeft = true;
        }
    });
    ASSERT_TRUE(sharedInside.Wait());
    std::thread exclusive([&] {
        exclusiveStarted.Set();
        CExclusiveEnter guard(&gate);
        sawSharedLeft = sharedLeft.load();
        exclusiveEntered.Set();
    });
    ASSERT_TRUE(exclusiveStarted.Wait());
    EXPECT_FALSE(exclusiveEntered.Wait(kMustNotHappen));
    EXPECT_EQ(AtomicRead(&gate.m_activeCalls), 1);
    leave.Set();
    EXPECT_TRUE(exclusiveEntered.Wait());
    shared.join();
    exclusive.join();
    EXPECT_TRUE(sawSharedLeft);
    EXPECT_EQ(AtomicRead(&gate.m_activeCalls), 0);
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
            CSharedEnter guard(&gate);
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
    EXPECT_EQ(AtomicRead(&gate.m_activeCalls), 0);
}

TEST(CallGate, ExclusiveHolderPassesItsOwnNestedSharedCalls)
{
    CCallGate gate;
    CExclusiveEnter exclusive(&gate);
    ASSERT_TRUE(exclusive.Entered());
    {
        CSharedEnter nested(&gate);
        EXPECT_EQ(AtomicRead(&gate.m_activeCalls), 1);
        CSharedEnter deeper(&gate);
        EXPECT_EQ(AtomicRead(&gate.m_activeCalls), 2);
    }
    EXPECT_EQ(AtomicRead(&gate.m_activeCalls), 0);
}

TEST(CallGate, ExclusiveEntryFromInsideTheGateIsRefusedAtOnce)
{
    CCallGate gate;
    {
        CSharedEnter shared(&gate);
        CExclusiveEnter fromShared(&gate);
        EXPECT_FALSE(fromShared.Entered());
    }
    {
        CExclusiveEnter outer(&gate);
        ASSERT_TRUE(outer.Entered());
        CExclusiveEnter nested(&gate);
        EXPECT_FALSE(nested.Entered());
        CSharedEnter shared(&gate);
        CExclusiveEnter fromNestedShared(&gate);
        EXPECT_FALSE(fromNestedShared.Entered());
    }
    // Refusals leave nothing held: another thread gets the section.
    std::thread other([&] {
        CExclusiveEnter guard(&gate);
        EXPECT_TRUE(guard.Entered());
    });
    other.join();
    CExclusiveEnter again(&gate);
    EXPECT_TRUE(again.Entered());
    EXPECT_EQ(AtomicRead(&gate.m_activeCalls), 0);
}

}  // namespace
}  // namespace hublane
