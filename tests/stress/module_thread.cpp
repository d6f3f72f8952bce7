// A module thread: plays the module of one port type. It raises events on
// the live connections of its type and on the module-level sink (from its
// own thread and from threads of the fake module), holds calls inside the
// module while events arrive, has events raised from inside calls, and
// scripts refusals of single calls.
#include "stress/actors.h"
#include "stress/calls.h"
#include "stress/events.h"

#include <deque>
#include <thread>

namespace hublane::stress {

namespace {

using test::EventTarget;
using test::FakeEvent;
using test::FakeOp;

// What a raised event may come back with.
Allowed EventResults(std::uint32_t code, bool moduleLevel)
{
    if (moduleLevel) {
        return (code & 0x80000000u) != 0 ? Allowed{Outcome::Ok, Outcome::NoTarget}.Callback(HL_EVENT_CLASS_MODULE)
                                         : Allowed{Outcome::Failed, Outcome::NoTarget};
    }
    const int eventClass = PortClassOf(code);
    if (eventClass < 0) {
        return {Outcome::Failed, Outcome::NoTarget};
    }
    return Allowed{Outcome::Ok, Outcome::NoTarget}.Callback(static_cast<std::uint32_t>(eventClass));
}

struct Pending {
    std::uint32_t ticket = 0;
    std::uint32_t code = 0;
    std::uint32_t nonce = 0;
    bool moduleLevel = false;
    HL_HANDLE handle = 0;
    Channel* channel = nullptr;  // ended once the event has been delivered
};

class ModuleThread {
public:
    ModuleThread(World& world, std::uint32_t portType)
        : m_world(world), m_portType(portType), m_fake(*world.fakes[portType]),
          m_rng(ThreadRandom(world.options.seed, 100 + portType))
    {
    }

    void Run()
    {
        BoardMember member("module", m_portType);
        m_world.quiesce.Join();
        for (std::uint64_t round = 0; !m_world.stop.load(); ++round) {
            if (m_world.quiesce.Requested()) {
                JoinPending(0);
                m_world.quiesce.Park();
            }
            Act();
            if (round % 256 == 0) {
                m_fake.ClearCalls();  // the fake records every call
            }
            std::this_thread::yield();
        }
        JoinPending(0);
        m_world.quiesce.Leave();
    }

private:
    std::uint32_t Pick(std::uint32_t n) { return static_cast<std::uint32_t>(m_rng() % n); }

    // A live connection of this port type, or slot kSlots.
    unsigned PickSlot()
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            const unsigned index = Pick(kSlots);
            const ConnSlot& slot = m_world.slots[index];
            if (slot.state.load() == ConnSlot::Live && slot.portType.load() == m_portType) {
                return index;
            }
        }
        return kSlots;
    }

    void Act()
    {
        const std::uint32_t pick = Pick(100);
        if (pick < 28) {
            PortEvent(true);
        } else if (pick < 52) {
            PortEvent(false);
        } else if (pick < 64) {
            ModuleEvent(Pick(3) != 0);
        } else if (pick < 74) {
            HoldWindow();
        } else if (pick < 84) {
            RaiseDuring();
        } else if (pick < 88) {
            ScriptRefusal();
        }
    }

    // An event for one connection; the lock-lost and mode-restored events
    // tell the connection's owner through its channels.
    void PortEvent(bool async)
    {
        const unsigned index = PickSlot();
        if (index == kSlots) {
            return;
        }
        ConnSlot& slot = m_world.slots[index];
        const HL_HANDLE handle = slot.handle.load();
        static constexpr std::uint32_t kCodes[] = {kDataEvent,    kAddressOnlyEvent, kBothBitsEvent,
                                                   kStatusEvent,  kLockLostEvent,    kModeRestoredEvent,
                                                   kNoClassEvent, kModuleEvent};
        const std::uint32_t code = kCodes[Pick(sizeof kCodes / sizeof kCodes[0])];
        std::uint32_t word = kInertWord;
        Channel* channel = nullptr;
        if (code == kLockLostEvent && Pick(2) == 0) {
            word = 3;
            channel = &slot.lockLoss;
        } else if (code == kModeRestoredEvent && Pick(2) == 0) {
            word = 2;
            channel = &slot.modeEvent;
        }
        const std::uint32_t nonce = m_world.NewNonce();
        const FakeEvent event = MakeEvent(code, word, static_cast<std::uint32_t>(handle), nonce);
        if (channel != nullptr) {
            ++channel->started;
        }
        ++m_world.counters.eventsRaised;
        if (async) {
            Step step("raising an event on a module thread", handle);
            const std::uint32_t ticket = m_fake.RaiseEventAsync(EventTarget::Handle(handle), event);
            Keep(Pending{ticket, code, nonce, false, handle, channel});
            return;
        }
        Step step("raising an event", handle);
        const HL_RESULT result = m_fake.RaiseEvent(EventTarget::Handle(handle), event);
        if (channel != nullptr) {
            ++channel->ended;
        }
        CheckEvent(code, nonce, false, handle, result);
    }

    void ModuleEvent(bool async)
    {
        const std::uint32_t code = Pick(4) == 0 ? kModuleNoBitEvent : kModuleEvent;
        const std::uint32_t nonce = m_world.NewNonce();
        const FakeEvent event = MakeEvent(code, kInertWord, m_portType, nonce);
        ++m_world.counters.eventsRaised;
        if (async) {
            Step step("raising a module-level event on a module thread");
            Keep(Pending{m_fake.RaiseEventAsync(EventTarget::Module(), event), code, nonce, true, 0, nullptr});
            return;
        }
        Step step("raising a module-level event");
        CheckEvent(code, nonce, true, 0, m_fake.RaiseEvent(EventTarget::Module(), event));
    }

    // Holds the next call of a kind inside the module for a moment while
    // events arrive from other threads. Nothing here waits for anything
    // that the held call may hold up, and the hold always ends.
    void HoldWindow()
    {
        static constexpr FakeOp kKinds[] = {FakeOp::Send,        FakeOp::ExtendFunction, FakeOp::Lock,
                                            FakeOp::Unlock,      FakeOp::ResetDevice,    FakeOp::SetProperty,
                                            FakeOp::GetProperty, FakeOp::GetCapability,  FakeOp::Close,
                                            FakeOp::Open,        FakeOp::CreateControl,  FakeOp::DeleteControl,
                                            FakeOp::IsPortAlive, FakeOp::Terminate,      FakeOp::Initialize};
        const FakeOp kind = kKinds[Pick(sizeof kKinds / sizeof kKinds[0])];
        Step step("holding a call inside the module");
        m_holding = true;
        m_fake.Block(kind);
        for (std::uint32_t i = Pick(3); i > 0; --i) {
            PortEventWhileHolding();
        }
        if (m_fake.WaitEntered(kind, std::chrono::milliseconds(1 + Pick(15)))) {
            ++m_world.counters.blocked;
            for (std::uint32_t i = Pick(3); i > 0; --i) {
                PortEventWhileHolding();
            }
        }
        m_fake.Release(kind);
        m_holding = false;
    }

    void PortEventWhileHolding()
    {
        if (Pick(4) == 0) {
            ModuleEvent(true);
        } else {
            PortEvent(true);
        }
    }

    // An event raised from inside the next call of a kind, on the calling
    // thread, of any class: also from inside calls that callbacks make, so
    // that two callbacks of different classes each make an event of the
    // other's class. Its target is not known here, so it changes no port
    // state.
    void RaiseDuring()
    {
        static constexpr FakeOp kPortKinds[] = {
            FakeOp::Open,           FakeOp::Close,        FakeOp::Lock,
            FakeOp::Unlock,         FakeOp::Send,         FakeOp::ResetDevice,
            FakeOp::ExtendFunction, FakeOp::SetProperty,  FakeOp::CancelOperation,
            FakeOp::GetProperty,    FakeOp::GetCapability};
        constexpr std::uint32_t portKinds = sizeof kPortKinds / sizeof kPortKinds[0];
        static constexpr FakeOp kEntryKinds[] = {FakeOp::CreateControl, FakeOp::DeleteControl, FakeOp::IsPortAlive,
                                                 FakeOp::Terminate, FakeOp::Initialize};
        static constexpr std::uint32_t kPortCodes[] = {kDataEvent, kBothBitsEvent, kNoClassEvent, kStatusEvent};
        constexpr std::uint32_t portCodes = sizeof kPortCodes / sizeof kPortCodes[0];
        const bool entry = Pick(3) == 0;
        const FakeOp kind = entry ? kEntryKinds[Pick(5)] : kPortKinds[Pick(portKinds)];
        const std::uint32_t code =
            entry ? (Pick(4) == 0 ? kModuleNoBitEvent : kModuleEvent) : kPortCodes[Pick(portCodes)];
        // Module-level events name their port type in place of a handle.
        m_fake.RaiseDuring(kind, MakeEvent(code, kInertWord, entry ? m_portType : 0, m_world.NewNonce()));
        ++m_world.counters.eventsRaised;
    }

    void ScriptRefusal()
    {
        static constexpr std::uint32_t kKinds[] = {FAKE_MODULE_OP_CREATE_CONTROL, FAKE_MODULE_OP_OPEN,
                                                   FAKE_MODULE_OP_CLOSE,          FAKE_MODULE_OP_DELETE_CONTROL,
                                                   FAKE_MODULE_OP_LOCK,           FAKE_MODULE_OP_UNLOCK,
                                                   FAKE_MODULE_OP_SEND,           FAKE_MODULE_OP_CANCEL_OPERATION,
                                                   FAKE_MODULE_OP_RESET_DEVICE,   FAKE_MODULE_OP_EXTEND_FUNCTION,
                                                   FAKE_MODULE_OP_GET_PROPERTY,   FAKE_MODULE_OP_SET_PROPERTY,
                                                   FAKE_MODULE_OP_GET_CAPABILITY, FAKE_MODULE_OP_IS_PORT_ALIVE};
        const std::uint32_t kind = kKinds[Pick(sizeof kKinds / sizeof kKinds[0])];
        ++m_world.refusalsScripted[kind];
        m_fake.SetResultOnce(static_cast<FakeOp>(kind), RefusalCode(kind));
    }

    void Keep(const Pending& pending)
    {
        if (pending.ticket == 0) {
            m_world.report.Violation("module", "the fake module of type %u could not start an event thread",
                                     m_portType);
            if (pending.channel != nullptr) {
                ++pending.channel->ended;
            }
            return;
        }
        m_pending.push_back(pending);
        // A join while a call is held might wait for that call.
        if (!m_holding) {
            JoinPending(6);
        }
    }

    // Joins the oldest event threads until at most keep are left.
    void JoinPending(std::size_t keep)
    {
        while (m_pending.size() > keep) {
            const Pending pending = m_pending.front();
            m_pending.pop_front();
            Step step("waiting for an event thread", pending.handle);
            const auto limit = std::chrono::seconds(m_world.options.hangSeconds) + std::chrono::seconds(30);
            const auto start = std::chrono::steady_clock::now();
            const std::optional<HL_RESULT> result = m_fake.JoinAsync(pending.ticket, limit);
            if (pending.channel != nullptr) {
                ++pending.channel->ended;
            }
            if (!result) {
                // The module's "Terminate" joins its threads itself: the
                // ticket is then gone at once, its result unknown.
                if (std::chrono::steady_clock::now() - start >= limit) {
                    m_world.report.Violation("hang", "an event thread of type %u did not end", m_portType);
                }
                continue;
            }
            CheckEvent(pending.code, pending.nonce, pending.moduleLevel, pending.handle, *result);
        }
    }

    void CheckEvent(std::uint32_t code, std::uint32_t nonce, bool moduleLevel, HL_HANDLE handle, HL_RESULT result)
    {
        char what[64];
        std::snprintf(what, sizeof what, "event %x of type %u%s", code, m_portType,
                      moduleLevel ? " (module)" : "");
        m_world.Check(what, handle, result, EventResults(code, moduleLevel));
        // A callback's result: the callback ran for this very event.
        const bool callbackAnswered = (result & 0xFFFFFFF0u) == CallbackResult(0);
        if (callbackAnswered && !m_world.deliveries.Delivered(nonce)) {
            m_world.report.Violation(
                "event", "%s (nonce %u) came back with a callback's result but reached no callback", what, nonce);
        }
    }

    World& m_world;
    const std::uint32_t m_portType;
    FakeModule& m_fake;
    Rng m_rng;
    std::deque<Pending> m_pending;
    bool m_holding = false;
};

}  // namespace

void RunModuleThread(World& world, std::uint32_t portType) { ModuleThread(world, portType).Run(); }

}  // namespace hublane::stress
