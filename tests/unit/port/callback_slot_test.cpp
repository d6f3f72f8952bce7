// The callback slot on its own, with a fake owner: callbacks of one slot run
// one at a time, a thread inside the library never waits for another
// thread's callback (its event is left with the holder, who delivers it in
// order), and waits end once the owner stops delivering.
#include "port/callback_slot.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace hublane {
namespace {

using test::Event;

// The owner: its mutex and condition variable guard the slot; Run calls the
// callback as the library does, without the mutex.
class FakeOwner final : public CCallbackSlot::CHost {
public:
    HL_RESULT Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event) override
    {
        return callback(event.code, event.paramCount, event.params, event.dataLength, event.data, userData);
    }

    HL_RESULT Dispatch(std::uint32_t code, bool mayWait)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return slot.Dispatch(lock, changed, *this, mayWait, CEventArgs{code, 0, nullptr, 0, nullptr});
    }
    void Stop()
    {
        std::lock_guard<std::mutex> lock(mutex);
        MarkStopped();
        changed.notify_all();
    }

    CCallbackSlot slot;
    std::mutex mutex;
    std::condition_variable changed;
};

// A callback that records its codes and, for code 1, holds the slot until
// released; code 2 raises a nested event of the same slot on its thread.
struct Script {
    FakeOwner* owner = nullptr;
    Event inside, release;
    std::mutex seenMutex;
    std::vector<std::uint32_t> seen;
};

HL_RESULT Recording(std::uint32_t code, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                    void* user)
{
    auto* script = static_cast<Script*>(user);
    {
        std::lock_guard<std::mutex> lock(script->seenMutex);
        script->seen.push_back(code);
    }
    if (code == 1) {
        script->inside.Set();
        EXPECT_TRUE(script->release.Wait());
    } else if (code == 2) {
        EXPECT_EQ(script->owner->Dispatch(20, false), 20);  // nested: runs at once
    }
    return static_cast<HL_RESULT>(code);
}

class CallbackSlot : public ::testing::Test {
protected:
    CallbackSlot()
    {
        script.owner = &owner;
        std::lock_guard<std::mutex> lock(owner.mutex);
        owner.slot.SetCallback(&Recording, &script);
    }
    // Starts a callback on another thread that holds the slot until released.
    void HoldOnOtherThread()
    {
        holder = std::thread([this] { EXPECT_EQ(owner.Dispatch(1, true), 1); });
        ASSERT_TRUE(script.inside.Wait());
    }
    std::vector<std::uint32_t> Seen()
    {
        std::lock_guard<std::mutex> lock(script.seenMutex);
        return script.seen;
    }

    test::Watchdog watchdog{"callback slot", std::chrono::seconds(20)};
    FakeOwner owner;
    Script script;
    std::thread holder;
};

TEST_F(CallbackSlot, ReturnsTheResultAndRunsANestedEventOfItsThreadAtOnce)
{
    EXPECT_EQ(owner.Dispatch(2, true), 2);
    EXPECT_EQ(Seen(), (std::vector<std::uint32_t>{2, 20}));
}

TEST_F(CallbackSlot, AThreadInsideTheLibraryLeavesItsEventsWithTheHolderInOrder)
{
    HoldOnOtherThread();
    // Would deadlock if it waited: this thread may hold what the callback needs.
    EXPECT_EQ(owner.Dispatch(5, false), HL_OK);
    EXPECT_EQ(owner.Dispatch(6, false), HL_OK);
    EXPECT_EQ(Seen(), (std::vector<std::uint32_t>{1}));
    script.release.Set();
    holder.join();  // the holder delivers them before it lets go
    EXPECT_EQ(Seen(), (std::vector<std::uint32_t>{1, 5, 6}));
}

TEST_F(CallbackSlot, AThreadOutsideWaitsForTheHolderAndAStopEndsTheWait)
{
    HoldOnOtherThread();
    Event waiterDone;
    std::thread waiter([&] {
        EXPECT_EQ(owner.Dispatch(7, true), HL_OK);  // let go by the stop, not run
        waiterDone.Set();
    });
    EXPECT_FALSE(waiterDone.Wait(std::chrono::milliseconds(100)));
    owner.Stop();
    EXPECT_TRUE(waiterDone.Wait());
    waiter.join();
    script.release.Set();
    holder.join();
    EXPECT_EQ(Seen(), (std::vector<std::uint32_t>{1}));
}

// A registration that replaced the callback waits for the old one to
// return (true), or until the owner stops delivering (false).
class WaitIdle : public CallbackSlot, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitIdle, WaitsForTheOldCallbackUnlessTheOwnerStops)
{
    const bool stop = GetParam();
    HoldOnOtherThread();
    bool idle = !stop;
    std::thread registration([&] {
        std::unique_lock<std::mutex> lock(owner.mutex);
        owner.slot.ClearCallback();
        idle = owner.slot.WaitIdle(lock, owner.changed, owner);
    });
    if (stop) {
        owner.Stop();
        registration.join();  // ends with the old callback still running
        script.release.Set();
    } else {
        script.release.Set();
        registration.join();
    }
    holder.join();
    EXPECT_EQ(idle, !stop);
}

INSTANTIATE_TEST_SUITE_P(Ends, WaitIdle, ::testing::Bool());

}  // namespace
}  // namespace hublane
