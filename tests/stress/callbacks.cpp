// The callback of every registration the stress run makes. It checks that
// it may run at all (its registration has not ended), that the event is
// one of its class and arrived intact for its connection, then does random
// work of its own (calls on its connection, registrations, even closing
// it), and checks again on the way out that no other thread ended its
// registration while it was still running.
#include "stress/calls.h"
#include "stress/events.h"

#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>

namespace hublane::stress {

namespace {

std::atomic<std::uint64_t> g_callbackThreads{0};
thread_local std::optional<Rng> t_rng;
static_assert(std::is_trivially_destructible_v<std::optional<Rng>>, "see ThreadNotes");

Rng& CallbackRandom(const World& world)
{
    if (!t_rng) {
        t_rng = ThreadRandom(world.options.seed, 1000000 + g_callbackThreads.fetch_add(1));
    }
    return *t_rng;
}

// Registration work on the callback's own connection, unless its owner (or
// another callback) is registering or closing right now.
void RegisterOnOwn(World& world, unsigned slotIndex, HL_HANDLE handle, Rng& rng)
{
    ConnSlot& slot = world.slots[slotIndex];
    std::unique_lock<std::recursive_mutex> lock(slot.regMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    const std::uint32_t eventClass = rng() % 2 == 0 ? HL_EVENT_CLASS_DATA : HL_EVENT_CLASS_STATUS;
    Window window = Before(world);
    const bool add = rng() % 2 == 0;
    const HL_RESULT result = add ? RegisterPortClass(world, slotIndex, handle, eventClass)
                                 : UnregisterPortClass(world, slotIndex, handle, eventClass);
    After(world, window);
    world.Check(add ? "HL_RegisterCallback" : "HL_UnRegisterCallback", handle, result,
                InCycle(window, {Outcome::Ok, Outcome::InvalidHandle}), "from a callback on its own connection");
}

void CloseOwn(World& world, unsigned slotIndex, HL_HANDLE handle)
{
    ConnSlot& slot = world.slots[slotIndex];
    std::unique_lock<std::recursive_mutex> lock(slot.regMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    Window window = Before(world);
    ++slot.close.started;
    const HL_RESULT result = CloseSlotConnection(world, slotIndex, handle, true);
    if (CloseTookApart(result)) {
        slot.closedByOther.store(true);
    }
    After(world, window);
    world.Check("HL_Close", handle, result,
                InCycle(window, CloseResults(Tri::Unknown).Add(Outcome::InvalidHandle)),
                "from a callback on its own connection");
}

// A loosely checked operation on a connection.
void LooseCall(World& world, HL_HANDLE handle, std::uint32_t portType, PortOp op, Rng& rng, Channel* touch)
{
    PortCall call = RandomCall(op, rng);
    Window window = Before(world);
    if (touch != nullptr && ChangesState(op)) {
        ChannelChange change(*touch);
        MakeCall(world, handle, call);
    } else {
        MakeCall(world, handle, call);
    }
    After(world, window);
    world.Check(OpName(op), handle, call.result, InCycle(window, AnyStateResults(call)), "from a callback");
    CheckOutputs(world, handle, call, portType, nullptr);
}

// What a callback does on its own connection: any operation, registration
// and close, also while other threads are inside serialised operations on
// it or run its other class's callback.
void ActOnPort(World& world, const Token& token, HL_HANDLE handle, Rng& rng)
{
    ConnSlot& slot = world.slots[token.slot];
    const unsigned pick = static_cast<unsigned>(rng() % 100);
    if (pick < 35) {
        return;
    }
    if (pick < 70) {
        const PortOp op = static_cast<PortOp>(rng() % kPortOps);
        LooseCall(world, handle, slot.portType.load(), op, rng, &slot.touch);
    } else if (pick < 82) {
        RegisterOnOwn(world, token.slot, handle, rng);
    } else if (pick < 89) {
        CloseOwn(world, token.slot, handle);
    } else if (pick < 91) {
        StartStopRefused(world);
    } else if (pick < 95) {
        OpenAndClose(world, rng, 0);
    } else {
        ProbeAlive(world, rng, 0);
    }
}

// What a module-level callback does: calls into any module, which may
// raise module-level events on this thread, registers and unregisters the
// class, and works on other threads' connections.
void ActOnModule(World& world, Rng& rng)
{
    const unsigned pick = static_cast<unsigned>(rng() % 100);
    if (pick < 40) {
        return;
    }
    if (pick < 55) {
        ProbeAlive(world, rng, 0);
    } else if (pick < 68) {
        OpenAndClose(world, rng, 0);
    } else if (pick < 80) {
        // Not inside a call of this thread: a registration made inside
        // another one (a module raising from inside "CreateControl" of a
        // registration) would leave the bindings with different callbacks.
        if (Notes().callDepth > 0) {
            return;
        }
        std::unique_lock<std::recursive_mutex> lock(world.moduleRegMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            return;
        }
        Window window = Before(world);
        const bool add = rng() % 2 == 0;
        const HL_RESULT result = add ? RegisterModuleClass(world, rng()) : UnregisterModuleClass(world, 0);
        After(world, window);
        world.Check("module-level registration", 0, result, InCycle(window, {Outcome::Ok}), "from a callback");
    } else if (pick < 83) {
        StartStopRefused(world);
    } else {
        const ConnSlot& slot = world.slots[rng() % kSlots];
        if (slot.state.load() == ConnSlot::Live) {
            LooseCall(world, slot.handle.load(), slot.portType.load(), RandomInertOp(rng), rng, nullptr);
        }
    }
}

}  // namespace

HL_RESULT StressCallback(std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
                         std::uint32_t dataLength, const void* data, void* userData)
{
    World& world = *g_world;
    const Token token = DecodeToken(userData);
    const bool module = token.slot == kModuleSlot;
    const HL_HANDLE handle = module || token.slot >= kSlots ? 0 : world.slots[token.slot].handle.load();
    ThreadNotes& notes = Notes();
    struct Depth {
        ThreadNotes& notes;
        explicit Depth(ThreadNotes& n) : notes(n) { ++notes.callbackDepth; }
        ~Depth() { --notes.callbackDepth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    } depth(notes);
    Step step(module                                    ? "module-level callback"
              : token.eventClass == HL_EVENT_CLASS_DATA ? "data callback"
                                                        : "status callback",
              handle);
    ++world.counters.callbacks;

    auto describe = [&] {
        char text[160];
        std::snprintf(text, sizeof text, "callback of class %u, slot %u, generation %llu, handle %llx, event %x",
                      token.eventClass, token.slot, static_cast<unsigned long long>(token.gen),
                      static_cast<unsigned long long>(handle), code);
        return std::string(text);
    };
    if (world.Dead(token)) {
        world.report.Violation("callback", "%s ran after its registration or connection had ended",
                               describe().c_str());
    }
    const bool classOk =
        module ? (code & 0x80000000u) != 0 : PortClassOf(code) == static_cast<int>(token.eventClass);
    if (!classOk) {
        world.report.Violation("event", "%s: the event belongs to another class", describe().c_str());
    }
    std::string why;
    if (!EventIntact(paramCount, params, dataLength, data, why)) {
        world.report.Violation("event", "%s: %s", describe().c_str(), why.c_str());
    } else {
        if (!module && params[1] != 0 && params[1] != static_cast<std::uint32_t>(handle)) {
            world.report.Violation("event", "%s: raised for handle %x", describe().c_str(), params[1]);
        }
        // Each event is delivered once: directly, or as the copy left with
        // the callback's holder, never both.
        if (const unsigned times = world.deliveries.Deliver(params[2]); times > 1) {
            world.report.Violation("event", "%s: nonce %u delivered %u times", describe().c_str(), params[2],
                                   times);
        }
    }

    const std::uint64_t ends = notes.ownEnds;
    Rng& rng = CallbackRandom(world);
    if (module) {
        ActOnModule(world, rng);
    } else if (token.slot < kSlots) {
        ActOnPort(world, token, handle, rng);
    }
    // Ended meanwhile by another thread, which must have waited for this
    // callback instead of returning.
    if (world.Dead(token) && notes.ownEnds == ends) {
        world.report.Violation("callback", "%s was still running when its registration or connection ended",
                               describe().c_str());
    }
    return CallbackResult(token.eventClass);
}

}  // namespace hublane::stress
