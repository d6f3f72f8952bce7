// The module SDK against the bare contract: every slot of an SDK control,
// called through the C view of the vtable, reaches its own hook with its
// own arguments; the entry points that HL_DEFINE_MODULE makes run the
// lifetimes as documented; event sources stop, wait and survive their
// control's deletion from inside an event.
#include "unit/module_sdk/vtable_calls.h"

#include "support/sync.h"

#include <hublane/module_sdk.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using hublane::sdk::CControlBase;
using hublane::sdk::CEventSource;
using hublane::sdk::CModuleBase;
using hublane::sdk::CModuleHost;
using hublane::test::Event;
using hublane::test::Watchdog;

// The hook that ran last, with the arguments it saw.
struct HookRecord {
    // Hooks number from 1, so 0 in a cleared record means that no hook has run.
    unsigned slot = 0;
    std::vector<std::uint64_t> args;
};

class ProbeModule final : public CModuleBase {
public:
    HL_RESULT DoInitialize() override { return initResult; }
    HL_RESULT DoIsPortAlive(const HL_OPEN_PARAM* param) override { return param->moduleValue0; }
    // Static because a test must choose the answer before Initialize, when the host has no module
    // object to set it on.
    static inline HL_RESULT initResult = HL_OK;
};

std::uint64_t Addr(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// Each hook answers 0x70000000 + its slot and records its arguments.
class ProbeControl final : public CControlBase {
public:
    // The host passes the module in, and keeping its address lets a test compare it with Module().
    // Bare below takes a sink alone, and the host accepts that shape too.
    ProbeControl(ProbeModule& module, IPortEvent* sink) : CControlBase(sink), module(&module) {}
    ~ProbeControl() override { ++destroyed; }

    HookRecord last;
    ProbeModule* module;
    // Static so that it can be read after the control is gone. It is not reset between tests, so
    // compare it with a count taken before the deletion.
    static inline int destroyed = 0;
    static inline bool throwInLock = false;

    HL_RESULT DoShutdown() override { return 0x7000DEADu; }

protected:
    // Overwrites the previous record, so last holds only the latest call. Slot 10, for example,
    // answers 0x7000000A.
    HL_RESULT Hook(unsigned slot, std::vector<std::uint64_t> args)
    {
        last = {slot, std::move(args)};
        return 0x70000000u + slot;
    }
    HL_RESULT DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE handle) override
    {
        return Hook(1, {Addr(param), handle});
    }
    HL_RESULT DoClose() override { return Hook(2, {}); }
    HL_RESULT DoLock() override
    {
        if (throwInLock) {
            throw std::runtime_error("lock failed");
        }
        return Hook(3, {});
    }
    HL_RESULT DoUnlock() override { return Hook(4, {}); }
    HL_RESULT DoSend(uint32_t v1, uint32_t v2, const void* buffer, uint32_t v3, uint32_t* word) override
    {
        *word = 0x55;
        return Hook(5, {v1, v2, Addr(buffer), v3});
    }
    HL_RESULT DoCancelOperation() override { return Hook(6, {}); }
    HL_RESULT DoResetDevice() override { return Hook(7, {}); }
    HL_RESULT DoExtendFunction(uint32_t v1, uint32_t v2, const void* in, uint32_t v3, void* out, uint32_t v4,
                               uint32_t* word) override
    {
        *word = 0x88;
        return Hook(8, {v1, v2, Addr(in), v3, Addr(out), v4});
    }
    HL_RESULT DoGetProperty(uint32_t v1, uint32_t id, uint64_t* value) override
    {
        *value = 0x99;
        return Hook(9, {v1, id});
    }
    HL_RESULT DoSetProperty(uint32_t v1, uint32_t id, uint64_t value) override
    {
        return Hook(10, {v1, id, value});
    }
    HL_RESULT DoGetCapability(uint32_t v1, uint32_t v2, uint64_t* value) override
    {
        *value = 0xBB;
        return Hook(11, {v1, v2});
    }
};

}  // namespace

// Stands outside the unnamed namespace because it defines the entry points, Initialize to
// IsPortAlive, and hl_sdk_module_host, which the tests below use directly without a loader.
HL_DEFINE_MODULE(ProbeModule, ProbeControl);

// The exports have the contract's types.
static_assert(std::is_same_v<decltype(&Initialize), HL_MODULE_INITIALIZE_FN>);
static_assert(std::is_same_v<decltype(&Terminate), HL_MODULE_TERMINATE_FN>);
static_assert(std::is_same_v<decltype(&CreateControl), HL_MODULE_CREATE_CONTROL_FN>);
static_assert(std::is_same_v<decltype(&DeleteControl), HL_MODULE_DELETE_CONTROL_FN>);
static_assert(std::is_same_v<decltype(&IsPortAlive), HL_MODULE_IS_PORT_ALIVE_FN>);
// A control is an IPortControl and nothing else in front of it.
static_assert(std::is_base_of_v<IPortControl, CControlBase>);
// The C view calls through the object's vtable pointer, so a control needs virtual functions. That
// the interface also sits at the very start of the object is checked at run time in the slot test.
static_assert(std::is_polymorphic_v<ProbeControl>);

namespace {

// A sink that records events, and can run an action inside one.
class RecordingSink final : public IPortEvent {
public:
    HL_RESULT OnEvent(uint32_t code, uint32_t paramCount, const uint32_t* params, uint32_t, const void*) override
    {
        // Recorded before the action runs, so an event whose action throws still counts. There is
        // no lock here: a test must join the raising thread before it reads codes.
        codes.push_back(code);
        if (paramCount > 0) {
            firstParam = params[0];
        }
        if (inside) {
            inside();
        }
        // Code 0x40000003 comes back as 0xA0000003, which shows that the sink's own answer
        // travelled through the source.
        return 0x60000000u + code;
    }
    std::vector<uint32_t> codes;
    uint32_t firstParam = 0;
    std::function<void()> inside;
};

class ModuleSdk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The statics outlive a test, so each one starts by resetting them. initResult has to be
        // set before Initialize, which returns it.
        ProbeModule::initResult = HL_OK;
        ProbeControl::throwInLock = false;
        ASSERT_EQ(Initialize(&moduleSink), HL_OK);
    }
    // A test that ends the module itself starts it again before it returns, so that this call has
    // a module to end.
    void TearDown() override { Terminate(); }

    ProbeControl* Create(IPortEvent* sink)
    {
        IPortControl* control = nullptr;
        EXPECT_EQ(CreateControl(sink, &control), HL_OK);
        // The downcast is unchecked: it holds because HL_DEFINE_MODULE was given ProbeControl as
        // its control type. The caller owns the result and ends it with DeleteControl.
        return static_cast<ProbeControl*>(static_cast<CControlBase*>(control));
    }

    // Goes to Initialize, while sink goes to the controls and event sources, so module events
    // cannot mix into the codes that the tests count. As fixture members both outlive the
    // Terminate in TearDown.
    RecordingSink moduleSink;
    RecordingSink sink;
};

TEST_F(ModuleSdk, EverySlotThroughTheCVtableReachesItsOwnHookWithItsArguments)
{
    ProbeControl* control = Create(&sink);
    // The C view sees the same object address as the C++ base.
    ASSERT_EQ(static_cast<void*>(static_cast<IPortControl*>(control)), static_cast<void*>(control));
    struct Case {
        unsigned slot;
        std::vector<std::uint64_t> args;
    };
    // These are the literals of CallSlotFromC, and the two must change together. Slot 5, for
    // example, gets 51, 52, 0x5050 and 53, so a shifted slot or swapped arguments show. The handle
    // of slot 1 and the value of slot 10 need 64 bits, so a truncation shows too.
    const std::vector<Case> cases = {
        {1, {0x1010, 0x1122334455667788u}},
        {2, {}},
        {3, {}},
        {4, {}},
        {5, {51, 52, 0x5050, 53}},
        {6, {}},
        {7, {}},
        {8, {81, 82, 0x8080, 83, 0x8181, 84}},
        {9, {91, 92}},
        {10, {101, 102, 0x1030000000000001u}},
        {11, {111, 112}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("slot " + std::to_string(c.slot));
        uint32_t word = 0;
        uint64_t value = 0;
        control->last = {};
        EXPECT_EQ(CallSlotFromC(static_cast<IPortControl*>(control), c.slot, &word, &value), 0x70000000u + c.slot);
        EXPECT_EQ(control->last.slot, c.slot);
        EXPECT_EQ(control->last.args, c.args);
    }
    uint32_t word = 0;
    uint64_t value = 0;
    control->last = {};
    // Slot 0 returns nothing and the HL_OK is written in CallSlotFromC itself, so the empty record
    // is the real check.
    EXPECT_EQ(CallSlotFromC(static_cast<IPortControl*>(control), 0, &word, &value), HL_OK);
    EXPECT_EQ(control->last.slot, 0u) << "slot 0 runs no hook";
    EXPECT_EQ(DeleteControl(control), 0x7000DEADu) << "DoShutdown's result is the entry's result";
}

TEST_F(ModuleSdk, HooksLeftAloneAnswerNotSupportedAndExceptionsBecomeFailed)
{
    struct Bare final : CControlBase {
        using CControlBase::CControlBase;
    };
    CModuleHost<CModuleBase, Bare> host;
    ASSERT_EQ(host.Initialize(nullptr), HL_OK);
    IPortControl* bare = nullptr;
    ASSERT_EQ(host.CreateControl(nullptr, &bare), HL_OK);
    for (unsigned slot = 1; slot <= 11; ++slot) {
        uint32_t word = 0;
        uint64_t value = 0;
        EXPECT_EQ(CallSlotFromC(bare, slot, &word, &value), HL_MODULE_NOT_SUPPORTED) << "slot " << slot;
    }
    HL_OPEN_PARAM param{};
    EXPECT_EQ(host.IsPortAlive(&param), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(host.DeleteControl(bare), HL_OK);
    EXPECT_EQ(host.Terminate(), HL_OK);

    ProbeControl::throwInLock = true;
    ProbeControl* control = Create(&sink);
    // An exception must not cross the vtable, whose caller may be C, so Lock turns it into a
    // result code.
    EXPECT_EQ(control->Lock(), HL_MODULE_FAILED);
    DeleteControl(control);
}

// Close ends a Send that blocks: the SDK cancels the control's operations
// before it closes the port.
TEST_F(ModuleSdk, CloseEndsABlockedSendBeforeItCloses)
{
    Watchdog watchdog("close against a blocked send");
    struct Blocking final : CControlBase {
        using CControlBase::CControlBase;
        Event entered, cancelled;
        std::atomic<bool> closedBeforeCancel{false};
        HL_RESULT DoSend(uint32_t, uint32_t, const void*, uint32_t, uint32_t*) override
        {
            entered.Set();
            // The two answers tell a Send woken by the cancel from one whose wait gave up.
            return cancelled.Wait() ? 0x7000CA9Cu : HL_MODULE_FAILED;
        }
        HL_RESULT DoCancelOperation() override
        {
            cancelled.Set();
            return HL_OK;
        }
        HL_RESULT DoClose() override
        {
            // True if DoClose ran before the cancel, or without any.
            closedBeforeCancel = !cancelled.IsSet();
            return HL_OK;
        }
    };
    CModuleHost<CModuleBase, Blocking> host;
    ASSERT_EQ(host.Initialize(nullptr), HL_OK);
    IPortControl* control = nullptr;
    ASSERT_EQ(host.CreateControl(nullptr, &control), HL_OK);
    HL_RESULT sent = 0;
    std::thread sender([&] {
        uint32_t word = 0;
        const char byte = 1;
        sent = control->Send(0, 0, &byte, 1, &word);
    });
    auto* blocking = static_cast<Blocking*>(static_cast<CControlBase*>(control));
    // Close has to find the sender already inside DoSend, or there would be no blocked call to
    // end.
    ASSERT_TRUE(blocking->entered.Wait());
    EXPECT_EQ(control->Close(), HL_OK);
    sender.join();
    EXPECT_EQ(sent, 0x7000CA9Cu);
    EXPECT_FALSE(blocking->closedBeforeCancel.load());
    EXPECT_EQ(host.DeleteControl(control), HL_OK);
    EXPECT_EQ(host.Terminate(), HL_OK);
}

TEST_F(ModuleSdk, EntryPointsRunTheModuleLifetime)
{
    EXPECT_EQ(Initialize(&moduleSink), HL_MODULE_NOT_INITIALIZED) << "a second Initialize is refused";
    HL_OPEN_PARAM param{0x4321, 4, 0, 0};
    EXPECT_EQ(IsPortAlive(&param), 0x4321u);
    // The entry point refuses null itself, because DoIsPortAlive would dereference it.
    EXPECT_EQ(IsPortAlive(nullptr), HL_ERR_INVALID_PARAMETER);

    ProbeControl* control = Create(&sink);
    EXPECT_EQ(control->module, hl_sdk_module_host.Module()) << "controls get the live module object";
    const int destroyedBefore = ProbeControl::destroyed;
    DeleteControl(control);
    EXPECT_EQ(ProbeControl::destroyed, destroyedBefore + 1);

    EXPECT_EQ(Terminate(), HL_OK);
    // Starts as a non-null pointer that is never dereferenced, so that the null check below proves
    // that CreateControl clears its output when it refuses.
    IPortControl* none = reinterpret_cast<IPortControl*>(&param);
    EXPECT_EQ(CreateControl(&sink, &none), HL_MODULE_NOT_INITIALIZED);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(IsPortAlive(&param), HL_MODULE_NOT_INITIALIZED);

    ProbeModule::initResult = 0x80004005u;
    EXPECT_EQ(Initialize(&moduleSink), 0x80004005u) << "DoInitialize's refusal is the result";
    EXPECT_EQ(hl_sdk_module_host.Module(), nullptr);
    ProbeModule::initResult = HL_OK;
    // A refused start leaves the host empty and able to start again. This also gives TearDown a
    // module to end.
    EXPECT_EQ(Initialize(&moduleSink), HL_OK);
}

TEST_F(ModuleSdk, EventSourceRaisesUntilShutdownAndSwallowsExceptions)
{
    CEventSource none(nullptr);
    EXPECT_EQ(none.Raise(0x40000003u, {3}), HL_OK) << "a null sink is ignored";

    CEventSource source(&sink);
    EXPECT_EQ(source.Raise(0x40000003u, {3}), 0x60000000u + 0x40000003u) << "the sink's answer comes back";
    EXPECT_EQ(sink.firstParam, 3u);
    // The shared handle uses the same state as source, so the Shutdown below silences it as well.
    auto shared = source.Share();
    sink.inside = [] { throw std::runtime_error("callback failed"); };
    EXPECT_EQ(shared.RaiseData(0x10000001u, "x", 1), HL_MODULE_FAILED);
    sink.inside = nullptr;

    source.Shutdown();
    EXPECT_EQ(source.Raise(0x10000001u, {}), HL_OK);
    EXPECT_EQ(shared.Raise(0x10000001u, {}), HL_OK);
    EXPECT_EQ(sink.codes.size(), 2u) << "nothing is raised after Shutdown";
}

TEST_F(ModuleSdk, ShutdownWaitsForEventsOnOtherThreadsButNotForItsOwn)
{
    Watchdog watchdog("event source shutdown");
    CEventSource source(&sink);
    Event entered;
    Event release;
    std::atomic<bool> inEvent{false};
    sink.inside = [&] {
        inEvent = true;
        entered.Set();
        ASSERT_TRUE(release.Wait());
        inEvent = false;
    };
    std::thread raiser([&] { source.Raise(0x10000001u, {}); });
    ASSERT_TRUE(entered.Wait());

    // Starts true, so only a read made after Shutdown has returned and the event has ended can
    // clear it.
    std::atomic<bool> sawEventRunning{true};
    std::thread closer([&] {
        source.Shutdown();
        sawEventRunning = inEvent.load();
    });
    // Release only once Shutdown has closed the source and is waiting.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // IsShutDown turns true while Shutdown still waits, which makes this poll possible. The limit
    // keeps a Shutdown that never closes the source from spinning here forever.
    while (!source.IsShutDown() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(source.IsShutDown());
    release.Set();
    closer.join();
    raiser.join();
    EXPECT_FALSE(sawEventRunning) << "Shutdown returned while the event was still running";

    // From inside an event, on the raising thread: no wait for itself.
    CEventSource own(&sink);
    // The event runs on the thread that calls Shutdown, so a wait for all running events would
    // include this one and never end. The action may be replaced here because the raiser has been
    // joined.
    sink.inside = [&] { own.Shutdown(); };
    own.Raise(0x10000001u, {});
    EXPECT_TRUE(own.IsShutDown());
}

TEST_F(ModuleSdk, DeletingTheControlFromInsideItsOwnEventIsSafe)
{
    Watchdog watchdog("delete from inside an event");
    ProbeControl* control = Create(&sink);
    const int destroyedBefore = ProbeControl::destroyed;
    // The control is already gone when this action returns, while the raise that led here is still
    // on the stack.
    sink.inside = [&] { DeleteControl(control); };
    // The raise returns through state that outlives the control.
    auto events = control->Events().Share();
    events.Raise(0x40000003u, {3});
    EXPECT_EQ(ProbeControl::destroyed, destroyedBefore + 1);
    // DeleteControl has shut the source down. If it had not, the action would run again and delete
    // the control twice.
    EXPECT_EQ(events.Raise(0x40000003u, {3}), HL_OK) << "the deleted control raises nothing";
}

TEST(ModuleSdkText, ReadWideTextIsBounded)
{
    using hublane::sdk::ReadWideText;
    using hublane::sdk::TextRead;
    using hublane::sdk::WideText;
    WideText out;
    EXPECT_EQ(ReadWideText(nullptr, 8, out), TextRead::Null);
    const HL_WCHAR terminated[] = {'a', 'b', 0};
    EXPECT_EQ(ReadWideText(terminated, 3, out), TextRead::Ok);
    EXPECT_EQ(out, WideText(HL_WTEXT("ab")));
    // The bound counts the terminator: two characters need room for three.
    EXPECT_EQ(ReadWideText(terminated, 2, out), TextRead::Unterminated);
    // Exactly as many units as the bound, none zero: nothing beyond is read.
    std::vector<HL_WCHAR> unterminated(16, 'x');
    EXPECT_EQ(ReadWideText(unterminated.data(), unterminated.size(), out), TextRead::Unterminated);
}

}  // namespace
