/*
 * Makes the stress run's API calls with random arguments and judges each result against the set of
 * outcomes that the caller's knowledge of the port allows. A call starts as a PortCall from
 * RandomCall, MakeCall runs it and stores result and outputs in it, and LiveResults or
 * AnyStateResults, widened by InCycle, gives the allowed set. CheckOutputs then compares the
 * output values, and Learn turns the result into knowledge for the next call. The registration and
 * close helpers also keep the generation bounds in World and its slots, from which StressCallback
 * tells whether it may still run.
 */
#include "stress/calls.h"

#include <algorithm>
#include <array>

namespace hublane::stress {

namespace {

using test::FakeOp;

// Indexed by the numeric value of PortOp, so the order here must follow the enumerators. A missing
// name at the end would compile and leave a null pointer.
constexpr std::array<const char*, kPortOps> kNames = {"HL_PortOpen",    "HL_PortClose",      "HL_Lock",
                                                      "HL_Unlock",      "HL_Send",           "HL_CancelOperation",
                                                      "HL_ResetDevice", "HL_ExtendFunction", "HL_GetProperty",
                                                      "HL_SetProperty", "HL_GetCapability"};

// The fake module kind that the operation reaches.
std::uint32_t KindOf(PortOp op)
{
    // There is no default label, so that a compiler can warn about an enumerator without a case.
    // The return below only serves a value outside the enumeration.
    switch (op) {
    case PortOp::PortOpen: return FAKE_MODULE_OP_OPEN;
    case PortOp::PortClose: return FAKE_MODULE_OP_CLOSE;
    case PortOp::Lock: return FAKE_MODULE_OP_LOCK;
    case PortOp::Unlock: return FAKE_MODULE_OP_UNLOCK;
    case PortOp::Send: return FAKE_MODULE_OP_SEND;
    case PortOp::CancelOperation: return FAKE_MODULE_OP_CANCEL_OPERATION;
    case PortOp::ResetDevice: return FAKE_MODULE_OP_RESET_DEVICE;
    case PortOp::ExtendFunction: return FAKE_MODULE_OP_EXTEND_FUNCTION;
    case PortOp::GetProperty: return FAKE_MODULE_OP_GET_PROPERTY;
    case PortOp::SetProperty: return FAKE_MODULE_OP_SET_PROPERTY;
    case PortOp::GetCapability: return FAKE_MODULE_OP_GET_CAPABILITY;
    }
    return FAKE_MODULE_OP_COUNT;
}

bool ModeCall(const PortCall& call)
{
    // The mode is kept apart from other properties because its value is predictable: Learn tracks
    // it in view.modes, and WhenOpen allows no module refusal for it.
    return (call.op == PortOp::GetProperty || call.op == PortOp::SetProperty) && call.propertyId == HL_PROP_MODE;
}

// The set when the port is open.
Allowed WhenOpen(const PortCall& call, const PortView& view)
{
    const std::uint32_t kind = KindOf(call.op);
    switch (call.op) {
    case PortOp::PortOpen: return {Outcome::Ok};
    // Locking a port that is surely locked already must succeed. A refusal is possible only while
    // the lock may still have to be taken.
    case PortOp::Lock: return view.locked == Tri::Yes ? Allowed{Outcome::Ok} : Allowed{Outcome::Ok}.Refusal(kind);
    case PortOp::Send: {
        // An unknown lock state passes both tests and collects both sets. With the lock surely
        // held NotLocked is missing, and with it surely free NotLocked is the only outcome.
        Allowed allowed;
        if (view.locked != Tri::No) {
            allowed.Add(Outcome::Ok).Add(Outcome::Cancelled).Refusal(kind);
        }
        if (view.locked != Tri::Yes) {
            allowed.Add(Outcome::NotLocked);
        }
        return allowed;
    }
    case PortOp::ExtendFunction: return Allowed{Outcome::Ok, Outcome::Cancelled}.Refusal(kind);
    case PortOp::GetProperty: return ModeCall(call) ? Allowed{Outcome::Ok} : Allowed{Outcome::Ok}.Refusal(kind);
    case PortOp::SetProperty:
        if (ModeCall(call)) {
            // The comparison uses all 64 bits. The value 1 | (1 << 32) is 4294967297 and must
            // fail, although its low word alone would be the valid mode 1. Mode 3 may be read but
            // not set.
            return call.setValue <= 2 ? Allowed{Outcome::Ok} : Allowed{Outcome::Failed};
        }
        return Allowed{Outcome::Ok}.Refusal(kind);
    default: return Allowed{Outcome::Ok}.Refusal(kind);
    }
}

// The set when the port is closed.
Allowed WhenClosed(const PortCall& call)
{
    // Opening and closing are the two operations that do not answer PortClosed here. Closing a
    // closed port succeeds, and a refusal is not expected from it.
    switch (call.op) {
    case PortOp::PortOpen: return Allowed{Outcome::Ok}.Refusal(FAKE_MODULE_OP_OPEN);
    case PortOp::PortClose: return {Outcome::Ok};
    default: return {Outcome::PortClosed};
    }
}

}  // namespace

const char* OpName(PortOp op) { return kNames[static_cast<std::size_t>(op)]; }

bool ChangesState(PortOp op)
{
    // Callers wrap these operations in a ChannelChange when the channel is shared. SetProperty
    // counts for any property id, not just the mode. Send is absent because it needs the lock but
    // does not take it.
    return op == PortOp::PortOpen || op == PortOp::PortClose || op == PortOp::Lock || op == PortOp::Unlock ||
           op == PortOp::SetProperty;
}

PortCall RandomCall(PortOp op, Rng& rng)
{
    PortCall call;
    call.op = op;
    // Fields are filled whether or not the operation uses them. Half of the draws pick the mode,
    // so that the tracked property is hit far more often than by a plain draw from 0 to 9.
    call.propertyId = rng() % 2 == 0 ? HL_PROP_MODE : static_cast<std::uint32_t>(rng() % 10);
    // The first three values are valid modes, the last three must be refused. The % 6 below has to
    // match the number of entries.
    static constexpr std::uint64_t kModeValues[] = {0, 1, 2, 3, 1 | (std::uint64_t{1} << 32), ~std::uint64_t{0}};
    call.setValue = call.propertyId == HL_PROP_MODE ? kModeValues[rng() % 6] : rng();
    call.outBuffer = rng() % 2 == 0;
    call.recordType = 1 + static_cast<std::uint32_t>(rng() % kPortTypes);
    return call;
}

void MakeCall(World& world, HL_HANDLE handle, PortCall& call)
{
    const HublaneApi& api = world.api();
    static const std::uint8_t kBuffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t out[8] = {};
    // The word and value fields must still hold their unwritten marks when the call starts,
    // because CheckOutputs expects those marks wherever nothing was written. A PortCall therefore
    // serves for one call.
    call.result = Invoke(OpName(call.op), handle, [&]() -> HL_RESULT {
        switch (call.op) {
        case PortOp::PortOpen: {
            // The record goes to the control; its port type changes nothing.
            const HL_OPEN_PARAM param{0x11, call.recordType, 0x22, 0x33};
            return api.PortOpen(handle, &param);
        }
        case PortOp::PortClose: return api.PortClose(handle);
        case PortOp::Lock: return api.Lock(handle);
        case PortOp::Unlock: return api.Unlock(handle);
        case PortOp::Send: return api.Send(handle, 1, 2, kBuffer, sizeof kBuffer, &call.word);
        case PortOp::CancelOperation: return api.CancelOperation(handle);
        case PortOp::ResetDevice: return api.ResetDevice(handle);
        case PortOp::ExtendFunction:
            // Without an output buffer the pointer is null while the size stays 8. The bytes
            // written to the buffer are not checked, only the word.
            return api.ExtendFunction(handle, 3, 4, kBuffer, sizeof kBuffer, call.outBuffer ? out : nullptr,
                                      sizeof out, &call.word);
        case PortOp::GetProperty: return api.GetProperty(handle, 5, call.propertyId, &call.value);
        case PortOp::SetProperty: return api.SetProperty(handle, 5, call.propertyId, call.setValue);
        case PortOp::GetCapability: return api.GetCapability(handle, 6, 7, &call.value);
        }
        return HL_ERR_FAILED;
    });
}

Allowed LiveResults(const PortCall& call, const PortView& view)
{
    // This is a union over the states the port may be in. For Lock with everything unknown, the
    // open side gives Ok and a refusal, and the closed side adds PortClosed.
    Allowed allowed;
    if (view.open != Tri::No) {
        allowed.Add(WhenOpen(call, view));
    }
    if (view.open != Tri::Yes) {
        allowed.Add(WhenClosed(call));
    }
    return allowed;
}

Allowed AnyStateResults(const PortCall& call)
{
    // The mask 0xF has the bits of modes 0 to 3 set. InvalidHandle is added since another thread
    // may have closed the connection, and PortClosed explicitly since WhenClosed leaves it out for
    // PortOpen and PortClose.
    const PortView unknown{Tri::Unknown, Tri::Unknown, 0xF};
    return LiveResults(call, unknown).Add(Outcome::InvalidHandle).Add(Outcome::PortClosed);
}

Allowed InCycle(const Window& window, Allowed allowed)
{
    // The window must have been completed with After first. If the library cannot have been
    // initialized at any point in it, the caller's set is dropped altogether; if it may have been
    // down for a part, NotInitialized joins the set.
    if (!window.MayBeInitialized()) {
        return {Outcome::NotInitialized};
    }
    if (window.MayBeUninitialized()) {
        allowed.Add(Outcome::NotInitialized);
    }
    return allowed;
}

void Learn(PortView& view, const PortCall& call)
{
    const HL_RESULT result = call.result;
    if (result == HL_ERR_PORT_CLOSED) {
        view.open = Tri::No;
        view.locked = Tri::No;
        return;
    }
    // A closed port would have answered PortClosed, so this result also proves that the port is
    // open.
    if (result == HL_ERR_NOT_LOCKED) {
        view.open = Tri::Yes;
        view.locked = Tri::No;
        return;
    }
    const bool refused = RefusedKind(result) >= 0;
    // Results such as Cancelled or InvalidHandle leave the view as it was. A refusal goes on,
    // because it shows that the module was reached.
    if (result != HL_OK && !refused) {
        return;
    }
    // Handled before the general rule below, because a refused open does not show an open port.
    if (call.op == PortOp::PortOpen) {
        if (result == HL_OK) {
            // Only a port known to be closed starts out unlocked. If it may have been open
            // already, the open may have changed nothing, and the lock knowledge stays.
            if (view.open == Tri::No) {
                view.locked = Tri::No;
            }
            view.open = Tri::Yes;
        }
        return;
    }
    // Every other operation that came this far found the port open.
    view.open = Tri::Yes;
    // A refused operation proves the port open but had no effect to record.
    if (result != HL_OK) {
        return;
    }
    switch (call.op) {
    // Closing succeeds on a closed port too, so this replaces the Yes set just above.
    case PortOp::PortClose:
        view.open = Tri::No;
        view.locked = Tri::No;
        break;
    case PortOp::Lock:
    // Send succeeds only under the lock, so its success reveals the lock.
    case PortOp::Send: view.locked = Tri::Yes; break;
    case PortOp::Unlock: view.locked = Tri::No; break;
    case PortOp::SetProperty:
        if (ModeCall(call)) {
            view.modes = 1u << call.setValue;
        }
        break;
    case PortOp::GetProperty:
        // Reading mode 2 leaves the mask 1 << 2 = 4, so the next read must give 2 again unless a
        // change comes between. The bound keeps the shift within the four known modes.
        if (ModeCall(call) && call.value <= 3) {
            view.modes = 1u << call.value;
        }
        break;
    default: break;
    }
}

void CheckOutputs(World& world, HL_HANDLE handle, const PortCall& call, std::uint32_t portType,
                  const PortView* view)
{
    // A view passed here must be the one from before Learn has taken in this call. Otherwise a
    // mode just read would be compared with itself. A null view means that the state is unknown.
    const HL_RESULT result = call.result;
    // A cancelled or refused operation still got as far as the module, which writes its output
    // even then.
    const bool reached = result == HL_OK || result == FAKE_MODULE_CANCELLED || RefusedKind(result) >= 0;
    if (call.op == PortOp::Send || call.op == PortOp::ExtendFunction) {
        // The library writes none of the 32-bit words itself.
        const std::uint32_t expected = reached ? WordValue(portType) : kUnwritten32;
        if (call.word != expected) {
            world.report.Violation("output", "%s on handle %llx returned %s and left the word %x, not %x",
                                   OpName(call.op), static_cast<unsigned long long>(handle),
                                   ResultText(result).c_str(), call.word, expected);
        }
        return;
    }
    if (call.op != PortOp::GetProperty && call.op != PortOp::GetCapability) {
        return;
    }
    // Zero remains the expectation for failures that come after the clearing but before the
    // module, such as a closed port.
    std::uint64_t expected = 0;
    if (result == HL_ERR_NOT_INITIALIZED || result == HL_ERR_INVALID_PARAMETER) {
        // Refused before the value is cleared.
        expected = kUnwritten64;
    } else if (ModeCall(call) && result == HL_OK) {
        // With the mask 4, a read of 1 tests 4 & 2 = 0 and is reported. Testing the range first
        // keeps the shift valid.
        if (call.value > 3 || (view != nullptr && (view->modes & (1u << call.value)) == 0)) {
            world.report.Violation("output", "the mode of handle %llx read %llx; possible were the mask %x",
                                   static_cast<unsigned long long>(handle),
                                   static_cast<unsigned long long>(call.value),
                                   view != nullptr ? view->modes : 0xFu);
        }
        return;
    } else if (reached) {
        expected = call.op == PortOp::GetProperty ? PropertyValue(portType) : CapabilityValue(portType);
    }
    if (call.value != expected) {
        world.report.Violation(
            "output", "%s on handle %llx (type %u) returned %s and left the value %llx, not %llx", OpName(call.op),
            static_cast<unsigned long long>(handle), portType, ResultText(result).c_str(),
            static_cast<unsigned long long>(call.value), static_cast<unsigned long long>(expected));
    }
}

// ---- Registration and close ---------------------------------------------

namespace {

std::atomic<std::uint64_t>& DeadBelow(ConnSlot& slot, std::uint32_t eventClass)
{
    return slot.deadBelow[eventClass == HL_EVENT_CLASS_DATA ? 0 : 1];
}

// A registration made from inside a callback or another call does not wait
// for the old callback on another thread, which may be starting or still
// running when it returns: it ends nothing that a callback can check.
bool EndsOldCallback() { return Notes().callDepth == 0 && Notes().callbackDepth == 0; }

}  // namespace

HL_RESULT RegisterPortClass(World& world, unsigned slotIndex, HL_HANDLE handle, std::uint32_t eventClass)
{
    // The generation is drawn before the call, since the new callback may run with this token
    // before the call returns.
    const std::uint64_t gen = world.NewGen();
    void* user = EncodeToken(Token{slotIndex, eventClass, gen});
    const bool ends = EndsOldCallback();
    const HL_RESULT result = Invoke("HL_RegisterCallback", handle, [&] {
        return world.api().RegisterCallback(eventClass, handle, StressCallback, user);
    });
    if (result == HL_OK && ends) {
        // If generation 7 replaces 5, the bound becomes 7: 5 has ended while 7 lives on. StoreMax
        // keeps the bound from moving back. A failed call moves nothing.
        StoreMax(DeadBelow(world.slots[slotIndex], eventClass), gen);
        ++Notes().ownEnds;
    }
    return result;
}

HL_RESULT UnregisterPortClass(World& world, unsigned slotIndex, HL_HANDLE handle, std::uint32_t eventClass)
{
    const bool ends = EndsOldCallback();
    const HL_RESULT result = Invoke("HL_UnRegisterCallback", handle,
                                    [&] { return world.api().UnRegisterCallback(eventClass, handle); });
    if (result == HL_OK && ends) {
        // No new generation exists here, so the floor is taken after the call. Registrations on
        // one slot must not overlap this, which is why RegisterOnOwn holds slot.regMutex.
        StoreMax(DeadBelow(world.slots[slotIndex], eventClass), world.GenFloor());
        ++Notes().ownEnds;
    }
    return result;
}

HL_RESULT RegisterModuleClass(World& world, HL_HANDLE handle)
{
    const std::uint64_t gen = world.NewGen();
    void* user = EncodeToken(Token{kModuleSlot, HL_EVENT_CLASS_MODULE, gen});
    const bool ends = EndsOldCallback();
    const HL_RESULT result = Invoke("HL_RegisterCallback", handle, [&] {
        return world.api().RegisterCallback(HL_EVENT_CLASS_MODULE, handle, StressCallback, user);
    });
    if (result == HL_OK && ends) {
        // Module-level registrations share one bound for the whole world instead of one per slot,
        // and callers guard them with world.moduleRegMutex.
        StoreMax(world.moduleDeadBelow, gen);
        ++Notes().ownEnds;
    }
    return result;
}

HL_RESULT UnregisterModuleClass(World& world, HL_HANDLE handle)
{
    const bool ends = EndsOldCallback();
    const HL_RESULT result = Invoke("HL_UnRegisterCallback", handle,
                                    [&] { return world.api().UnRegisterCallback(HL_EVENT_CLASS_MODULE, handle); });
    if (result == HL_OK && ends) {
        StoreMax(world.moduleDeadBelow, world.GenFloor());
        ++Notes().ownEnds;
    }
    return result;
}

bool CloseTookApart(HL_RESULT result)
{
    // A refusal while deleting the control still leaves the connection gone. A refusal of the
    // port's close does not count as such.
    return result == HL_OK || result == RefusalCode(FAKE_MODULE_OP_DELETE_CONTROL);
}

Allowed CloseResults(Tri open)
{
    Allowed allowed = Allowed{Outcome::Ok}.Refusal(FAKE_MODULE_OP_DELETE_CONTROL);
    // The module's close can refuse only if the port may be open, while deleting the control can
    // be refused in either state.
    if (open != Tri::No) {
        allowed.Refusal(FAKE_MODULE_OP_CLOSE);
    }
    return allowed;
}

HL_RESULT CloseSlotConnection(World& world, unsigned slotIndex, HL_HANDLE handle, bool endsChannel)
{
    ConnSlot& slot = world.slots[slotIndex];
    // Read before HL_Close, so that it tells whether this close itself is made inside another call
    // of the thread.
    const bool nested = Notes().callDepth > 0;
    const HL_RESULT result = Invoke("HL_Close", handle, [&] { return world.api().Close(handle); });
    const bool apart = CloseTookApart(result);
    if (apart) {
        // Counted inside callbacks as well. StressCallback compares this count before and after
        // its work, so that it does not blame another thread for a close of its own.
        ++Notes().ownEnds;
    }
    ThreadNotes& notes = Notes();
    // Inside another call the floor is not raised and the close not counted as ended yet; the
    // entry keeps what both steps need. With the list full, they run at once.
    if (apart && nested && notes.deferredCount < notes.deferredCloses.size()) {
        notes.deferredCloses[notes.deferredCount++] = {slotIndex, endsChannel};
        return result;
    }
    if (apart) {
        StoreMax(slot.floorGen, world.GenFloor());
    }
    // Counted for a failed close too, to balance the close.started that the caller raised
    // beforehand, as CloseOwn does.
    if (endsChannel) {
        ++slot.close.ended;
    }
    return result;
}

// ---- Calls made loosely ----------------------------------------------------

PortOp RandomInertOp(Rng& rng)
{
    // These are exactly the operations for which ChangesState is false. Module-level callbacks use
    // them on other threads' connections, where a state change would upset what the owner knows.
    static constexpr PortOp kInert[] = {PortOp::Send,           PortOp::CancelOperation, PortOp::ResetDevice,
                                        PortOp::ExtendFunction, PortOp::GetProperty,     PortOp::GetCapability};
    return kInert[rng() % (sizeof kInert / sizeof kInert[0])];
}

void CheckNewHandle(World& world, HL_HANDLE handle)
{
    // Handles must fit into 32 bits and not be zero; events carry them in a 32-bit parameter. Call
    // this once per successful open, or the handle counts as reused.
    if (handle == 0 || handle > 0xFFFFFFFFull) {
        world.report.Violation("handle", "HL_Open handed out %llx", static_cast<unsigned long long>(handle));
    } else if (!world.FirstUseOf(handle)) {
        world.report.Violation("handle", "HL_Open handed out %llx a second time",
                               static_cast<unsigned long long>(handle));
    }
}

namespace {

std::uint32_t TypeOrRandom(std::uint32_t portType, Rng& rng)
{
    return portType != 0 ? portType : 1 + static_cast<std::uint32_t>(rng() % kPortTypes);
}

}  // namespace

void OpenAndClose(World& world, Rng& rng, std::uint32_t portType)
{
    // A port type of 0 asks for a random one between 1 and kPortTypes.
    const HL_OPEN_PARAM param{0, TypeOrRandom(portType, rng), 0, 0};
    HL_HANDLE handle = kUnwritten64;
    Window window = Before(world);
    const HL_RESULT opened = Invoke("HL_Open", 0, [&] { return world.api().Open(&param, &handle); });
    After(world, window);
    world.Check(
        "HL_Open", 0, opened,
        InCycle(window, Allowed{Outcome::Ok, Outcome::Failed, Outcome::NoModule}.Refusal(FAKE_MODULE_OP_OPEN)));
    if (opened != HL_OK) {
        return;
    }
    ++world.counters.connections;
    CheckNewHandle(world, handle);
    const HL_RESULT closed = Invoke("HL_Close", handle, [&] { return world.api().Close(handle); });
    // The second After extends the same window over the close, so that it also covers a
    // termination between the two calls.
    After(world, window);
    // Nobody else knows the handle; only HL_Terminate may close it first.
    Allowed allowed = CloseResults(Tri::Yes);
    // InvalidHandle is accepted only if the library may have been down. In a steady cycle this
    // close has to find its connection.
    if (window.MayBeUninitialized()) {
        allowed.Add(Outcome::InvalidHandle).Add(Outcome::NotInitialized);
    }
    world.Check("HL_Close", handle, closed, allowed, "of a connection that a callback opened");
}

void ProbeAlive(World& world, Rng& rng, std::uint32_t portType)
{
    const HL_OPEN_PARAM param{0, TypeOrRandom(portType, rng), 0, 0};
    Window window = Before(world);
    const HL_RESULT result = Invoke("HL_IsPortAlive", 0, [&] { return world.api().IsPortAlive(&param); });
    After(world, window);
    world.Check(
        "HL_IsPortAlive", 0, result,
        InCycle(window, Allowed{Outcome::Ok, Outcome::NotSupported}.Refusal(FAKE_MODULE_OP_IS_PORT_ALIVE)));
}

void StartStopRefused(World& world)
{
    // Call this only from a callback, where both calls must fail. No window is needed, because the
    // expected result does not depend on the cycle.
    const HL_RESULT terminate = Invoke("HL_Terminate", 0, [&] { return world.api().Terminate(); });
    world.Check("HL_Terminate", 0, terminate, {Outcome::Failed}, "from a callback");
    const HL_RESULT initialize = Invoke("HL_Initialize", 0, [&] { return world.api().Initialize(); });
    world.Check("HL_Initialize", 0, initialize, {Outcome::Failed}, "from a callback");
}

}  // namespace hublane::stress
