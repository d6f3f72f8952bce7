// The exported calls that the stress run makes on connections, with their
// arguments chosen at random, the results they may give, and the outputs
// they must leave; and the registration and close steps that end
// registrations, shared by the application threads and the callbacks.
#pragma once

#include "stress/world.h"

#include <random>

namespace hublane::stress {

using Rng = std::mt19937_64;

enum class PortOp {
    PortOpen,
    PortClose,
    Lock,
    Unlock,
    Send,
    CancelOperation,
    ResetDevice,
    ExtendFunction,
    GetProperty,
    SetProperty,
    GetCapability,
};
constexpr unsigned kPortOps = 11;

// What the caller knows of a connection's port.
struct PortView {
    Tri open = Tri::Yes;
    Tri locked = Tri::No;
    unsigned modes = 1u << 3;  // bit per possible mode word value 0..3
};

constexpr std::uint64_t kUnwritten64 = 0xA5A5A5A5A5A5A5A5ull;
constexpr std::uint32_t kUnwritten32 = 0xA5A5A5A5u;

// One call on a connection: its arguments, then what it returned.
struct PortCall {
    PortOp op = PortOp::GetProperty;
    std::uint32_t propertyId = 0;
    std::uint64_t setValue = 0;
    bool outBuffer = false;
    std::uint32_t recordType = 1;  // PortOpen's record
    HL_RESULT result = HL_OK;
    std::uint64_t value = kUnwritten64;
    std::uint32_t word = kUnwritten32;
};

const char* OpName(PortOp op);
// A call of the operation with random arguments (the mode property often).
PortCall RandomCall(PortOp op, Rng& rng);
// Makes the call through the staged library.
void MakeCall(World& world, HL_HANDLE handle, PortCall& call);
// Whether the operation may change the port's state (open, locked, mode).
bool ChangesState(PortOp op);

// What the call may return on a live connection whose port is as viewed.
Allowed LiveResults(const PortCall& call, const PortView& view);
// What it may return on a connection in any state, another thread's
// calls and close racing it (the cycle aside).
Allowed AnyStateResults(const PortCall& call);
// Narrows or widens a set for the cycle: only HL_ERR_NOT_INITIALIZED when
// surely not initialised, that code added when maybe.
Allowed InCycle(const Window& window, Allowed allowed);
// Learns the port's state from a trusted result.
void Learn(PortView& view, const PortCall& call);
// Checks what the call wrote through its pointers, for a connection of the
// port type; the mode word against the view.
void CheckOutputs(World& world, HL_HANDLE handle, const PortCall& call, std::uint32_t portType,
                  const PortView* view);

// The cycle window of a call: read before, then after.
inline Window Before(const World& world) { return Window{world.SeqNow(), 0}; }
inline void After(const World& world, Window& window) { window.after = world.SeqNow(); }

// ---- Registration and close ----------------------------------------------
// Each returns the call's result unchecked, and records which registrations
// ended once it has returned: the caller holds the slot's regMutex (or
// moduleRegMutex for class 3), so that nothing else registers meanwhile.
HL_RESULT RegisterPortClass(World& world, unsigned slotIndex, HL_HANDLE handle, std::uint32_t eventClass);
HL_RESULT UnregisterPortClass(World& world, unsigned slotIndex, HL_HANDLE handle, std::uint32_t eventClass);
HL_RESULT RegisterModuleClass(World& world, HL_HANDLE handle);
HL_RESULT UnregisterModuleClass(World& world, HL_HANDLE handle);
// HL_Close; when it took the connection apart, every registration of the
// slot has ended. Made from inside another call on this thread (by a
// callback), the library hands the control back only as the outermost call
// returns, and waits for the connection's callbacks on other threads only
// then: the end (and the end of the slot's close channel, with
// endsChannel) is recorded at that point.
HL_RESULT CloseSlotConnection(World& world, unsigned slotIndex, HL_HANDLE handle, bool endsChannel = false);
// Whether a result of HL_Close means the connection is gone now.
bool CloseTookApart(HL_RESULT result);
// What HL_Close may return on a live connection: closed, the port refusing
// to close (open), or "DeleteControl" refusing (gone).
Allowed CloseResults(Tri open);

// An operation that leaves the port's state alone, for calls on other
// threads' connections.
PortOp RandomInertOp(Rng& rng);
// HL_Open of the port type (0: a random one), then HL_Close of what it
// opened, checked loosely; for callbacks.
void OpenAndClose(World& world, Rng& rng, std::uint32_t portType);
// HL_IsPortAlive of the port type (0: a random one), checked loosely.
void ProbeAlive(World& world, Rng& rng, std::uint32_t portType);
// HL_Terminate and HL_Initialize, which a callback must be refused.
void StartStopRefused(World& world);
// Checks a handle that HL_Open handed out.
void CheckNewHandle(World& world, HL_HANDLE handle);

// The callback of every registration (callbacks.cpp).
HL_RESULT StressCallback(std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
                         std::uint32_t dataLength, const void* data, void* userData);

}  // namespace hublane::stress
