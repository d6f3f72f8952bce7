// An application thread: opens connections of its own and works on them
// with every operation, registers callbacks on them, closes them; calls
// with stale, zero and out-of-range handles and with bad arguments; and
// pokes other threads' connections. Each result is checked against what
// the operation may return in the connection's state as far as this
// thread knows it: exactly, unless a callback, an event or the cycle may
// have changed that state around the call.
#include "stress/actors.h"
#include "stress/calls.h"

#include <deque>

namespace hublane::stress {

namespace {

// A channel as read at one moment.
struct Seen {
    // Counts of changes begun and finished by others. They differ while a change is under way.
    std::uint32_t started = 0;
    std::uint32_t ended = 0;
    bool Quiet() const { return started == ended; }
    bool operator==(const Seen&) const = default;
};

Seen Read(const Channel& channel)
{
    // ended first: a change seen ended has been seen started.
    Seen seen;
    // Were started read first, a change could end and another begin between the reads: started 5,
    // then ended 5 with a sixth running, which would pass for quiet. In this order such a race can
    // only look busier than it is.
    seen.ended = channel.ended.load();
    seen.started = channel.started.load();
    return seen;
}

// What others may have done to a connection, read at one moment.
struct Snapshot {
    Seen touch, lockLoss, modeEvent, close;
    bool closedByOther = false;
};

Snapshot Take(const ConnSlot& slot)
{
    Snapshot snapshot;
    snapshot.closedByOther = slot.closedByOther.load();
    snapshot.touch = Read(slot.touch);
    snapshot.lockLoss = Read(slot.lockLoss);
    snapshot.modeEvent = Read(slot.modeEvent);
    snapshot.close = Read(slot.close);
    return snapshot;
}

// Whether a channel may have changed anything since it was last known
// quiet at `known`, as seen before and after a call.
bool Stirred(std::uint32_t known, const Seen& before, const Seen& after)
{
    // Three ways to be unsure: something began since the last look, something was under way when
    // the call began, or something moved during the call. With known 4, before {5,5} is stirred
    // although it is quiet, and so is before {4,4} with after {5,4}.
    return before.started != known || !before.Quiet() || !(after == before);
}

class AppThread {
public:
    // The index goes into the random stream, so threads draw different sequences while the same
    // seed gives each thread its own again.
    AppThread(World& world, unsigned index)
        : m_world(world), m_index(index), m_rng(ThreadRandom(world.options.seed, 10 + index))
    {
    }

    // Park comes between actions, when this thread has no call in the library and holds no slot's
    // mutex. Join must come before the first Park, and Leave after the last, so that the
    // controller does not wait for a thread that has ended.
    void Run()
    {
        BoardMember member("app", m_index);
        m_world.quiesce.Join();
        while (!m_world.stop.load()) {
            m_world.quiesce.Park();
            FreeRetired();
            Act();
        }
        m_world.quiesce.Leave();
    }

private:
    // This thread's private notes on a connection, beside the shared ConnSlot of the same index.
    // The state goes from Free to Live in OpenOwn, to Retiring in Retire and back to Free in
    // FreeRetired.
    struct Own {
        enum { Free, Live, Retiring } state = Free;
        HL_HANDLE handle = 0;
        std::uint32_t portType = 0;
        // The cycles in which the connection may have been opened. They are equal when no cycle
        // could have fallen into the open.
        std::uint64_t epochMin = 0;
        std::uint64_t epochMax = 0;
        PortView view;
        // The channels' started counts when they were last quiet.
        std::uint32_t touch = 0, lockLoss = 0, modeEvent = 0, close = 0;
        // The last calls on the connection, for the report of a violation.
        std::deque<std::string> history;
    };

    static void Remember(Own& own, const char* what, HL_RESULT result, const PortView& view)
    {
        char text[96];
        std::snprintf(text, sizeof text, "%s=%x->open %d locked %d", what, static_cast<unsigned>(result),
                      static_cast<int>(view.open), static_cast<int>(view.locked));
        own.history.emplace_back(text);
        if (own.history.size() > 8) {
            own.history.pop_front();
        }
    }

    // Whether a call on the connection, in the window, met it alive, met it
    // gone, or may have met either.
    struct Liveness {
        // At most one of the two is set. With neither, the connection was alive for the whole call
        // and the result must fit its state.
        bool gone = false;
        bool maybeGone = false;
    };

    // Gives 0 to n - 1; n must not be zero.
    std::uint32_t Pick(std::uint32_t n) { return static_cast<std::uint32_t>(m_rng() % n); }
    // Each thread has a block of kSlotsPerThread slots in the shared table: own slot 1 of thread 2
    // is at 2 * kSlotsPerThread + 1. Blocks do not overlap.
    unsigned SlotOf(unsigned own) const { return m_index * kSlotsPerThread + own; }
    ConnSlot& Slot(unsigned own) { return m_world.slots[SlotOf(own)]; }

    // Searches from a random start and wraps round, so that low slots are not favoured. Gives -1
    // when no slot is in the state.
    int PickOwn(int state)
    {
        const unsigned start = Pick(kSlotsPerThread);
        for (unsigned i = 0; i < kSlotsPerThread; ++i) {
            const unsigned own = (start + i) % kSlotsPerThread;
            if (m_own[own].state == state) {
                return static_cast<int>(own);
            }
        }
        return -1;
    }

    void Act()
    {
        // In percent: 12 open, 52 operate, 6 close, 8 register or unregister, 2 do so for the
        // module class, 4 pass bad arguments, 7 a wrong handle, 4 go to other connections, 4 ask
        // for a port and 1 for the version.
        const std::uint32_t pick = Pick(100);
        const int live = PickOwn(Own::Live);
        // Without a live connection each turn tries to open one, so the branches below can rely on
        // live being valid. When no slot is free a live connection is closed instead, and when all
        // are still retiring the turn does nothing.
        if (pick < 12 || live < 0) {
            const int free = PickOwn(Own::Free);
            if (free >= 0) {
                OpenOwn(static_cast<unsigned>(free));
            } else if (live >= 0) {
                CloseOwn(static_cast<unsigned>(live));
            }
        } else if (pick < 64) {
            OperateOwn(static_cast<unsigned>(live));
        } else if (pick < 70) {
            CloseOwn(static_cast<unsigned>(live));
        } else if (pick < 78) {
            RegisterOwn(static_cast<unsigned>(live), Pick(3) != 0);
        } else if (pick < 80) {
            RegisterModule();
        } else if (pick < 84) {
            BadArguments(static_cast<unsigned>(live));
        } else if (pick < 91) {
            WrongHandle(static_cast<unsigned>(live));
        } else if (pick < 95) {
            Foreign();
        } else if (pick < 99) {
            IsPortAlive();
        } else {
            Version();
        }
    }

    // ---- What this thread knows ------------------------------------------

    Liveness LivenessOf(const Own& own, const Window& window, const Snapshot& before, const Snapshot& after) const
    {
        Liveness liveness;
        // An HL_Terminate ends all connections of its cycle: one opened in epoch 4 at the latest
        // is gone for a window that starts in epoch 5.
        liveness.gone = before.closedByOther || own.epochMax < window.EpochMin();
        // Certainty needs a quiet close channel and one single epoch shared by the open and the
        // call. A connection opened in epochs 4-5 and used in 5 may belong to the cycle that
        // ended, so it is only maybe gone.
        liveness.maybeGone =
            !liveness.gone &&
            (Stirred(own.close, before.close, after.close) || after.closedByOther ||
             !(own.epochMin == own.epochMax && window.OneEpoch() && window.EpochMin() == own.epochMin));
        return liveness;
    }

    // A call answered HL_ERR_INVALID_HANDLE while another thread's close of
    // the connection was under way and had not (yet) taken it apart: calls
    // are refused once a close has begun, but a module may refuse the close,
    // and then the connection takes calls again. So the handle is not known
    // to be gone; a later call tells.
    static bool RefusedByACloseUnderWay(const Own& own, HL_RESULT result, const Liveness& liveness,
                                        const Snapshot& before, const Snapshot& after)
    {
        // A set closedByOther means that the close went through, so the refusal is then final and
        // this does not apply.
        return result == HL_ERR_INVALID_HANDLE && !liveness.gone && !after.closedByOther &&
               Stirred(own.close, before.close, after.close);
    }

    // A view less what others may have changed before or during a call.
    static PortView Degraded(const Own& own, PortView view, const Snapshot& before, const Snapshot& after)
    {
        // A touch may have changed anything, so nothing is known afterwards: both answers are open
        // and all four mode bits are possible.
        if (Stirred(own.touch, before.touch, after.touch)) {
            view = PortView{Tri::Unknown, Tri::Unknown, 0xF};
        }
        // A lost lock can only turn Yes into No, so a view that already says No, or Unknown, stays
        // as it is.
        if (Stirred(own.lockLoss, before.lockLoss, after.lockLoss) && view.locked == Tri::Yes) {
            view.locked = Tri::Unknown;
        }
        if (Stirred(own.modeEvent, before.modeEvent, after.modeEvent)) {
            // Adds a possible mode and does not replace the others, as the event may or may not
            // have taken effect yet: modes 1 becomes 9.
            view.modes |= 1u << 3;
        }
        return view;
    }

    // The view to expect a call's result from.
    static PortView Expected(const Own& own, const Snapshot& before, const Snapshot& after)
    {
        return Degraded(own, own.view, before, after);
    }

    // After a call: keeps what it learned only where nobody else may have
    // changed the port around it.
    static void Settle(Own& own, const PortView& learned, const Snapshot& before, const Snapshot& after)
    {
        // What the call taught goes through the same doubt as the view before it, since a change
        // seen around the call may have come after the result.
        own.view = Degraded(own, learned, before, after);
        // A change still running in `after` counts as known from here on. That loses nothing: the
        // view has just been degraded for it, and if it is still running at the next call, that
        // call sees a channel that is not quiet.
        own.touch = after.touch.started;
        own.lockLoss = after.lockLoss.started;
        own.modeEvent = after.modeEvent.started;
        own.close = after.close.started;
    }

    Allowed ForConnection(const Liveness& liveness, const Window& window, Allowed whenLive) const
    {
        if (liveness.gone) {
            // A connection that is surely gone must be refused; whenLive plays no part, so a late
            // success is reported.
            return InCycle(window, {Outcome::InvalidHandle});
        }
        if (liveness.maybeGone) {
            // The results of a live connection stay allowed, as the close may have come after the
            // call or not happened at all.
            whenLive.Add(Outcome::InvalidHandle).Add(Outcome::PortClosed);
        }
        return InCycle(window, whenLive);
    }

    std::string Describe(const Own& own, const PortView& view, const Window& window) const
    {
        char text[200];
        std::snprintf(
            text, sizeof text,
            "own connection of type %u, open %d locked %d modes %x, epochs %llu-%llu, cycle %llu-%llu; before:",
            own.portType, static_cast<int>(view.open), static_cast<int>(view.locked), view.modes,
            static_cast<unsigned long long>(own.epochMin), static_cast<unsigned long long>(own.epochMax),
            static_cast<unsigned long long>(window.before), static_cast<unsigned long long>(window.after));
        std::string description = text;
        // Oldest call first, so the text reads as the story that led to the violation.
        for (const std::string& call : own.history) {
            description += " " + call;
        }
        return description;
    }

    // The connection is gone (someone closed it, or HL_Terminate did):
    // its slot is free again once no callback's close of it is under way.
    void Retire(unsigned own)
    {
        Own& mine = m_own[own];
        mine.state = Own::Retiring;
        // From here on other threads' Foreign calls pass the slot over, although its old handle
        // stays in it.
        Slot(own).state.store(ConnSlot::Gone);
        // Kept for WrongHandle, which checks that closed handles stay refused; the oldest goes
        // once there are more than 32.
        m_stale.push_back(mine.handle);
        if (m_stale.size() > 32) {
            m_stale.pop_front();
        }
    }

    void FreeRetired()
    {
        for (unsigned own = 0; own < kSlotsPerThread; ++own) {
            // Reusing the slot while a close of the old connection is still counted as under way
            // would mix that close into the channels of the new one.
            if (m_own[own].state == Own::Retiring && Read(Slot(own).close).Quiet()) {
                m_own[own].state = Own::Free;
                Slot(own).state.store(ConnSlot::Free);
            }
        }
    }

    // ---- Operations on own connections -------------------------------------

    void OpenOwn(unsigned own)
    {
        const std::uint32_t portType = 1 + Pick(kPortTypes);
        const HL_OPEN_PARAM param{0x11, portType, 0x22, 0x33};
        // Preset to a marker, so that the checks below can tell a handle slot that was written
        // from one that was left alone.
        HL_HANDLE handle = kUnwritten64;
        Window window = Before(m_world);
        const HL_RESULT result = Invoke("HL_Open", 0, [&] { return m_world.api().Open(&param, &handle); });
        After(m_world, window);
        Allowed whenUp = Allowed{Outcome::Ok, Outcome::Failed}.Refusal(FAKE_MODULE_OP_OPEN);
        Allowed allowed;
        const Tri up = m_world.ModuleUp(portType, window);
        // When the cycle may have changed the module's state around the call, ModuleUp gives
        // neither Yes nor No, and both sets of results are allowed.
        if (up != Tri::No) {
            allowed.Add(whenUp);
        }
        if (up != Tri::Yes) {
            allowed.Add(Outcome::NoModule);
        }
        char what[48];
        std::snprintf(what, sizeof what, "HL_Open of type %u", portType);
        m_world.Check(what, 0, result, InCycle(window, allowed));
        if (result != HL_OK) {
            // A failed open clears the handle slot, but a call refused for want of HL_Initialize
            // must not touch it.
            const HL_HANDLE expected = result == HL_ERR_NOT_INITIALIZED ? kUnwritten64 : 0;
            if (handle != expected) {
                m_world.report.Violation("output", "%s returned %s and left the handle slot %llx", what,
                                         ResultText(result).c_str(), static_cast<unsigned long long>(handle));
            }
            return;
        }
        ++m_world.counters.connections;
        CheckNewHandle(m_world, handle);
        ConnSlot& slot = Slot(own);
        {
            // Held while the slot is set up, so that closing and registering, which take the same
            // mutex, cannot meet it half reset. The state turns Live last, as that is what Foreign
            // looks for.
            std::lock_guard<std::recursive_mutex> lock(slot.regMutex);
            slot.firstGen.store(m_world.GenFloor());
            slot.floorGen.store(0);
            slot.deadBelow[0].store(0);
            slot.deadBelow[1].store(0);
            slot.closedByOther.store(false);
            slot.epochMin.store(window.EpochMin());
            slot.epochMax.store(window.EpochMax());
            // The type before the handle: a reader that sees this handle
            // sees its type.
            slot.portType.store(portType);
            slot.handle.store(handle);
            slot.state.store(ConnSlot::Live);
        }
        Own& mine = m_own[own];
        // Starts from a blank record, so that neither the view nor the history of the slot's last
        // connection leaks into this one.
        mine = Own{};
        mine.state = Own::Live;
        mine.handle = handle;
        mine.portType = portType;
        mine.epochMin = window.EpochMin();
        mine.epochMax = window.EpochMax();
        // The slot's channel counts are not reset above but run on from earlier connections, so
        // their present values become the baseline against which Stirred compares.
        const Snapshot now = Take(slot);
        mine.touch = now.touch.started;
        mine.lockLoss = now.lockLoss.started;
        mine.modeEvent = now.modeEvent.started;
        mine.close = now.close.started;
        // Something is already at work on the new port, so its state cannot be taken as that of a
        // fresh connection.
        if (!now.touch.Quiet() || !now.lockLoss.Quiet()) {
            mine.view = PortView{Tri::Unknown, Tri::Unknown, 0xF};
        }
        // Most connections listen: events then reach callbacks.
        if (Pick(5) < 3) {
            RegisterOwn(own, true);
        }
    }

    PortOp RandomOp()
    {
        // Repeats are weights: of the 16 entries Send has three and Lock, GetProperty and
        // SetProperty two each, so Send is drawn 3 times in 16.
        static constexpr PortOp kOps[] = {
            PortOp::PortOpen,        PortOp::PortClose,   PortOp::Lock,           PortOp::Lock,
            PortOp::Unlock,          PortOp::Send,        PortOp::Send,           PortOp::Send,
            PortOp::CancelOperation, PortOp::ResetDevice, PortOp::ExtendFunction, PortOp::GetProperty,
            PortOp::GetProperty,     PortOp::SetProperty, PortOp::SetProperty,    PortOp::GetCapability};
        return kOps[Pick(sizeof kOps / sizeof kOps[0])];
    }

    void OperateOwn(unsigned own)
    {
        Own& mine = m_own[own];
        ConnSlot& slot = Slot(own);
        PortCall call = RandomCall(RandomOp(), m_rng);
        // The snapshots enclose the window and the window encloses the call. Any change that could
        // bear on the result then shows in one of them; taken the other way round, a change in the
        // gap would be reported as a violation.
        const Snapshot before = Take(slot);
        Window window = Before(m_world);
        MakeCall(m_world, mine.handle, call);
        After(m_world, window);
        const Snapshot after = Take(slot);
        const PortView view = Expected(mine, before, after);
        const Liveness liveness = LivenessOf(mine, window, before, after);
        m_world.Check(OpName(call.op), mine.handle, call.result,
                      ForConnection(liveness, window, LiveResults(call, view)), Describe(mine, view, window));
        // Outputs are checked against the view from before the call's own effect, which Learn adds
        // further down.
        CheckOutputs(m_world, mine.handle, call, mine.portType, &view);
        // Must come before the test for Retire: the handle was refused, but the connection may yet
        // survive, and retiring it would leave a live connection that nobody uses.
        if (RefusedByACloseUnderWay(mine, call.result, liveness, before, after)) {
            Settle(mine, view, before, after);
            Remember(mine, OpName(call.op), call.result, mine.view);
            return;
        }
        // Both codes mean that the connection is lost, the second because HL_Terminate ends every
        // connection of its cycle.
        if (call.result == HL_ERR_INVALID_HANDLE || call.result == HL_ERR_NOT_INITIALIZED) {
            Retire(own);
            return;
        }
        // Learn applies what the result proves about the port to a copy, and Settle then decides
        // how much of it can be kept.
        PortView learned = view;
        Learn(learned, call);
        Settle(mine, learned, before, after);
        Remember(mine, OpName(call.op), call.result, mine.view);
    }

    void CloseOwn(unsigned own)
    {
        Own& mine = m_own[own];
        ConnSlot& slot = Slot(own);
        // Taken before the first snapshot and held until the notes are updated, so no registration
        // on this slot can come between the close and its checks.
        std::lock_guard<std::recursive_mutex> lock(slot.regMutex);
        const Snapshot before = Take(slot);
        Window window = Before(m_world);
        const HL_RESULT result = CloseSlotConnection(m_world, SlotOf(own), mine.handle);
        After(m_world, window);
        const Snapshot after = Take(slot);
        const PortView view = Expected(mine, before, after);
        const Liveness liveness = LivenessOf(mine, window, before, after);
        Allowed whenLive = CloseResults(view.open);
        m_world.Check("HL_Close", mine.handle, result, ForConnection(liveness, window, whenLive),
                      Describe(mine, view, window));
        if (RefusedByACloseUnderWay(mine, result, liveness, before, after)) {
            Settle(mine, view, before, after);
            Remember(mine, "HL_Close", result, mine.view);
            return;
        }
        // A close may report an error and still have taken the connection apart, so CloseTookApart
        // decides and not a plain test for HL_OK.
        if (CloseTookApart(result) || result == HL_ERR_INVALID_HANDLE || result == HL_ERR_NOT_INITIALIZED) {
            Retire(own);
            return;
        }
        // The port refused to close: the connection stays, open.
        PortView learned = view;
        // The refusal itself is evidence, even if the view did not know before: a port that
        // refuses to close is open.
        learned.open = Tri::Yes;
        Settle(mine, learned, before, after);
        Remember(mine, "HL_Close", result, mine.view);
    }

    // Registers with add set, else unregisters, for one of the two port classes drawn at random.
    // Unregistering must succeed even if nothing was registered, so HL_OK is the one result
    // expected of a live connection.
    void RegisterOwn(unsigned own, bool add)
    {
        Own& mine = m_own[own];
        ConnSlot& slot = Slot(own);
        std::lock_guard<std::recursive_mutex> lock(slot.regMutex);
        const std::uint32_t eventClass = Pick(2) == 0 ? HL_EVENT_CLASS_DATA : HL_EVENT_CLASS_STATUS;
        const Snapshot before = Take(slot);
        Window window = Before(m_world);
        const HL_RESULT result = add ? RegisterPortClass(m_world, SlotOf(own), mine.handle, eventClass)
                                     : UnregisterPortClass(m_world, SlotOf(own), mine.handle, eventClass);
        After(m_world, window);
        const Snapshot after = Take(slot);
        const Liveness liveness = LivenessOf(mine, window, before, after);
        m_world.Check(add ? "HL_RegisterCallback" : "HL_UnRegisterCallback", mine.handle, result,
                      ForConnection(liveness, window, {Outcome::Ok}), Describe(mine, mine.view, window));
        // On success nothing is settled, since registering tells nothing about the port. The known
        // counts stay as they were, so a change seen here still counts as a stir for the next
        // call.
        if (RefusedByACloseUnderWay(mine, result, liveness, before, after)) {
            Settle(mine, mine.view, before, after);
            return;
        }
        if (result == HL_ERR_INVALID_HANDLE || result == HL_ERR_NOT_INITIALIZED) {
            Retire(own);
        }
    }

    void RegisterModule()
    {
        // The module class belongs to no connection, so it has a mutex of its own in place of a
        // slot's.
        std::lock_guard<std::recursive_mutex> lock(m_world.moduleRegMutex);
        Window window = Before(m_world);
        const bool add = Pick(3) != 0;
        // The handle is not looked at for class 3.
        const HL_HANDLE handle = Pick(2) == 0 ? 0 : m_rng();
        const HL_RESULT result =
            add ? RegisterModuleClass(m_world, handle) : UnregisterModuleClass(m_world, handle);
        After(m_world, window);
        // No liveness is worked out here, as no connection is involved; the cycle alone can make
        // the call fail.
        m_world.Check(add ? "HL_RegisterCallback(3)" : "HL_UnRegisterCallback(3)", handle, result,
                      InCycle(window, {Outcome::Ok}));
    }

    // ---- Calls that must be refused ----------------------------------------

    // Checks a call that must give exactly one code (or, racing the cycle,
    // HL_ERR_NOT_INITIALIZED).
    template <class Call>
    void Expect(const char* what, HL_HANDLE handle, Outcome outcome, Call&& call)
    {
        // Keep the call inside the window: a cycle that falls outside it would not excuse an
        // HL_ERR_NOT_INITIALIZED.
        Window window = Before(m_world);
        const HL_RESULT result = Invoke(what, handle, call);
        After(m_world, window);
        m_world.Check(what, handle, result, InCycle(window, {outcome}));
    }

    void BadArguments(unsigned own)
    {
        // The connection may have been closed by others meanwhile, yet InvalidParameter is the one
        // refusal expected below: arguments are judged before the handle is looked up.
        const HL_HANDLE handle = m_own[own].handle;
        const HublaneApi& api = m_world.api();
        const std::uint8_t buffer[4] = {1, 2, 3, 4};
        std::uint8_t out[4] = {};
        // Both outputs start as markers that no refused call may overwrite; they are compared
        // after the switch.
        std::uint32_t word = kUnwritten32;
        HL_HANDLE slot = kUnwritten64;
        const HL_OPEN_PARAM good{0, 1 + Pick(kPortTypes), 0, 0};
        // Types run from 1 to kPortTypes, so 0 and 7 lie just outside at either end.
        const HL_OPEN_PARAM badType{0, Pick(2) == 0 ? 0u : 7u, 0, 0};
        const auto bad = Outcome::InvalidParameter;
        // Cases 0 to 10 are written out and 11 falls to the default. Each spoils one thing and
        // keeps the rest valid, so that the refusal can be put down to it.
        switch (Pick(12)) {
        case 0: Expect("HL_Open(null record)", 0, bad, [&] { return api.Open(nullptr, &slot); }); break;
        case 1: Expect("HL_Open(bad type)", 0, bad, [&] { return api.Open(&badType, &slot); }); break;
        case 2: Expect("HL_Open(null slot)", 0, bad, [&] { return api.Open(&good, nullptr); }); break;
        case 3:
            Expect("HL_Send(null buffer)", handle, bad, [&] { return api.Send(handle, 0, 0, nullptr, 4, &word); });
            break;
        case 4:
            Expect("HL_Send(null word)", handle, bad, [&] { return api.Send(handle, 0, 0, buffer, 4, nullptr); });
            break;
        case 5:
            Expect("HL_ExtendFunction(null in-buffer)", handle, bad,
                   [&] { return api.ExtendFunction(handle, 0, 0, nullptr, 0, nullptr, 0, &word); });
            break;
        case 6:
            // The word is needed here because an out-buffer is given; case 5 is the reverse, with
            // a word but no buffers.
            Expect("HL_ExtendFunction(out-buffer, null word)", handle, bad,
                   [&] { return api.ExtendFunction(handle, 0, 0, buffer, 4, out, 4, nullptr); });
            break;
        case 7:
            Expect("HL_GetProperty(null value)", handle, bad,
                   [&] { return api.GetProperty(handle, 0, 6, nullptr); });
            break;
        case 8:
            Expect("HL_GetCapability(null value)", handle, bad,
                   [&] { return api.GetCapability(handle, 0, 0, nullptr); });
            break;
        case 9:
            Expect("HL_PortOpen(null record)", handle, bad, [&] { return api.PortOpen(handle, nullptr); });
            break;
        case 10: {
            // A class that does not exist, or no callback: nothing is
            // registered (a token that is dead from the start).
            void* dead = EncodeToken(Token{0xFFFE, 0, 0});
            // Draws 1 or a value from 4 to 103, so the classes that exist, 0, 2 and 3, are left
            // out.
            const std::uint32_t eventClass = Pick(2) == 0 ? 1u : 4u + Pick(100);
            Expect("HL_RegisterCallback(bad class)", handle, bad,
                   [&] { return api.RegisterCallback(eventClass, handle, StressCallback, dead); });
            Expect("HL_UnRegisterCallback(bad class)", handle, bad,
                   [&] { return api.UnRegisterCallback(eventClass, handle); });
            break;
        }
        default:
            Expect("HL_RegisterCallback(null callback)", handle, bad,
                   [&] { return api.RegisterCallback(Pick(4), handle, nullptr, nullptr); });
            break;
        }
        if (word != kUnwritten32 || slot != kUnwritten64) {
            m_world.report.Violation("output", "a refused call wrote through its pointers");
        }
    }

    // A closed, zero or out-of-range handle.
    void WrongHandle(unsigned own)
    {
        const std::uint32_t kind = Pick(3);
        HL_HANDLE handle = 0;
        // With no closed handle to hand yet, kind 0 falls through and leaves the handle zero, as
        // kind 2 does.
        if (kind == 0 && !m_stale.empty()) {
            handle = m_stale[Pick(static_cast<std::uint32_t>(m_stale.size()))];
        } else if (kind == 1) {
            // The low half may be a live connection's: never a match.
            handle = m_own[own].handle | (std::uint64_t{1} << (32 + Pick(32)));
        }
        const bool zero = handle == 0;
        // The values below kPortOps are the port operations; the three above them stand for close,
        // register and unregister, each as likely as one operation.
        const std::uint32_t pick = Pick(kPortOps + 3);
        if (pick < kPortOps) {
            PortCall call = RandomCall(static_cast<PortOp>(pick), m_rng);
            Window window = Before(m_world);
            MakeCall(m_world, handle, call);
            After(m_world, window);
            // Zero counts as a bad argument and any other wrong value as an unknown handle, so the
            // two must give different codes.
            m_world.Check(OpName(call.op), handle, call.result,
                          InCycle(window, {zero ? Outcome::InvalidParameter : Outcome::InvalidHandle}));
            CheckOutputs(m_world, handle, call, 0, nullptr);
            return;
        }
        const HublaneApi& api = m_world.api();
        const std::uint32_t eventClass = Pick(2) == 0 ? HL_EVENT_CLASS_DATA : HL_EVENT_CLASS_STATUS;
        // A token that belongs to no slot, so that a callback wrongly registered by this call
        // could not pass for that of a live connection.
        void* dead = EncodeToken(Token{0xFFFE, eventClass, 0});
        if (pick == kPortOps) {
            Expect("HL_Close", handle, zero ? Outcome::InvalidParameter : Outcome::InvalidHandle,
                   [&] { return api.Close(handle); });
        } else if (pick == kPortOps + 1) {
            // A zero handle is an invalid handle here, not a parameter.
            Expect("HL_RegisterCallback", handle, Outcome::InvalidHandle,
                   [&] { return api.RegisterCallback(eventClass, handle, StressCallback, dead); });
        } else {
            // As with registering, a zero handle gives the invalid-handle code and not the
            // parameter one.
            Expect("HL_UnRegisterCallback", handle, Outcome::InvalidHandle,
                   [&] { return api.UnRegisterCallback(eventClass, handle); });
        }
    }

    // ---- Other calls ----------------------------------------------------------

    // Another thread's connection, with an operation that leaves its state
    // alone; checked loosely.
    void Foreign()
    {
        const ConnSlot& slot = m_world.slots[Pick(kSlots)];
        const HL_HANDLE handle = slot.handle.load();
        const std::uint32_t portType = slot.portType.load();
        // The second read of the handle ties the type to it: if the slot was reopened between the
        // reads, the new handle differs from the first and the type may be the new one's. The
        // state is needed too, as a retired slot keeps its old handle.
        if (slot.state.load() != ConnSlot::Live || slot.handle.load() != handle || handle == 0) {
            return;
        }
        // The owner does not learn of this call, so the operation must be one that leaves the
        // port's state alone; otherwise the owner's next check would fail.
        PortCall call = RandomCall(RandomInertOp(m_rng), m_rng);
        Window window = Before(m_world);
        MakeCall(m_world, handle, call);
        After(m_world, window);
        // The port's state and the connection's life are unknown here, so any result that some
        // state allows will pass.
        m_world.Check(OpName(call.op), handle, call.result, InCycle(window, AnyStateResults(call)),
                      "on another thread's connection");
        CheckOutputs(m_world, handle, call, portType, nullptr);
    }

    void IsPortAlive()
    {
        const std::uint32_t portType = Pick(kPortTypes + 3);  // 0 to 8; 7 and 8 as a null record
        const HL_OPEN_PARAM param{0, portType, 0, 0};
        // Only the top value, 8, turns into a null record; 7 is sent in a real record as a type
        // just past the range.
        const bool null = portType > kPortTypes + 1;
        Window window = Before(m_world);
        const HL_RESULT result =
            Invoke("HL_IsPortAlive", 0, [&] { return m_world.api().IsPortAlive(null ? nullptr : &param); });
        After(m_world, window);
        Allowed allowed;
        // These must be refused whether or not any module is up, so ModuleUp is not asked.
        if (null || portType == 0 || portType > kPortTypes) {
            allowed.Add(Outcome::InvalidParameter);
        } else {
            const Tri up = m_world.ModuleUp(portType, window);
            if (up != Tri::No) {
                allowed.Add(Outcome::Ok).Refusal(FAKE_MODULE_OP_IS_PORT_ALIVE);
            }
            if (up != Tri::Yes) {
                // A module that is not there gives NotSupported here, where HL_Open gives
                // NoModule.
                allowed.Add(Outcome::NotSupported);
            }
        }
        char what[48];
        // A null record has no type to show, so the report prints 99 for it.
        std::snprintf(what, sizeof what, "HL_IsPortAlive of type %u", null ? 99u : portType);
        m_world.Check(what, 0, result, InCycle(window, allowed));
    }

    void Version()
    {
        HL_WCHAR text[12];
        // Fills the buffer with a marker, so that a write past the stated size shows up.
        for (auto& c : text) {
            c = static_cast<HL_WCHAR>('#');
        }
        const HublaneApi& api = m_world.api();
        const HL_RESULT shortResult = Invoke("HLS_GetVersion", 0, [&] { return api.GetVersion(text, 8); });
        // Checked without InCycle: the version must be given whether or not the library is
        // initialised.
        m_world.Check("HLS_GetVersion(8)", 0, shortResult, {Outcome::Failed});
        const HL_RESULT result = Invoke("HLS_GetVersion", 0, [&] { return api.GetVersion(text, 9); });
        m_world.Check("HLS_GetVersion(9)", 0, result, {Outcome::Ok});
        // Index 8 must hold the terminator, and index 9, just past the stated size, must still
        // hold the marker.
        if (test::Narrow(WString(text, 8)) != "3.12.0.0" || text[8] != 0 ||
            text[9] != static_cast<HL_WCHAR>('#')) {
            m_world.report.Violation("output", "HLS_GetVersion wrote \"%s\"",
                                     test::Narrow(WString(text, 8)).c_str());
        }
    }

    World& m_world;
    const unsigned m_index;
    Rng m_rng;
    // Used by this thread alone and so without locks; what others need to see is in the slots of
    // the world.
    std::array<Own, kSlotsPerThread> m_own{};
    std::deque<HL_HANDLE> m_stale;
};

}  // namespace

// The object lives as long as the run, so the notes on its connections go when the thread stops;
// connections still open then are left to HL_Terminate.
void RunApplicationThread(World& world, unsigned index) { AppThread(world, index).Run(); }

}  // namespace hublane::stress
