// IO modules that misbehave: entries and control operations that throw
// C++ exceptions, results that are not the library's own, a success that
// brings no control, events with null pointers and non-zero counts, events
// from many threads at once, and events that reach a connection while its
// control is being deleted. No exception may leave an export, every call
// gets a result code, and the library's state stays whole.
#include "support/fake_module_fixture.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace hublane::test {
namespace {

class HostileModule : public FakeModuleFixture {
protected:
    void SetUp() override
    {
        Start();
        handle = OpenOk();
        ASSERT_EQ(hublane->Lock(handle), HL_OK);
    }
    FakeModule& fake() { return Fake(HL_PORT_SERIAL); }
    // Brings the connection back to open and locked.
    void Restore()
    {
        HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
        EXPECT_EQ(hublane->PortOpen(handle, &param), HL_OK);
        EXPECT_EQ(hublane->Lock(handle), HL_OK);
    }

    HL_HANDLE handle = 0;
};

// Runs call on a thread of its own and returns its result: a lock that a
// throw left held on the test thread would stop it there.
HL_RESULT OnAnotherThread(const std::function<HL_RESULT()>& call)
{
    Watchdog watchdog("a call after a throwing module call");
    HL_RESULT result = 0xFFFFFFFFu;
    std::thread([&] { result = call(); }).join();
    return result;
}

struct SlotRow {
    FakeOp op;
    // Brings the connection into the state in which the call reaches op.
    std::function<void(const HublaneApi&, HL_HANDLE)> prepare;
    std::function<HL_RESULT(const HublaneApi&, HL_HANDLE)> call;
};

std::vector<SlotRow> SlotRows()
{
    static unsigned char buffer[4];
    static std::uint32_t word;
    static std::uint64_t value;
    auto none = [](const HublaneApi&, HL_HANDLE) {};
    return {
        {FakeOp::Open, [](const HublaneApi& api, HL_HANDLE h) { api.PortClose(h); },
         [](const HublaneApi& api, HL_HANDLE h) {
             HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
             return api.PortOpen(h, &param);
         }},
        {FakeOp::Close, none, [](const HublaneApi& api, HL_HANDLE h) { return api.PortClose(h); }},
        {FakeOp::Lock, [](const HublaneApi& api, HL_HANDLE h) { api.Unlock(h); },
         [](const HublaneApi& api, HL_HANDLE h) { return api.Lock(h); }},
        {FakeOp::Unlock, none, [](const HublaneApi& api, HL_HANDLE h) { return api.Unlock(h); }},
        {FakeOp::Send, none,
         [](const HublaneApi& api, HL_HANDLE h) { return api.Send(h, 1, 2, buffer, 3, &word); }},
        {FakeOp::CancelOperation, none, [](const HublaneApi& api, HL_HANDLE h) { return api.CancelOperation(h); }},
        {FakeOp::ResetDevice, none, [](const HublaneApi& api, HL_HANDLE h) { return api.ResetDevice(h); }},
        {FakeOp::ExtendFunction, none,
         [](const HublaneApi& api, HL_HANDLE h) {
             return api.ExtendFunction(h, 1, 2, buffer, 3, buffer, 4, &word);
         }},
        {FakeOp::GetProperty, none,
         [](const HublaneApi& api, HL_HANDLE h) { return api.GetProperty(h, 0, 1, &value); }},
        {FakeOp::SetProperty, none,
         [](const HublaneApi& api, HL_HANDLE h) { return api.SetProperty(h, 0, 1, 5); }},
        {FakeOp::GetCapability, none,
         [](const HublaneApi& api, HL_HANDLE h) { return api.GetCapability(h, 0, 1, &value); }},
    };
}

// A throw from any control slot fails that call and changes nothing: the
// same call, made again on another thread, reaches the module again (so
// no state bit moved and no lock stayed held) and succeeds.
TEST_F(HostileModule, ThrowingControlOperationFailsOnlyThatCall)
{
    for (const SlotRow& row : SlotRows()) {
        SCOPED_TRACE(FakeOpName(row.op));
        row.prepare(hublane.Api(), handle);
        const std::size_t before = fake().Calls(row.op).size();
        fake().ThrowNext(row.op);
        EXPECT_EQ(row.call(hublane.Api(), handle), HL_ERR_FAILED);
        EXPECT_EQ(OnAnotherThread([&] { return row.call(hublane.Api(), handle); }), HL_OK);
        const auto calls = fake().Calls(row.op);
        ASSERT_EQ(calls.size(), before + 2);
        EXPECT_EQ(calls[before].result, FAKE_MODULE_THROWN);
        EXPECT_EQ(calls[before + 1].result, HL_OK);
        Restore();
    }
    EXPECT_EQ(fake().LateCalls(), 0u);
}

TEST_F(HostileModule, ThrowingEntriesGiveFailedAndLeaveNothingHalfMade)
{
    HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
    HL_HANDLE slot = 0xDEAD;

    // "CreateControl": no connection, no control.
    fake().ThrowNext(FakeOp::CreateControl);
    EXPECT_EQ(hublane->Open(&param, &slot), HL_ERR_FAILED);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(fake().LiveControls(), 1u);  // the fixture's own connection

    // The control's Open at HL_Open: the control goes back to the module.
    slot = 0xDEAD;
    fake().ThrowNext(FakeOp::Open);
    EXPECT_EQ(hublane->Open(&param, &slot), HL_ERR_FAILED);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(fake().LiveControls(), 1u);
    EXPECT_EQ(fake().Calls(FakeOp::DeleteControl).size(), 1u);

    // "DeleteControl": the connection is gone all the same.
    fake().ThrowNext(FakeOp::DeleteControl);
    EXPECT_EQ(hublane->Close(handle), HL_ERR_FAILED);
    EXPECT_EQ(hublane->Lock(handle), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(fake().LiveControls(), 0u);

    // "IsPortAlive".
    fake().ThrowNext(FakeOp::IsPortAlive);
    EXPECT_EQ(hublane->IsPortAlive(&param), HL_ERR_FAILED);
    EXPECT_EQ(hublane->IsPortAlive(&param), HL_OK);

    // A new connection still works, and "Terminate" may throw too: the
    // library shuts down and starts again.
    const HL_HANDLE again = OpenOk();
    EXPECT_EQ(hublane->Lock(again), HL_OK);
    fake().ThrowNext(FakeOp::Terminate);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    EXPECT_EQ(fake().LiveControls(), 0u);
    EXPECT_EQ(fake().TerminateCalls(), 1u);
    EXPECT_EQ(hublane->Initialize(), HL_OK);
    EXPECT_NE(OpenOk(), 0u);
    EXPECT_EQ(fake().LateCalls(), 0u);
}

TEST_F(HostileModule, ThrowingCloseAtShutDownStillHandsTheControlBack)
{
    fake().ThrowNext(FakeOp::Close);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    EXPECT_EQ(fake().LiveControls(), 0u);
    EXPECT_EQ(fake().ControlsLiveAtTerminate(), 0u);
}

// A module-level registration tells the module through a temporary
// control; whatever throws there, the registration stands.
TEST_F(HostileModule, ThrowsDuringAModuleLevelRegistrationDoNotUndoIt)
{
    std::atomic<int> calls{0};
    auto callback = [](std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                       void* user) -> HL_RESULT {
        ++*static_cast<std::atomic<int>*>(user);
        return HL_OK;
    };
    for (FakeOp op : {FakeOp::CreateControl, FakeOp::ExtendFunction, FakeOp::DeleteControl}) {
        SCOPED_TRACE(FakeOpName(op));
        fake().ThrowNext(op);
        EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, callback, &calls), HL_OK);
        const int before = calls.load();
        EXPECT_EQ(fake().RaiseEvent(EventTarget::Module(), FakeEvent{0x80000001u, {}, {}}), HL_OK);
        EXPECT_EQ(calls.load(), before + 1);
    }
    EXPECT_EQ(fake().LiveControls(), 1u);  // only the fixture's connection
}

using HostileModuleStart = FakeModuleFixture;

TEST_F(HostileModuleStart, ThrowingInitializeLeavesThatPortTypeWithoutAModule)
{
    Start(AllHealthy(), false);
    FakeModule& serial = Fake(HL_PORT_SERIAL);
    serial.ThrowNext(FakeOp::Initialize);
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
    HL_HANDLE slot = 0xDEAD;
    EXPECT_EQ(hublane->Open(&param, &slot), HL_ERR_NO_MODULE);
    EXPECT_EQ(OpenOk(HL_PORT_USB), 2u);  // the refused open used handle 1
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    EXPECT_EQ(serial.TerminateCalls(), 0u);  // a module that failed to start is not stopped
}

// Results that are not the library's own come back unchanged; a success
// that brings no control is no connection.
TEST_F(HostileModule, OddResultsComeBackUnchangedOrFail)
{
    const HL_RESULT odd[] = {0x00000001u, 0x7FFFFFFFu, 0xC0DE0005u, HL_ERR_INVALID_HANDLE};
    for (const SlotRow& row : SlotRows()) {
        for (HL_RESULT code : odd) {
            SCOPED_TRACE(::testing::Message() << FakeOpName(row.op) << " " << std::hex << code);
            row.prepare(hublane.Api(), handle);
            fake().SetResultOnce(row.op, code);
            EXPECT_EQ(row.call(hublane.Api(), handle), code);
            Restore();
        }
    }
    HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
    fake().SetResultOnce(FakeOp::IsPortAlive, 0xC0DE0006u);
    EXPECT_EQ(hublane->IsPortAlive(&param), 0xC0DE0006u);
    fake().SetResultOnce(FakeOp::DeleteControl, 0xC0DE0007u);
    EXPECT_EQ(hublane->Close(handle), 0xC0DE0007u);
    EXPECT_EQ(hublane->Lock(handle), HL_ERR_INVALID_HANDLE);

    fake().SetQuirk(FakeQuirk::ControllessCreate, true);
    HL_HANDLE slot = 0xDEAD;
    EXPECT_EQ(hublane->Open(&param, &slot), HL_ERR_FAILED);
    EXPECT_EQ(slot, 0u);
    fake().SetQuirk(FakeQuirk::ControllessCreate, false);
    EXPECT_EQ(fake().LateCalls(), 0u);  // nothing went to "DeleteControl" for no control
}

struct Seen {
    std::atomic<int> calls{0};
    std::uint32_t count = 0;
    const std::uint32_t* params = reinterpret_cast<const std::uint32_t*>(1);
    std::uint32_t length = 0;
    const void* data = &length;
};

HL_RESULT Remember(std::uint32_t, std::uint32_t count, const std::uint32_t* params, std::uint32_t length,
                   const void* data, void* user)
{
    auto* seen = static_cast<Seen*>(user);
    seen->count = count;
    seen->params = params;
    seen->length = length;
    seen->data = data;
    ++seen->calls;
    return 0x77u;
}

// Counts with null pointers: the record shows "NULL", the callback gets
// what the module passed, and the port reads no parameter word.
TEST_F(HostileModule, NullPointersWithCountsAreShownAsNullAndPassedOn)
{
    Seen status, data;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Remember, &status), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Remember, &data), HL_OK);
    capture.Clear();
    // The lock-lost code with a count but no words: the lock stays.
    EXPECT_EQ(fake().RaiseRaw(EventTarget::Handle(handle), {0x40000003u, 2, nullptr, 5, nullptr}), 0x77u);
    EXPECT_EQ(fake().RaiseRaw(EventTarget::Handle(handle), {0x10000000u, 1, nullptr, 9, nullptr}), 0x77u);
    EXPECT_EQ(status.count, 2u);
    EXPECT_EQ(status.params, nullptr);
    EXPECT_EQ(status.length, 5u);
    EXPECT_EQ(status.data, nullptr);
    EXPECT_EQ(data.count, 1u);
    EXPECT_EQ(data.params, nullptr);
    EXPECT_EQ(data.data, nullptr);
    const std::string module = Hex(ModuleOfAddress(reinterpret_cast<const void*>(hublane->Initialize)));
    const std::string callback = Hex(reinterpret_cast<const void*>(&Remember));
    EXPECT_EQ(capture.Texts(),
              (std::vector<WString>{
                  Wide("Event," + module + ",," + callback + ",40000003,2,NULL,5,NULL," + Hex(&status)),
                  Wide("Event," + module + ",," + callback + ",10000000,1,NULL,9,NULL," + Hex(&data)),
              }));
    unsigned char byte = 0;
    std::uint32_t word = 0;
    EXPECT_EQ(hublane->Send(handle, 0, 0, &byte, 1, &word), HL_OK);
}

// Eight threads raise at once on one connection, each of both classes,
// while the application replaces the status callback over and over: every
// event is answered, none is lost, and each writes one record.
TEST_F(HostileModule, EventsFromManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    Seen status, data;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Remember, &status), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, Remember, &data), HL_OK);
    capture.Clear();
    Watchdog watchdog("events from many threads");
    std::atomic<int> ready{0};
    Event go;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const FakeEvent event{t % 2 == 0 ? 0x40000001u : 0x10000001u,
                                  {static_cast<std::uint32_t>(t)},
                                  {static_cast<std::uint8_t>(t)}};
            ++ready;
            go.Wait();
            for (int i = 0; i < kEach; ++i) {
                if (fake().RaiseEvent(EventTarget::Handle(handle), event) != 0x77u) {
                    ++wrong;
                }
            }
        });
    }
    while (ready.load() < kThreads) {
        std::this_thread::yield();
    }
    go.Set();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Remember, &status), HL_OK);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(status.calls.load() + data.calls.load(), kThreads * kEach);
    int events = 0;
    for (const WString& text : capture.Texts()) {
        events += text.rfind(Wide("Event,"), 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(events, kThreads * kEach);
}

// A module that breaks its contract and raises on a connection's sink while
// "DeleteControl" for it runs, from inside that call and from another
// thread: the port is still whole then, and answers; the close has begun,
// so no callback is called any more.
TEST_F(HostileModule, EventsDuringDeleteControlFindThePortWhole)
{
    Seen status;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Remember, &status), HL_OK);
    fake().SetQuirk(FakeQuirk::BreakSinkContract, true);

    // From inside "DeleteControl", on the closing thread.
    fake().RaiseDuring(FakeOp::DeleteControl, FakeEvent{0x40000001u, {1}, {}});
    EXPECT_EQ(hublane->Close(handle), HL_OK);
    auto deletes = fake().Calls(FakeOp::DeleteControl);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_TRUE(deletes[0].eventRaised);
    EXPECT_EQ(deletes[0].eventResult, HL_OK);
    EXPECT_EQ(status.calls.load(), 0);

    // From another thread while "DeleteControl" is held.
    const HL_HANDLE second = OpenOk();
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, second, Remember, &status), HL_OK);
    const std::uint32_t control = fake().Calls(FakeOp::CreateControl).back().control;
    Watchdog watchdog("an event during DeleteControl");
    fake().Block(FakeOp::DeleteControl);
    HL_RESULT closed = 0xFFFFFFFFu;
    std::thread closer([&] { closed = hublane->Close(second); });
    ASSERT_TRUE(fake().WaitEntered(FakeOp::DeleteControl));
    EXPECT_EQ(fake().RaiseEvent(EventTarget::Control(control), FakeEvent{0x40000001u, {2}, {}}), HL_OK);
    fake().Release(FakeOp::DeleteControl);
    closer.join();
    EXPECT_EQ(closed, HL_OK);
    EXPECT_EQ(status.calls.load(), 0);
    fake().SetQuirk(FakeQuirk::BreakSinkContract, false);
}

// A module that raises module-level events after its "Terminate" returned
// (and stays loaded): the events are refused, no callback runs, and the
// next HL_Initialize starts with no module-level callback.
TEST_F(HostileModule, ModuleLevelEventsAfterTerminateAreRefused)
{
    Seen seen;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Remember, &seen), HL_OK);
    EXPECT_EQ(fake().RaiseEvent(EventTarget::Module(), FakeEvent{0x80000001u, {1}, {}}), 0x77u);
    EXPECT_EQ(seen.calls.load(), 1);
    fake().SetQuirk(FakeQuirk::LateModuleEvents, true);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    for (int cycle = 0; cycle < 2; ++cycle) {
        EXPECT_EQ(fake().RaiseEvent(EventTarget::Module(), FakeEvent{0x80000001u, {2}, {}}),
                  HL_ERR_NOT_INITIALIZED);
        ASSERT_EQ(hublane->Initialize(), HL_OK);
        ASSERT_EQ(hublane->Terminate(), HL_OK);
    }
    fake().SetQuirk(FakeQuirk::LateModuleEvents, false);
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    EXPECT_EQ(fake().RaiseEvent(EventTarget::Module(), FakeEvent{0x80000001u, {3}, {}}), HL_OK);
    EXPECT_EQ(seen.calls.load(), 1);
}

// A module-level registration ends with HL_Terminate also on the binding of
// a module that refused to start, so that the module finds no callback
// once it starts in a later cycle.
TEST_F(HostileModule, AModuleLevelRegistrationEndsAtTerminateAlsoForAModuleThatDidNotStart)
{
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    fake().SetResultOnce(FakeOp::Initialize, 0xE0000001u);
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    Seen seen;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, Remember, &seen), HL_OK);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    EXPECT_EQ(fake().RaiseEvent(EventTarget::Module(), FakeEvent{0x80000001u, {1}, {}}), HL_OK);
    EXPECT_EQ(seen.calls.load(), 0);
}

}  // namespace
}  // namespace hublane::test
