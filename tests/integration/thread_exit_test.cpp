// A callback that ends its own thread with pthread_exit, which glibc carries
// out by unwinding the thread's stack through every frame of the library in
// between, on each road an event takes to a callback: straight from a
// module's thread, nested inside a call that the callback made, and handed
// on to the thread that held the callback's turn. The process lives on, and
// the library with it: the callback's turn is free for the next event, the
// connection serves calls and closes, and the library terminates.
#include "support/fake_module_fixture.h"
#include "integration/thread_ender.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace hublane::test {
namespace {

constexpr std::uint32_t kDataEvent = 0x10000001u;
constexpr std::uint32_t kStatusEvent = 0x40000001u;
constexpr std::uint32_t kModuleEvent = 0x80000001u;

std::uint32_t CodeOf(std::uint32_t eventClass)
{
    switch (eventClass) {
    case HL_EVENT_CLASS_DATA: return kDataEvent;
    case HL_EVENT_CLASS_STATUS: return kStatusEvent;
    default: return kModuleEvent;
    }
}

// The user data of ThreadEnderCallback: on each call, body decides whether
// the thread ends.
struct Ending {
    std::function<bool(int call)> body;
    std::atomic<int> calls{0};
    ThreadEnder ender{&Ending::Decide, this};

    static int Decide(void* context, std::uint32_t)
    {
        auto* self = static_cast<Ending*>(context);
        return self->body(++self->calls) ? 1 : 0;
    }
};

HL_RESULT Count(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*, void* user)
{
    ++*static_cast<std::atomic<int>*>(user);
    return HL_OK;
}

class ThreadExit : public FakeModuleFixture {
protected:
    void SetUp() override
    {
        Start();
        Connect();
    }
    void Connect()
    {
        handle = OpenOk();
        ASSERT_EQ(hublane->Lock(handle), HL_OK);
    }
    FakeModule& fake() { return Fake(HL_PORT_SERIAL); }
    HL_HANDLE HandleFor(std::uint32_t eventClass) const
    {
        return eventClass == HL_EVENT_CLASS_MODULE ? 0 : handle;
    }
    EventTarget TargetOf(std::uint32_t eventClass) const
    {
        return eventClass == HL_EVENT_CLASS_MODULE ? EventTarget::Module() : EventTarget::Handle(handle);
    }
    FakeEvent EventOf(std::uint32_t eventClass) const { return FakeEvent{CodeOf(eventClass), {7}, {1, 2, 3}}; }

    HL_RESULT Register(std::uint32_t eventClass, Ending& ending)
    {
        return hublane->RegisterCallback(eventClass, HandleFor(eventClass), ThreadEnderCallback, &ending.ender);
    }
    // Raises an event of the class on a thread of the module's own.
    std::uint32_t RaiseOnModuleThread(std::uint32_t eventClass)
    {
        return fake().RaiseEventAsync(TargetOf(eventClass), EventOf(eventClass));
    }
    // OnEvent's result, or FAKE_MODULE_THREAD_ENDED when the thread never
    // came back from it.
    HL_RESULT Join(std::uint32_t ticket) { return fake().JoinAsync(ticket).value_or(FAKE_MODULE_WATCHDOG); }

    HL_RESULT SendByte()
    {
        std::uint32_t word = 0;
        std::uint8_t byte = 1;
        return hublane->Send(handle, 0, 0, &byte, 1, &word);
    }
    // A call during which the module raises an event of the class on the
    // calling thread: a send for a connection's class, an open (in
    // "CreateControl") for the module-level one.
    HL_RESULT CallRaising(std::uint32_t eventClass)
    {
        if (eventClass == HL_EVENT_CLASS_MODULE) {
            fake().RaiseDuring(FakeOp::CreateControl, EventOf(eventClass));
            HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
            HL_HANDLE opened = 0;
            const HL_RESULT result = hublane->Open(&param, &opened);
            if (result == HL_OK) {
                EXPECT_EQ(hublane->Close(opened), HL_OK);
            }
            return result;
        }
        fake().RaiseDuring(FakeOp::Send, EventOf(eventClass));
        return SendByte();
    }

    // After a thread ended in a callback of the class: the class takes a
    // new callback, which the next event reaches; the connection still
    // serves a call and closes; the library terminates and starts again.
    void ExpectTheLibraryStillWorks(std::uint32_t eventClass)
    {
        Watchdog watchdog("the library after a thread ended in a callback", std::chrono::seconds(30));
        std::atomic<int> calls{0};
        ASSERT_EQ(hublane->RegisterCallback(eventClass, HandleFor(eventClass), Count, &calls), HL_OK);
        EXPECT_EQ(Join(RaiseOnModuleThread(eventClass)), HL_OK);
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(SendByte(), HL_OK);
        EXPECT_EQ(hublane->Close(handle), HL_OK);
        EXPECT_EQ(fake().LiveControls(), 0u);
        EXPECT_EQ(hublane->Terminate(), HL_OK);
        ASSERT_EQ(hublane->Initialize(), HL_OK);
        Connect();
    }

    HL_HANDLE handle = 0;
};

const std::uint32_t kClasses[] = {HL_EVENT_CLASS_DATA, HL_EVENT_CLASS_STATUS, HL_EVENT_CLASS_MODULE};

TEST_F(ThreadExit, EndedInACallbackOnTheModulesThread)
{
    for (std::uint32_t eventClass : kClasses) {
        SCOPED_TRACE("class " + std::to_string(eventClass));
        Ending ending{[](int) { return true; }};
        ASSERT_EQ(Register(eventClass, ending), HL_OK);
        EXPECT_EQ(Join(RaiseOnModuleThread(eventClass)), FAKE_MODULE_THREAD_ENDED);
        EXPECT_EQ(ending.calls.load(), 1);
        ExpectTheLibraryStillWorks(eventClass);
    }
}

// The first callback makes a call inside which the module raises the next
// event on the same thread; that callback ends the thread, which unwinds
// the call too. The call's exit line says it failed.
TEST_F(ThreadExit, EndedInACallbackNestedInACallOfACallback)
{
    for (std::uint32_t eventClass : kClasses) {
        SCOPED_TRACE("class " + std::to_string(eventClass));
        Ending ending{[&](int call) {
            if (call == 1) {
                static_cast<void>(CallRaising(eventClass));
            }
            return call == 2;
        }};
        ASSERT_EQ(Register(eventClass, ending), HL_OK);
        capture.Clear();
        EXPECT_EQ(Join(RaiseOnModuleThread(eventClass)), FAKE_MODULE_THREAD_ENDED);
        EXPECT_EQ(ending.calls.load(), 2);
        const std::string call = eventClass == HL_EVENT_CLASS_MODULE ? "CHublane::Open" : "CHublane::Send";
        bool failedExit = false;
        for (const WString& text : capture.Texts()) {
            failedExit = failedExit || (text.rfind(Wide("<-,"), 0) == 0 &&
                                        text.find(Wide(",80000001," + call)) != WString::npos);
        }
        EXPECT_TRUE(failedExit) << call;
        ExpectTheLibraryStillWorks(eventClass);
    }
}

// While the first callback runs on a module thread, a call on another
// thread makes the module raise the next event, which is left with the
// callback's thread; that thread delivers it after the first callback
// returns, and the callback ends the thread there.
TEST_F(ThreadExit, EndedInACallbackOfAnEventHandedOnToItsThread)
{
    for (std::uint32_t eventClass : {HL_EVENT_CLASS_DATA, HL_EVENT_CLASS_MODULE}) {
        SCOPED_TRACE("class " + std::to_string(eventClass));
        Event inside, proceed;
        Ending ending{[&](int call) {
            if (call == 1) {
                inside.Set();
                EXPECT_TRUE(proceed.Wait());
            }
            return call == 2;
        }};
        ASSERT_EQ(Register(eventClass, ending), HL_OK);
        const std::uint32_t ticket = RaiseOnModuleThread(eventClass);
        ASSERT_TRUE(inside.Wait());
        EXPECT_EQ(CallRaising(eventClass), HL_OK);
        EXPECT_EQ(ending.calls.load(), 1);  // left with the callback's thread
        proceed.Set();
        EXPECT_EQ(Join(ticket), FAKE_MODULE_THREAD_ENDED);
        EXPECT_EQ(ending.calls.load(), 2);
        ExpectTheLibraryStillWorks(eventClass);
    }
}

}  // namespace
}  // namespace hublane::test
