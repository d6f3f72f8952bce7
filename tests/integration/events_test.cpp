// Events from the modules to the application: the port's own reactions, the
// class rules, registration, the event records, module-level events, and
// the cases where callbacks and registrations meet on several threads.
#include "support/fake_module_fixture.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace hublane::test {
namespace {

using namespace std::chrono_literals;

// What a callback sees, and what it does, reached through its user data.
struct Listener {
    // Runs after Listen has stored what arrived, and its result goes back as the callback's
    // result. An empty body stands for HL_OK. Listen reads it without the mutex, so set it while
    // no event for this listener can be running.
    std::function<HL_RESULT(std::uint32_t code)> body;
    // Counted before the body runs, so a callback that throws or is still blocked is already
    // included. Atomic, because tests read it while a callback may be running on another thread.
    std::atomic<int> calls{0};
    std::mutex mutex;
    // Grows by one entry a call, in the order of arrival, while params and data are replaced each
    // time and so describe the latest call alone.
    std::vector<std::uint32_t> codes;
    std::vector<std::uint32_t> params;
    std::vector<std::uint8_t> data;
};

// The registration must pass a Listener as its user data, and that object must outlive the
// registration: the pointer is cast and used without a null check.
HL_RESULT Listen(std::uint32_t code, std::uint32_t count, const std::uint32_t* params, std::uint32_t length,
                 const void* data, void* user)
{
    auto* listener = static_cast<Listener*>(user);
    {
        // The lock covers the recording and is gone before the body runs. A body may block for
        // long or cause another event for the same listener, and holding this plain mutex across
        // it would then deadlock.
        std::lock_guard<std::mutex> lock(listener->mutex);
        listener->codes.push_back(code);
        // A null pointer gives an empty range whatever the count says, so the words of an earlier
        // call are cleared rather than kept. With params {7, 8} and count 2 the range is params to
        // params + 2.
        listener->params.assign(params, params + (params ? count : 0));
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        listener->data.assign(bytes, bytes + (bytes ? length : 0));
    }
    ++listener->calls;
    return listener->body ? listener->body(code) : HL_OK;
}

// The same, at another address: a different callback.
HL_RESULT ListenToo(std::uint32_t code, std::uint32_t count, const std::uint32_t* params, std::uint32_t length,
                    const void* data, void* user)
{
    // Forwarding keeps the behaviour identical, so a test that swaps Listen for this one can tell
    // the registrations apart by user data and by the address in the event record.
    return Listen(code, count, params, length, data, user);
}

// Each test starts with the modules running and one serial connection that is open and locked, so
// SendByte works at once. Tests that need another state, such as an unlocked port, undo that part
// first.
class Events : public FakeModuleFixture {
protected:
    void SetUp() override
    {
        Start();
        handle = OpenOk();
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a
        // connection that lacks its lock.
        ASSERT_EQ(hublane->Lock(handle), HL_OK);
    }
    FakeModule& fake() { return Fake(HL_PORT_SERIAL); }
    // Raises on the calling thread and returns what the library answered the module, so counters
    // and records can be checked on the next line. Without a callback the answer for a port event
    // is HL_OK; with one it is the callback's own result.
    HL_RESULT Raise(std::uint32_t code, std::vector<std::uint32_t> params = {},
                    std::vector<std::uint8_t> data = {})
    {
        return fake().RaiseEvent(EventTarget::Handle(handle), FakeEvent{code, std::move(params), std::move(data)});
    }
    // One byte sent on the connection: a serialised call, under the
    // connection's operation lock.
    HL_RESULT SendByte()
    {
        // The output word is required by the call but not looked at; the tests care about the
        // result code alone.
        std::uint32_t word = 0;
        std::uint8_t byte = 1;
        return hublane->Send(handle, 0, 0, &byte, 1, &word);
    }
    // A callback body that says it is running, waits to be let go, and then
    // sends a byte, which needs the operation lock.
    std::function<HL_RESULT(std::uint32_t)> SendWhenLetGo(Event& inside, Event& proceed,
                                                          std::atomic<HL_RESULT>& result)
    {
        // The two events and the result are captured by reference, so they must live until the
        // callback has ended. The tests that use this join the raising thread before those locals
        // go out of scope.
        return [this, &inside, &proceed, &result](std::uint32_t) {
            inside.Set();
            EXPECT_TRUE(proceed.Wait());
            // Stored before the callback returns, so a test that has joined the event can read the
            // final value.
            result = SendByte();
            return HL_OK;
        };
    }
    HL_HANDLE handle = 0;
};

TEST_F(Events, LockLostAndModeRestoredActWithoutAnyCallback)
{
    std::uint64_t mode = 0;
    // Starting from 1 makes the later change visible: the event without a word and the one with
    // word 1 leave it at 1, and word 2 turns it into 3.
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_PROP_MODE, 1), HL_OK);
    EXPECT_EQ(Raise(0x40000000u), HL_OK);  // no parameter word: nothing changes
    EXPECT_EQ(Raise(0x40000000u, {1}), HL_OK);
    ASSERT_EQ(hublane->GetProperty(handle, 0, HL_PROP_MODE, &mode), HL_OK);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(Raise(0x40000000u, {2}), HL_OK);
    ASSERT_EQ(hublane->GetProperty(handle, 0, HL_PROP_MODE, &mode), HL_OK);
    EXPECT_EQ(mode, 3u);

    EXPECT_EQ(Raise(0x40000003u), HL_OK);
    EXPECT_EQ(Raise(0x40000003u, {2}), HL_OK);
    EXPECT_EQ(SendByte(), HL_OK);  // still locked
    // Of the three forms tried, no word, word 2 and word 3, this one alone takes the lock away.
    // The next send fails although no callback is registered, so the port itself reacted to the
    // event.
    EXPECT_EQ(Raise(0x40000003u, {3}), HL_OK);
    EXPECT_EQ(SendByte(), HL_ERR_NOT_LOCKED);
}

TEST_F(Events, ClassComesFromBit28ThenBit30)
{
    // The status listener stays unregistered until the rows are done, so the first row shows that
    // a status event nobody listens to is still answered with HL_OK, unlike a code without a
    // class.
    Listener data, status;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &data), HL_OK);
    struct Row {
        std::uint32_t code;
        HL_RESULT result;
        // Running totals after the row, not calls made by it. That is why dataCalls stays at 1 in
        // the rows after the one that reaches the data callback.
        int dataCalls, statusCalls;
    };
    // 0x50000000 is 0x10000000 plus 0x40000000, so bits 28 and 30 are both set and the data class
    // wins. 0x00000001 and 0x80000000 have neither bit and are refused on a port handle.
    const Row rows[] = {
        {0x40000001u, HL_OK, 0, 0},          // status, nobody listens
        {0x50000000u, 0x5A5Au, 1, 0},        // both bits: data
        {0x00000001u, HL_ERR_FAILED, 1, 0},  // neither: no class
        {0x80000000u, HL_ERR_FAILED, 1, 0},  // a module-level code on a port
    };
    data.body = [](std::uint32_t) -> HL_RESULT { return 0x5A5Au; };  // goes back to the module
    for (const auto& row : rows) {
        EXPECT_EQ(Raise(row.code), row.result) << std::hex << row.code;
        EXPECT_EQ(data.calls.load(), row.dataCalls) << std::hex << row.code;
        EXPECT_EQ(status.calls.load(), row.statusCalls) << std::hex << row.code;
    }
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Listen, &status), HL_OK);
    // The same code as in the first row now reaches a callback, with its parameter words and its
    // data bytes intact.
    EXPECT_EQ(Raise(0x40000001u, {7, 8}, {9}), HL_OK);
    EXPECT_EQ(status.calls.load(), 1);
    EXPECT_EQ(status.params, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(status.data, (std::vector<std::uint8_t>{9}));
}

TEST_F(Events, RegistrationChecksAndReplacement)
{
    Listener first, second;
    // A null function is refused for a valid class as well as for an unknown one. It does not
    // count as a way to unregister.
    EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, nullptr, &first), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(hublane->RegisterCallback(1, handle, Listen, &first), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(hublane->RegisterCallback(4, handle, Listen, &first), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(hublane->RegisterCallback(1, handle, nullptr, &first), HL_ERR_INVALID_PARAMETER);
    // The port classes need the handle of an open connection, so 0 and 99 are refused, while the
    // module class further down accepts 0.
    EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, 0, Listen, &first), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, 99, Listen, &first), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Listen, &first), HL_OK);
    EXPECT_EQ(hublane->UnRegisterCallback(HL_EVENT_CLASS_STATUS, 0), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hublane->UnRegisterCallback(5, handle), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(hublane->UnRegisterCallback(HL_EVENT_CLASS_STATUS, handle), HL_OK);  // none there
    EXPECT_EQ(hublane->UnRegisterCallback(HL_EVENT_CLASS_MODULE, 0), HL_OK);
    // Unregistering twice gives HL_OK both times: an absent registration is not an error, as long
    // as the class and the handle are valid.
    EXPECT_EQ(hublane->UnRegisterCallback(HL_EVENT_CLASS_MODULE, 0), HL_OK);

    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Listen, &first), HL_OK);
    // The second registration takes the place of the first without an unregistration in between. A
    // class holds one callback, so the event below reaches second and leaves first at 0 calls.
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, ListenToo, &second), HL_OK);
    // Drops the records written by the registrations themselves, so that the one text expected
    // below can only come from the event.
    capture.Clear();
    EXPECT_EQ(Raise(0x40000001u), HL_OK);
    EXPECT_EQ(first.calls.load(), 0);
    EXPECT_EQ(second.calls.load(), 1);
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 1u);
    // The record has to carry the address of ListenToo, which shows that the replacement was
    // called and not just the old function with new user data.
    EXPECT_NE(texts[0].find(Wide("," + Hex(reinterpret_cast<const void*>(&ListenToo)) + ",40000001,")),
              WString::npos);
    ASSERT_EQ(hublane->UnRegisterCallback(HL_EVENT_CLASS_STATUS, handle), HL_OK);
    EXPECT_EQ(Raise(0x40000001u), HL_OK);
    EXPECT_EQ(second.calls.load(), 1);
}

TEST_F(Events, NullUserDataComesBackUnchanged)
{
    // Static, because a lambda that is turned into a plain function pointer cannot capture locals.
    static std::atomic<int> calls{0};
    // Starts as a non-null pointer, so the null expected at the end must have been written by the
    // callback.
    static void* seen = reinterpret_cast<void*>(1);
    // The plus sign converts the lambda to a function pointer right here, which the compiler would
    // otherwise not do for a variable declared auto.
    auto callback = +[](std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                        void* user) -> HL_RESULT {
        seen = user;
        ++calls;
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, callback, nullptr), HL_OK);
    EXPECT_EQ(Raise(0x10000001u), HL_OK);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen, nullptr);
}

TEST_F(Events, EventRecordsShowTheCallbackAndEveryArgument)
{
    Listener data, status;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &data), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Listen, &status), HL_OK);
    capture.Clear();
    // Between them the three events cover a record with words and bytes, one with bytes but no
    // words, and one with a word but no bytes.
    FakeEvent dataEvent{0x10000001u, {3, 0x20}, {0x41, 0x0D, 0xFF}};
    FakeEvent rawData{0x10000000u, {}, {1, 2}};
    FakeEvent statusEvent{0x40000003u, {3}, {}};
    ASSERT_EQ(fake().RaiseEvent(EventTarget::Handle(handle), dataEvent), HL_OK);
    ASSERT_EQ(fake().RaiseEvent(EventTarget::Handle(handle), rawData), HL_OK);
    ASSERT_EQ(fake().RaiseEvent(EventTarget::Handle(handle), statusEvent), HL_OK);
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 3u);
    // Field 2, the library's own module, is the same in every record; the
    // rest is exact.
    auto fields = [](const WString& line) {
        // Starts with one empty field and opens another at each comma, so neighbouring commas
        // yield an empty field and nothing is dropped. The text "a,,b" gives three fields, the
        // middle one empty.
        std::vector<WString> out(1);
        for (auto c : line) {
            if (c == static_cast<HL_WCHAR>(',')) {
                out.emplace_back();
            } else {
                out.back().push_back(c);
            }
        }
        return out;
    };
    // Both classes use the same function, so this address is expected in all three records; the
    // user data address is what tells data and status apart.
    std::string cb = Hex(reinterpret_cast<const void*>(&Listen));
    std::string user = Hex(&data);
    std::string userStatus = Hex(&status);
    auto first = fields(texts[0]);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_FALSE(first[1].empty());
    for (const auto& text : texts) {
        EXPECT_EQ(fields(text)[1], first[1]);
    }
    // Copying character by character is enough while the field holds plain ASCII. Wide turns the
    // result back for the comparison.
    const std::string moduleField = std::string(first[1].begin(), first[1].end());
    // After the address come the code in hex, the word count 2, the words 3 and 0x20 in hex joined
    // by a colon, the length 3, the bytes as hex pairs with spaces between, and the user data.
    EXPECT_EQ(texts[0], Wide("Event," + moduleField + ",," + cb + ",10000001,2,3:20,3,41 0d ff," + user));
    // Code 0x10000000 shows its data by address only: the fake raised it
    // from its own copy, so only the field's form can be checked.
    auto raw = fields(texts[1]);
    ASSERT_EQ(raw.size(), 10u);
    EXPECT_EQ(raw[4], Wide("10000000"));
    EXPECT_EQ(raw[6], Wide("NULL"));  // no parameter words
    EXPECT_EQ(raw[7], Wide("2"));
    // Two bytes written out would read "01 02". A field with no space that also differs from that
    // text is consistent with an address.
    EXPECT_EQ(raw[8].find(static_cast<HL_WCHAR>(' ')), WString::npos);
    EXPECT_NE(raw[8], Wide("01 02"));
    // Without data the length field is 0 and the data field reads NULL, just as missing words read
    // NULL in the record before.
    EXPECT_EQ(texts[2], Wide("Event," + moduleField + ",," + cb + ",40000003,1,3,0,NULL," + userStatus));
}

TEST_F(Events, ModuleLevelCallbacksGoThroughEveryBinding)
{
    Listener listener;
    for (std::uint32_t type = 1; type <= 6; ++type) {
        // Clears what starting the library and opening the connection recorded, so that the
        // registration alone accounts for the calls counted below.
        Fake(type).ClearCalls();
    }
    // The handle 12345 belongs to no connection, yet the registration succeeds: the module class
    // does not look at the handle.
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 12345, Listen, &listener), HL_OK);
    for (std::uint32_t type = 1; type <= 6; ++type) {
        auto calls = Fake(type).Calls();
        // Each module sees the same three steps in this order: a control is created, the extension
        // function is called, and the same control is deleted again. Nothing stays behind in the
        // module after the registration.
        ASSERT_EQ(calls.size(), 3u) << type;
        EXPECT_EQ(calls[0].op, FakeOp::CreateControl);
        EXPECT_EQ(calls[0].sink, 0u);  // a temporary control without a sink
        EXPECT_EQ(calls[1].op, FakeOp::ExtendFunction);
        EXPECT_EQ(calls[1].args, (std::vector<std::uint64_t>{0, 0xFFFF0000u, 0, 0, 0, 0, 0}));
        EXPECT_EQ(calls[2].op, FakeOp::DeleteControl);
        EXPECT_EQ(calls[2].control, calls[0].control);
    }
    capture.Clear();
    FakeModule& usb = Fake(HL_PORT_USB);
    // 0x7FFFFFFF has every bit set but the top one, so even the bits that give a port event its
    // class do not help at module level. The event fails and the callback is not called.
    EXPECT_EQ(usb.RaiseEvent(EventTarget::Module(), FakeEvent{0x7FFFFFFFu, {}, {}}), HL_ERR_FAILED);
    EXPECT_EQ(listener.calls.load(), 0);
    listener.body = [](std::uint32_t) -> HL_RESULT { return 0x3C3Cu; };
    // With the top bit set the event is delivered, and the callback's value 0x3C3C comes back to
    // the module unchanged.
    EXPECT_EQ(usb.RaiseEvent(EventTarget::Module(), FakeEvent{0x80000005u, {1}, {0xAB}}), 0x3C3Cu);
    EXPECT_EQ(listener.calls.load(), 1);
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 1u);
    // The refused event left no record, so the single text belongs to the second event: an empty
    // field, the callback, the code, one word 1, one byte ab and the user data.
    EXPECT_NE(texts[0].find(Wide(",," + Hex(reinterpret_cast<const void*>(&Listen)) + ",80000005,1,1,1,ab," +
                                 Hex(&listener))),
              WString::npos);
    // The registration was made with 12345 and is removed with 0, which again shows that the
    // handle plays no part for this class.
    ASSERT_EQ(hublane->UnRegisterCallback(HL_EVENT_CLASS_MODULE, 0), HL_OK);
    capture.Clear();
    // A valid module-level code that nobody listens to gives HL_OK, while a code without the top
    // bit gave HL_ERR_FAILED even with a callback in place.
    EXPECT_EQ(usb.RaiseEvent(EventTarget::Module(), FakeEvent{0x80000005u, {}, {}}), HL_OK);
    EXPECT_EQ(listener.calls.load(), 1);
    EXPECT_EQ(capture.Count(), 0u);  // nothing registered: no record
}

// A callback that throws fails its event, on the raising thread and on a
// module thread alike, and its class takes the next event as before.
TEST_F(Events, ACallbackThatThrowsFailsItsEventOnly)
{
    Listener data, module;
    for (Listener* listener : {&data, &module}) {
        listener->body = [](std::uint32_t code) -> HL_RESULT {
            // Chooses by the lowest hex digit, so one body serves both classes: base | 1 throws
            // and base | 2 returns 0x5A5A.
            if ((code & 0xFu) == 1) {
                throw std::runtime_error("callback fault");
            }
            return 0x5A5Au;
        };
    }
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &data), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Listen, &module), HL_OK);
    for (const EventTarget& target : {EventTarget::Handle(handle), EventTarget::Module()}) {
        // The codes must fit the target: bit 31 for a module-level event, bit 28 for a data event
        // on the handle. With the wrong base the event would fail before it reached the callback,
        // and the test would prove nothing.
        const std::uint32_t base = target.kind == EventTarget::Module().kind ? 0x80000000u : 0x10000000u;
        EXPECT_EQ(fake().RaiseEvent(target, FakeEvent{base | 1u, {}, {}}), HL_ERR_FAILED);
        // The join yields an optional, and an empty one compares unequal to any result, so a join
        // that timed out fails here too.
        EXPECT_EQ(fake().JoinAsync(fake().RaiseEventAsync(target, FakeEvent{base | 1u, {}, {}})), HL_ERR_FAILED);
        EXPECT_EQ(fake().JoinAsync(fake().RaiseEventAsync(target, FakeEvent{base | 2u, {}, {}})), 0x5A5Au);
    }
    // Three events for each target, two of which throw. They are counted all the same, since
    // Listen counts before it runs the body.
    EXPECT_EQ(data.calls.load(), 3);
    EXPECT_EQ(module.calls.load(), 3);
}

using EventsEmptyBinding = FakeModuleFixture;

TEST_F(EventsEmptyBinding, ARegistrationOnAnEmptyBindingCallsNothing)
{
    // Uses the plain fixture, because SetUp of Events would try to open a connection on the serial
    // module that fails to initialise here.
    Start({{HL_PORT_SERIAL, FakeVariant::InitFails}});
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    // Forgets the calls made while the start was tried, so a count of 0 afterwards speaks for the
    // registration alone.
    fake.ClearCalls();
    Listener listener;
    // One unusable module does not make the registration as a whole fail.
    EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Listen, &listener), HL_OK);
    EXPECT_EQ(fake.CallCount(), 0u);
}

// ---- Callbacks, registrations and closes on several threads ----------------

TEST_F(Events, ACallbackMayUnregisterItsOwnClass)
{
    Watchdog watchdog("own-class unregistration");
    Listener listener;
    // The callback calls back into the library for the class it is running in. If the
    // unregistration waited for running callbacks without leaving out its own thread, it would
    // wait for itself for ever.
    listener.body = [this](std::uint32_t) { return hublane->UnRegisterCallback(HL_EVENT_CLASS_DATA, handle); };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &listener), HL_OK);
    auto ticket = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
    auto result = fake().JoinAsync(ticket);
    // The join returns an empty optional if the event has not finished in time, so this must hold
    // before the result is read.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, HL_OK);
    EXPECT_EQ(Raise(0x10000001u), HL_OK);
    EXPECT_EQ(listener.calls.load(), 1);  // gone for the second event
}

TEST_F(Events, RegistrationDoesNotHoldTheOperationLockWhileWaitingForACallback)
{
    Watchdog watchdog("registration against a callback that sends");
    Event inside, proceed;
    Listener old;
    // The starting value differs from HL_OK, so the check at the end also fails if the callback
    // never got as far as its send.
    std::atomic<HL_RESULT> sendResult{0xFFFFFFFFu};
    old.body = SendWhenLetGo(inside, proceed, sendResult);
    Listener replacement;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &old), HL_OK);
    auto ticket = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
    // The callback must be running before the registrar starts. Otherwise the registration could
    // finish first, and there would be nothing for it to wait for.
    ASSERT_TRUE(inside.Wait());

    Event registered;
    std::thread registrar([&] {
        EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, ListenToo, &replacement), HL_OK);
        registered.Set();
    });
    // The registration waits for the running callback...
    EXPECT_FALSE(registered.Wait(100ms));
    // Now the callback asks for the operation lock. If the waiting registration held that lock,
    // the callback could not finish and the registration would never stop waiting.
    proceed.Set();
    // ...which can still take the operation lock, so both finish.
    ASSERT_TRUE(fake().JoinAsync(ticket).has_value());
    ASSERT_TRUE(registered.Wait());
    registrar.join();
    EXPECT_EQ(sendResult.load(), HL_OK);
    // After the registration has returned, new events go to the replacement alone, so the old
    // listener keeps its single call.
    EXPECT_EQ(Raise(0x10000001u), HL_OK);
    EXPECT_EQ(old.calls.load(), 1);
    EXPECT_EQ(replacement.calls.load(), 1);
}

// A callback that unregisters its own class does not wait for itself; a
// registration or unregistration of the class made afterwards from another
// thread still waits for that callback, although the registration it
// belonged to is gone.
TEST_F(Events, ATopLevelRegistrationWaitsForACallbackWhoseRegistrationANestedCallEnded)
{
    Watchdog watchdog("top-level registration after a nested unregistration");
    // Runs the same scenario for both calls, since each of them has to wait for a callback that no
    // longer belongs to a registration.
    for (const bool reregister : {true, false}) {
        SCOPED_TRACE(reregister ? "HL_RegisterCallback" : "HL_UnRegisterCallback");
        Event inside, proceed;
        Listener old;
        std::atomic<bool> callbackDone{false};
        old.body = [&](std::uint32_t) {
            EXPECT_EQ(hublane->UnRegisterCallback(HL_EVENT_CLASS_DATA, handle), HL_OK);
            // Set after the nested unregistration, so the registrar thread finds the class empty
            // while the callback is still running. A wait tied to the registration entry would be
            // skipped in that state.
            inside.Set();
            EXPECT_TRUE(proceed.Wait());
            // Last action before the return, so a true value means that the callback had nothing
            // left to do with the test's locals.
            callbackDone = true;
            return HL_OK;
        };
        Listener replacement;
        ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &old), HL_OK);
        auto ticket = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
        ASSERT_TRUE(inside.Wait());

        Event returned;
        std::atomic<bool> doneWhenReturned{false};
        std::thread registrar([&] {
            EXPECT_EQ(reregister ? hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, ListenToo, &replacement)
                                 : hublane->UnRegisterCallback(HL_EVENT_CLASS_DATA, handle),
                      HL_OK);
            // Read as soon as the call comes back and before the test is told. A call that
            // returned without waiting would normally find false here, since the callback is still
            // held by proceed.
            doneWhenReturned = callbackDone.load();
            returned.Set();
        });
        EXPECT_FALSE(returned.Wait(100ms));
        proceed.Set();
        ASSERT_TRUE(returned.Wait());
        registrar.join();
        EXPECT_TRUE(doneWhenReturned.load());
        ASSERT_TRUE(fake().JoinAsync(ticket).has_value());
        // Empties the class for the next round and before the listeners of this round go out of
        // scope. In the round that unregistered there is nothing left to remove, which is HL_OK as
        // well.
        ASSERT_EQ(hublane->UnRegisterCallback(HL_EVENT_CLASS_DATA, handle), HL_OK);
    }
}

TEST_F(Events, AWaitingEventDoesNotHoldUpRegistrationOfAnotherClass)
{
    Watchdog watchdog("second event against a callback that registers");
    Event inside, proceed;
    Listener data, status;
    std::atomic<int> entered{0};
    data.body = [&](std::uint32_t) {
        // The counter lets the first of the two events do the work; the second reads 1 and returns
        // at once. Without this the second callback would repeat the registrations.
        if (entered++ == 0) {
            inside.Set();
            EXPECT_TRUE(proceed.Wait());
            // The second event of the class waits for this callback; a
            // registration of the other class must still go through.
            EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Listen, &status), HL_OK);
            EXPECT_EQ(hublane->UnRegisterCallback(HL_EVENT_CLASS_STATUS, handle), HL_OK);
        }
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &data), HL_OK);
    auto first = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
    ASSERT_TRUE(inside.Wait());
    auto second = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000002u, {}, {}});
    // The second event comes from a module thread outside any library call, so it waits its turn.
    // A join that times out leaves the ticket usable, and the same one is joined again below.
    EXPECT_FALSE(fake().JoinAsync(second, 100ms).has_value());  // one callback of a class at a time
    proceed.Set();
    ASSERT_TRUE(fake().JoinAsync(first).has_value());
    ASSERT_TRUE(fake().JoinAsync(second).has_value());
    EXPECT_EQ(data.calls.load(), 2);
}

TEST_F(Events, ACallbackInsideSendMayCloseItsOwnConnection)
{
    Watchdog watchdog("close from inside Send");
    Listener listener;
    std::atomic<HL_RESULT> closeResult{0xFFFFFFFFu};
    listener.body = [&](std::uint32_t) {
        // The close is made on the thread whose Send is still in progress. It may not wait for
        // that Send, so it marks the connection closed and leaves the deletion to the outer call.
        closeResult = hublane->Close(handle);
        // The outer Send is still inside the control: nothing is deleted yet.
        EXPECT_EQ(fake().ControlsDeleted(), 0u);
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &listener), HL_OK);
    // Arms an event that the module raises from within its next Send, so the callback runs nested
    // inside SendByte below.
    fake().RaiseDuring(FakeOp::Send, FakeEvent{0x10000001u, {}, {5}});
    // The send still reports success, although its connection was closed while it ran.
    EXPECT_EQ(SendByte(), HL_OK);
    EXPECT_EQ(closeResult.load(), HL_OK);
    EXPECT_EQ(fake().ControlsDeleted(), 1u);  // handed back as the outer call left
    EXPECT_EQ(fake().LateCalls(), 0u);
    EXPECT_EQ(hublane->Lock(handle), HL_ERR_INVALID_HANDLE);
    auto calls = fake().Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().op, FakeOp::DeleteControl);
    // With DeleteControl as the last call recorded, and the Send marked finished, the control was
    // deleted after the module had left the Send.
    for (const auto& call : calls) {
        if (call.op == FakeOp::Send) {
            EXPECT_TRUE(call.finished);
        }
    }
}

TEST_F(Events, StartOrStopFromInsideACallIsRefusedInsteadOfHanging)
{
    Watchdog watchdog("exclusive entry from inside a call");
    Listener listener;
    std::atomic<HL_RESULT> terminate{0}, initialize{0};
    listener.body = [&](std::uint32_t) {
        // Starting and stopping need the library to themselves. Here the thread is itself inside a
        // Send, so waiting for all calls to leave would mean waiting for itself; both are refused
        // instead.
        terminate = hublane->Terminate();
        initialize = hublane->Initialize();
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &listener), HL_OK);
    fake().RaiseDuring(FakeOp::Send, FakeEvent{0x10000001u, {}, {}});
    EXPECT_EQ(SendByte(), HL_OK);
    EXPECT_EQ(terminate.load(), HL_ERR_FAILED);
    EXPECT_EQ(initialize.load(), HL_ERR_FAILED);
    EXPECT_EQ(hublane->Lock(handle), HL_OK);  // nothing was torn down
}

TEST_F(Events, StartOrStopFromACallbackOnAModuleThreadIsRefused)
{
    Watchdog watchdog("exclusive entry from a module thread's callback");
    Listener port, module;
    std::atomic<HL_RESULT> fromPort{0}, fromModule{0};
    // Assigning to the atomic yields the assigned value, so one statement stores the result for
    // the test and also returns it to the module, where the join picks it up.
    port.body = [&](std::uint32_t) { return fromPort = hublane->Terminate(); };
    module.body = [&](std::uint32_t) { return fromModule = hublane->Initialize(); };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &port), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Listen, &module), HL_OK);
    // Not inside any call of the library, but the module whose thread runs
    // the callback would be unloaded under it.
    auto a = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
    auto b = fake().RaiseEventAsync(EventTarget::Module(), FakeEvent{0x80000001u, {}, {}});
    // Comparing whole optionals covers two failures at once: an event that did not finish in time
    // and one that finished with another result.
    EXPECT_EQ(fake().JoinAsync(a), std::optional<HL_RESULT>(HL_ERR_FAILED));
    EXPECT_EQ(fake().JoinAsync(b), std::optional<HL_RESULT>(HL_ERR_FAILED));
    EXPECT_EQ(fromPort.load(), HL_ERR_FAILED);
    EXPECT_EQ(fromModule.load(), HL_ERR_FAILED);
    EXPECT_EQ(hublane->Lock(handle), HL_OK);
}

TEST_F(Events, CloseWaitsForACallbackRunningOnAnotherThread)
{
    Watchdog watchdog("close against a running callback");
    Event inside, proceed;
    Listener listener;
    std::atomic<bool> callbackDone{false};
    // Holds the callback open between two signals, so the close is sure to meet it halfway, and
    // sets callbackDone as its last step.
    listener.body = [&](std::uint32_t) {
        inside.Set();
        EXPECT_TRUE(proceed.Wait());
        callbackDone = true;
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &listener), HL_OK);
    auto ticket = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
    ASSERT_TRUE(inside.Wait());
    Event closed;
    std::atomic<bool> doneWhenClosed{false};
    std::thread closer([&] {
        EXPECT_EQ(hublane->Close(handle), HL_OK);
        // Taken directly after Close returns. It must be true, because the caller may free the
        // listener once the connection is closed.
        doneWhenClosed = callbackDone.load();
        closed.Set();
    });
    EXPECT_FALSE(closed.Wait(100ms));
    // Released only after the close has been seen waiting for 100 ms, which shows that it was held
    // up by this callback.
    proceed.Set();
    ASSERT_TRUE(closed.Wait());
    closer.join();
    EXPECT_TRUE(doneWhenClosed.load());
    ASSERT_TRUE(fake().JoinAsync(ticket).has_value());
}

TEST_F(Events, ACallbackOnAModuleThreadIsRefusedWhileTerminateRuns)
{
    Watchdog watchdog("callback call against HL_Terminate");
    Event inside, proceed;
    Listener listener;
    // Starts as neither HL_OK nor the expected error, so a call that was never made cannot pass
    // for a refused one.
    std::atomic<HL_RESULT> alive{0xFFFFFFFFu};
    listener.body = [&](std::uint32_t) {
        inside.Set();
        EXPECT_TRUE(proceed.Wait());
        HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
        alive = hublane->IsPortAlive(&param);
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Listen, &listener), HL_OK);
    auto ticket = fake().RaiseEventAsync(EventTarget::Module(), FakeEvent{0x80000001u, {}, {}});
    ASSERT_TRUE(inside.Wait());
    // HL_Terminate is inside its exclusive section once the module's own
    // "Terminate" (which then waits for the module's event threads) runs.
    fake().Block(FakeOp::Terminate);
    // Needs a thread of its own, because it stays inside the module's blocked Terminate until the
    // test releases it.
    std::thread terminator([&] { EXPECT_EQ(hublane->Terminate(), HL_OK); });
    // The callback may go on only once the shutdown is known to be under way; let go earlier, it
    // could still find a running library and get another answer.
    ASSERT_TRUE(fake().WaitEntered(FakeOp::Terminate));
    proceed.Set();
    // The callback is joined while Terminate is still blocked, so its IsPortAlive call came back
    // with an error rather than waiting for the shutdown to end.
    EXPECT_TRUE(fake().JoinAsync(ticket).has_value());
    fake().Release(FakeOp::Terminate);
    terminator.join();
    EXPECT_EQ(alive.load(), HL_ERR_NOT_INITIALIZED);
}

TEST_F(Events, CallbacksRaisedInsideTerminateFindTheLibraryNotInitialisedOnceModulesStop)
{
    Watchdog watchdog("calls from inside a module's Terminate");
    Listener listener;
    std::atomic<HL_RESULT> alive{0xFFFFFFFFu}, opened{0xFFFFFFFFu}, registered{0xFFFFFFFFu};
    listener.body = [&](std::uint32_t) {
        HL_OPEN_PARAM param = Param(HL_PORT_ETHERNET);
        HL_HANDLE other = 0;
        // Three different ways in, asking about a port, opening one and registering, are tried
        // from the same spot, and all of them must find the library already closed to callers.
        alive = hublane->IsPortAlive(&param);
        opened = hublane->Open(&param, &other);
        registered = hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Listen, &listener);
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Listen, &listener), HL_OK);
    // The serial module (loaded first) raises from inside its "Terminate".
    fake().RaiseDuring(FakeOp::Terminate, FakeEvent{0x80000001u, {}, {}});
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    EXPECT_EQ(alive.load(), HL_ERR_NOT_INITIALIZED);
    EXPECT_EQ(opened.load(), HL_ERR_NOT_INITIALIZED);
    EXPECT_EQ(registered.load(), HL_ERR_NOT_INITIALIZED);
    // The open was refused before it reached the ethernet module, so no control was alive there
    // when its own turn to terminate came.
    EXPECT_EQ(Fake(HL_PORT_ETHERNET).ControlsLiveAtTerminate(), 0u);
}

TEST_F(Events, ACloseFromInsideACallReturnsAtOnceWhileAnotherThreadsCallIsInTheModule)
{
    Watchdog watchdog("nested close against another thread's call");
    Listener listener;
    Event closed;
    std::atomic<HL_RESULT> closeResult{0xFFFFFFFFu};
    listener.body = [&](std::uint32_t) {
        closeResult = hublane->Close(handle);
        closed.Set();
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &listener), HL_OK);
    fake().Block(FakeOp::CancelOperation);
    std::thread other([&] { EXPECT_EQ(hublane->CancelOperation(handle), HL_OK); });
    // The other thread must be inside the module before the Send starts, or the nested close would
    // have nobody to overlook.
    ASSERT_TRUE(fake().WaitEntered(FakeOp::CancelOperation));
    fake().RaiseDuring(FakeOp::Send, FakeEvent{0x10000001u, {}, {}});
    std::thread sender([&] { EXPECT_EQ(SendByte(), HL_OK); });
    // The close must not wait for the other thread's call, which could be
    // waiting for the operation lock that the Send holds.
    EXPECT_TRUE(closed.Wait(std::chrono::seconds(5)));
    // Released after the close has returned, so the close cannot have been waiting for this call.
    // Both calls then leave, and the control is deleted once.
    fake().Release(FakeOp::CancelOperation);
    other.join();
    // Both threads are joined before the counters are read, because the control is not handed back
    // until the last of the two calls has left.
    sender.join();
    EXPECT_EQ(closeResult.load(), HL_OK);
    EXPECT_EQ(fake().ControlsDeleted(), 1u);  // once both calls had left
    EXPECT_EQ(fake().LateCalls(), 0u);
}

TEST_F(Events, NoCallbackStartsAfterACloseFromInsideACallReturned)
{
    Watchdog watchdog("events after a nested close");
    Listener listener;
    std::atomic<bool> closed{false};
    std::atomic<int> afterClose{0};
    listener.body = [&](std::uint32_t code) {
        // Checked first, so that any callback entered after the close returned is counted,
        // whichever class it belongs to. One listener serves both classes for that reason.
        if (closed.load()) {
            ++afterClose;
        } else if (code == 0x10000001u) {
            EXPECT_EQ(hublane->Close(handle), HL_OK);
            closed = true;
            // The control is not yet handed back: the module may still raise.
            auto ticket = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x40000001u, {}, {}});
            // The event is answered with HL_OK, just as one without a callback would be. The join
            // also makes sure it is over before the body returns.
            EXPECT_EQ(fake().JoinAsync(ticket), std::optional<HL_RESULT>(HL_OK));
        }
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &listener), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Listen, &listener), HL_OK);
    fake().RaiseDuring(FakeOp::Send, FakeEvent{0x10000001u, {}, {}});
    EXPECT_EQ(SendByte(), HL_OK);
    EXPECT_EQ(afterClose.load(), 0);
}

TEST_F(Events, APortClosedFromInsideLockIsNotLeftLocked)
{
    Listener listener;
    // Closes the port but keeps the handle, unlike Close, so that the same handle can be opened
    // again further down.
    listener.body = [&](std::uint32_t) { return hublane->PortClose(handle); };
    // SetUp left the connection locked. It has to be unlocked first, so that the Lock below goes
    // to the module and raises the armed event.
    ASSERT_EQ(hublane->Unlock(handle), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &listener), HL_OK);
    fake().RaiseDuring(FakeOp::Lock, FakeEvent{0x10000001u, {}, {}});
    // The lock call itself succeeds, but the port was closed while it ran, so its success must not
    // be remembered for the handle.
    EXPECT_EQ(hublane->Lock(handle), HL_OK);
    HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
    ASSERT_EQ(hublane->PortOpen(handle, &param), HL_OK);
    // The reopened port demands a lock of its own. HL_OK here would mean that the lock of the
    // closed port had carried over.
    EXPECT_EQ(SendByte(), HL_ERR_NOT_LOCKED);
}

// ---- Nothing waits for a callback while it may hold what that callback needs ----
//
// Each case below deadlocked when every event waited for a running callback
// of its class and every registration waited for the old callback.

// The Send call that the module recorded last.
FakeCall LastCall(FakeModule& fake, FakeOp op)
{
    // Works for whichever operation is passed in. Later matches overwrite earlier ones, so the
    // latest is returned, and a default-constructed call if the operation was never recorded.
    FakeCall found;
    for (const auto& call : fake.Calls()) {
        if (call.op == op) {
            found = call;
        }
    }
    return found;
}

TEST_F(Events, AnEventFromInsideASerialisedCallIsHandedToTheRunningCallback)
{
    Watchdog watchdog("event inside Send against a callback that sends");
    Event inside, proceed;
    Listener listener;
    std::atomic<HL_RESULT> sendResult{0xFFFFFFFFu};
    // Written by the callback without a lock and read after the raising thread has been joined.
    std::thread::id secondThread;
    listener.body = [&](std::uint32_t code) {
        // The first code plays the callback that blocks and then sends; any other code is the
        // event handed over, which just notes its thread.
        if (code == 0x10000001u) {
            inside.Set();
            EXPECT_TRUE(proceed.Wait());
            sendResult = SendByte();  // wants the operation lock
        } else {
            secondThread = std::this_thread::get_id();
        }
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &listener), HL_OK);
    auto ticket = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
    ASSERT_TRUE(inside.Wait());

    // Inside this Send, holding the operation lock, the module raises a
    // second event of the class: it is left with the running callback.
    fake().RaiseDuring(FakeOp::Send, FakeEvent{0x10000002u, {7, 8}, {0xCD, 0xEF}});
    // This send has to return while the first callback is still blocked. If the event inside it
    // waited for that callback, the callback would wait for the operation lock held here, and
    // neither could go on.
    EXPECT_EQ(SendByte(), HL_OK);
    FakeCall send = LastCall(fake(), FakeOp::Send);
    EXPECT_TRUE(send.eventRaised);
    // The module gets HL_OK for an event that has been accepted but not yet delivered, as the call
    // count of 1 on the next line shows.
    EXPECT_EQ(send.eventResult, HL_OK);
    EXPECT_EQ(listener.calls.load(), 1);

    proceed.Set();
    // Joining the first event is enough for both, because its thread delivers the second one
    // before it goes back to the module.
    ASSERT_TRUE(fake().JoinAsync(ticket).has_value());
    EXPECT_EQ(sendResult.load(), HL_OK);
    // Delivered after the first callback, on its thread, as it was raised.
    EXPECT_EQ(listener.codes, (std::vector<std::uint32_t>{0x10000001u, 0x10000002u}));
    // These are the words of the second event. The Send that raised it had returned long before,
    // so the library must have kept its own copy of the words and bytes.
    EXPECT_EQ(listener.params, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(listener.data, (std::vector<std::uint8_t>{0xCD, 0xEF}));
    EXPECT_NE(secondThread, std::this_thread::get_id());
}

TEST_F(Events, CallbacksOfBothClassesMayEachRaiseTheOthersClass)
{
    Watchdog watchdog("two callbacks raising each other's class");
    // Holds each callback until the other is running too, so the events they cause are certain to
    // meet a busy class.
    Latch bothRunning(2);
    Listener data, status;
    data.body = [&](std::uint32_t code) {
        // The event that arrives later has another code and skips this part. Otherwise it would
        // stop at the latch and raise further events.
        if (code == 0x10000001u) {
            EXPECT_TRUE(bothRunning.ArriveAndWait());
            std::uint64_t value = 0;
            EXPECT_EQ(hublane->GetProperty(handle, 0, 1, &value), HL_OK);  // raises a status event here
        }
        return HL_OK;
    };
    status.body = [&](std::uint32_t code) {
        if (code == 0x40000001u) {
            EXPECT_TRUE(bothRunning.ArriveAndWait());
            std::uint64_t value = 0;
            EXPECT_EQ(hublane->GetCapability(handle, 0, 0, &value), HL_OK);  // raises a data event here
        }
        return HL_OK;
    };
    // Armed in advance: the property call made by the data callback raises a status event, and the
    // capability call made by the status callback raises a data event.
    fake().RaiseDuring(FakeOp::GetProperty, FakeEvent{0x40000002u, {}, {}});
    fake().RaiseDuring(FakeOp::GetCapability, FakeEvent{0x10000002u, {}, {}});
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &data), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, ListenToo, &status), HL_OK);
    auto first = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
    auto second = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x40000001u, {}, {}});
    ASSERT_TRUE(fake().JoinAsync(first).has_value());
    ASSERT_TRUE(fake().JoinAsync(second).has_value());
    // Each class saw its own event first and the one caused by the other callback second. If
    // either had waited for the busy class, both threads would have stood still.
    EXPECT_EQ(data.codes, (std::vector<std::uint32_t>{0x10000001u, 0x10000002u}));
    EXPECT_EQ(status.codes, (std::vector<std::uint32_t>{0x40000001u, 0x40000002u}));
}

TEST_F(Events, ARegistrationFromInsideASerialisedCallDoesNotWaitForAnotherThreadsCallback)
{
    Watchdog watchdog("registration inside Send against a callback that sends");
    Event inside, proceed;
    Listener old, replacement, status;
    std::atomic<HL_RESULT> sendResult{0xFFFFFFFFu};
    old.body = SendWhenLetGo(inside, proceed, sendResult);
    status.body = [&](std::uint32_t) {
        // Returns the registration's result, which thereby becomes the result of the event and can
        // be read from the recorded Send.
        return hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, ListenToo, &replacement);
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &old), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Listen, &status), HL_OK);
    auto ticket = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
    ASSERT_TRUE(inside.Wait());

    fake().RaiseDuring(FakeOp::Send, FakeEvent{0x40000001u, {}, {}});
    // The Send holds the operation lock while its event registers a new data callback. The old
    // callback will need that lock, so the registration must return without waiting for it.
    EXPECT_EQ(SendByte(), HL_OK);
    EXPECT_EQ(LastCall(fake(), FakeOp::Send).eventResult, HL_OK);  // the registration's result
    EXPECT_EQ(status.calls.load(), 1);

    proceed.Set();
    ASSERT_TRUE(fake().JoinAsync(ticket).has_value());
    EXPECT_EQ(sendResult.load(), HL_OK);
    // Raised after the old callback has ended, this event shows that the registration made in the
    // middle of the Send took effect.
    EXPECT_EQ(Raise(0x10000002u), HL_OK);
    EXPECT_EQ(old.calls.load(), 1);
    EXPECT_EQ(replacement.calls.load(), 1);
}

TEST_F(Events, ACloseFromACallbackEndsARegistrationThatWaitsForIt)
{
    Watchdog watchdog("close from a callback against a registration");
    Event inside, proceed;
    Listener closer, replacement;
    std::atomic<HL_RESULT> closeResult{0xFFFFFFFFu};
    closer.body = [&](std::uint32_t) {
        inside.Set();
        EXPECT_TRUE(proceed.Wait());
        closeResult = hublane->Close(handle);  // waits for the registration's call
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Listen, &closer), HL_OK);
    auto ticket = fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x10000001u, {}, {}});
    ASSERT_TRUE(inside.Wait());

    std::atomic<HL_RESULT> registerResult{0xFFFFFFFFu};
    Event registered;
    std::thread registrar([&] {
        registerResult = hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, ListenToo, &replacement);
        registered.Set();
    });
    EXPECT_FALSE(registered.Wait(100ms));  // it waits for the running callback
    proceed.Set();
    ASSERT_TRUE(fake().JoinAsync(ticket).has_value());
    // The two calls depend on each other: the close waits for the registration to leave, and the
    // registration waits for the callback that makes the close. Ending the registration early
    // breaks the circle.
    registrar.join();
    EXPECT_EQ(closeResult.load(), HL_OK);
    EXPECT_EQ(registerResult.load(), HL_ERR_INVALID_HANDLE);  // the connection went first
    EXPECT_EQ(fake().ControlsDeleted(), 1u);
    // A registration that failed must leave nothing behind that could still be called.
    EXPECT_EQ(replacement.calls.load(), 0);
}

TEST_F(Events, ModuleLevelCallbacksOfTwoModulesMayCallIntoEachOther)
{
    Watchdog watchdog("module-level callbacks of two modules");
    Latch bothRunning(2);
    Listener listener;
    std::atomic<int> registrations{0};
    listener.body = [&](std::uint32_t code) {
        // The first two codes start the exchange; 0x80000003 and 0x80000004 are the events raised
        // inside IsPortAlive and return at once. Without the check they would arrive at the latch
        // and ask about ports again.
        if (code == 0x80000001u || code == 0x80000002u) {
            EXPECT_TRUE(bothRunning.ArriveAndWait());
            // The other module raises a module-level event on this thread
            // while its own callback runs.
            HL_OPEN_PARAM param = Param(code == 0x80000001u ? HL_PORT_PARALLEL : HL_PORT_SERIAL);
            static_cast<void>(hublane->IsPortAlive(&param));
            // And the registration reaches the other binding meanwhile.
            if (hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Listen, &listener) == HL_OK) {
                ++registrations;
            }
        }
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Listen, &listener), HL_OK);
    Fake(HL_PORT_SERIAL).RaiseDuring(FakeOp::IsPortAlive, FakeEvent{0x80000003u, {}, {}});
    Fake(HL_PORT_PARALLEL).RaiseDuring(FakeOp::IsPortAlive, FakeEvent{0x80000004u, {}, {}});
    auto first = Fake(HL_PORT_SERIAL).RaiseEventAsync(EventTarget::Module(), FakeEvent{0x80000001u, {}, {}});
    auto second = Fake(HL_PORT_PARALLEL).RaiseEventAsync(EventTarget::Module(), FakeEvent{0x80000002u, {}, {}});
    ASSERT_TRUE(Fake(HL_PORT_SERIAL).JoinAsync(first).has_value());
    ASSERT_TRUE(Fake(HL_PORT_PARALLEL).JoinAsync(second).has_value());
    // One from each callback. Both must succeed although each was made from inside a running
    // module-level callback.
    EXPECT_EQ(registrations.load(), 2);
    std::vector<std::uint32_t> codes = listener.codes;
    // Two threads add to the list, so its order varies from run to run. Sorting leaves the real
    // claim: each of the four events was delivered exactly once.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{0x80000001u, 0x80000002u, 0x80000003u, 0x80000004u}));
}

}  // namespace
}  // namespace hublane::test
