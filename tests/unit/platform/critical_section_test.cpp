// The platform's lock, per-thread counter and atomics.
#include "platform/platform.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <thread>

namespace hublane {
namespace {

TEST(CriticalSection, OwnerReentersAndOthersWaitUntilFullyLeft)
{
    CCriticalSection section;
    test::Event ownerHolds, otherEntered, ownerLeftOnce;
    std::int32_t depthSeenByOther = -1;
    std::int32_t depth = 0;

    std::thread owner([&] {
        CLockEnter outer(&section);
        {
            CLockEnter inner(&section);  // re-entrant: must not block
            ++depth;
        }
        ++depth;
        // The inner guard is already gone here, so the wait below shows that leaving once out of
        // two entries does not release the section.
        ownerHolds.Set();
        // The other thread cannot get in while the outer guard is held.
        EXPECT_FALSE(otherEntered.Wait(std::chrono::milliseconds(50)));
        // Set under the outer guard. The other thread reads 0 only if it entered after the last
        // leave; had it entered during the wait, it would have read 2.
        depth = 0;
    });
    ASSERT_TRUE(ownerHolds.Wait());
    std::thread other([&] {
        CLockEnter lock(&section);
        depthSeenByOther = depth;
        otherEntered.Set();
    });
    owner.join();
    other.join();
    EXPECT_TRUE(otherEntered.IsSet());
    EXPECT_EQ(depthSeenByOther, 0);
}

TEST(ThreadCounter, EachThreadHasItsOwnValue)
{
    CThreadCounter counter;
    counter.Add(3);
    std::intptr_t seenByOther = -1;
    std::thread other([&] {
        seenByOther = counter.Get();
        // This stays with the thread that made it: the main thread's count is still 3 below, not
        // 10.
        counter.Add(7);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(counter.Get(), 3);
    counter.Add(-3);
    EXPECT_EQ(counter.Get(), 0);
}

}  // namespace
}  // namespace hublane
