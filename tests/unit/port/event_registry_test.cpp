// The callback registry on its own, with an empty module binding to run the
// callbacks: a registration waits for the old callback running on another
// thread, but not when made from inside a callback; a stop ends that wait
// with HL_ERR_INVALID_HANDLE and no callback starts after it.
#include "port/event_registry.h"
#include "port/io_module.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hublane {
namespace {

using test::Event;

constexpr std::uint32_t kDataEvent = 0x10000001u;
constexpr std::uint32_t kStatusEvent = 0x40000001u;

// What the callbacks do, by their user data.
struct Script {
    CEventRegistry* registry = nullptr;
    CCriticalSection* operationLock = nullptr;
    Event inside, release;  // the holding callback has started; may return
    std::atomic<bool> returned{false};
    std::atomic<int> calls{0};
    HL_RESULT nestedResult = HL_ERR_FAILED;
};

HL_RESULT Holding(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*, void* user)
{
    auto* script = static_cast<Script*>(user);
    ++script->calls;
    script->inside.Set();
    EXPECT_TRUE(script->release.Wait());
    script->returned = true;
    return 0x11u;
}

HL_RESULT Counting(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*, void* user)
{
    ++static_cast<Script*>(user)->calls;
    return 0x22u;
}

// A status callback that replaces the data callback from inside itself.
HL_RESULT Replacing(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*, void* user)
{
    auto* script = static_cast<Script*>(user);
    CThreadContext::CScope context;
    script->nestedResult =
        script->registry->Register(HL_EVENT_CLASS_DATA, &Counting, user, *script->operationLock, *context);
    return HL_OK;
}

class EventRegistry : public ::testing::Test {
protected:
    EventRegistry()
    {
        script.registry = &registry;
        script.operationLock = &operationLock;
    }
    ~EventRegistry() override
    {
        script.release.Set();
        if (holder.joinable()) {
            holder.join();
        }
    }
    HL_RESULT Register(std::uint32_t eventClass, HL_EVENT_CALLBACK callback)
    {
        CThreadContext::CScope context;
        return registry.Register(eventClass, callback, &script, operationLock, *context);
    }
    // From a thread outside the library, as a module's own thread raises it.
    HL_RESULT Raise(std::uint32_t code)
    {
        CThreadContext::CScope context;
        return registry.Dispatch(CEventArgs{code, 0, nullptr, 0, nullptr}, *context);
    }
    // A data callback running on a thread of its own until released.
    void HoldOnOtherThread()
    {
        ASSERT_EQ(Register(HL_EVENT_CLASS_DATA, &Holding), HL_OK);
        holder = std::thread([this] { EXPECT_EQ(Raise(kDataEvent), 0x11u); });
        ASSERT_TRUE(script.inside.Wait());
    }

    test::Watchdog watchdog{"event registry", std::chrono::seconds(20)};
    CIOModule binding{nullptr, nullptr};
    CCriticalSection operationLock;
    CEventRegistry registry{&binding};
    Script script;
    std::thread holder;
};

TEST_F(EventRegistry, DeliversByClassAndRefusesAnEventOfNoClass)
{
    EXPECT_EQ(Raise(kDataEvent), HL_OK);  // nobody listens
    ASSERT_EQ(Register(HL_EVENT_CLASS_STATUS, &Counting), HL_OK);
    EXPECT_EQ(Raise(kStatusEvent), 0x22u);
    EXPECT_EQ(Raise(kDataEvent), HL_OK);
    EXPECT_EQ(Raise(0x00000001u), HL_ERR_FAILED);
    CThreadContext::CScope context;
    ASSERT_EQ(registry.Unregister(HL_EVENT_CLASS_STATUS, operationLock, *context), HL_OK);
    EXPECT_EQ(Raise(kStatusEvent), HL_OK);
    EXPECT_EQ(script.calls.load(), 1);
}

// A top-level registration, or unregistration, returns only once the old
// callback has returned on the other thread.
class Replacement : public EventRegistry, public ::testing::WithParamInterface<bool> {};

TEST_P(Replacement, WaitsForTheOldCallbackOnAnotherThread)
{
    const bool unregister = GetParam();
    HoldOnOtherThread();
    Event done;
    bool oldReturnedFirst = false;
    std::thread registration([&] {
        CThreadContext::CScope context;
        const HL_RESULT result =
            unregister ? registry.Unregister(HL_EVENT_CLASS_DATA, operationLock, *context)
                       : registry.Register(HL_EVENT_CLASS_DATA, &Counting, &script, operationLock, *context);
        EXPECT_EQ(result, HL_OK);
        oldReturnedFirst = script.returned.load();
        done.Set();
    });
    EXPECT_FALSE(done.Wait(std::chrono::milliseconds(100)));
    script.release.Set();
    EXPECT_TRUE(done.Wait());
    registration.join();
    EXPECT_TRUE(oldReturnedFirst);
    EXPECT_EQ(Raise(kDataEvent), unregister ? HL_OK : 0x22u);
}

INSTANTIATE_TEST_SUITE_P(RegisterOrNot, Replacement, ::testing::Bool());

TEST_F(EventRegistry, ARegistrationFromInsideACallbackDoesNotWait)
{
    HoldOnOtherThread();
    ASSERT_EQ(Register(HL_EVENT_CLASS_STATUS, &Replacing), HL_OK);
    // Would deadlock if the nested registration waited: the holding
    // callback returns only after this.
    EXPECT_EQ(Raise(kStatusEvent), HL_OK);
    EXPECT_EQ(script.nestedResult, HL_OK);
    EXPECT_FALSE(script.returned.load());
    script.release.Set();
    holder.join();
    EXPECT_EQ(Raise(kDataEvent), 0x22u);  // the new one from now on
}

TEST_F(EventRegistry, AStopEndsAWaitingRegistrationWithInvalidHandleAndNoCallbackStartsAfterIt)
{
    HoldOnOtherThread();
    HL_RESULT result = HL_OK;
    std::thread registration([&] {
        CThreadContext::CScope context;
        result = registry.Register(HL_EVENT_CLASS_DATA, &Counting, &script, operationLock, *context);
    });
    registry.Stop();
    registration.join();  // with the old callback still running
    EXPECT_EQ(result, HL_ERR_INVALID_HANDLE);
    EXPECT_FALSE(script.returned.load());
    script.release.Set();
    holder.join();
    const int calls = script.calls.load();
    EXPECT_EQ(Raise(kDataEvent), HL_OK);
    ASSERT_EQ(Register(HL_EVENT_CLASS_STATUS, &Counting), HL_OK);
    EXPECT_EQ(Raise(kStatusEvent), HL_OK);
    EXPECT_EQ(script.calls.load(), calls);
}

}  // namespace
}  // namespace hublane
