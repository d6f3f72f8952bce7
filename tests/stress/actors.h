// The threads of a stress run.
#pragma once

#include "stress/trace_check.h"
#include "stress/world.h"

namespace hublane::stress {

// Random operations on connections of its own and, loosely, on others'.
void RunApplicationThread(World& world, unsigned index);
// Events on every sink of its module's port type, holds inside the module,
// events from inside calls, scripted refusals.
void RunModuleThread(World& world, std::uint32_t portType);
// HL_Terminate / HL_Initialize cycles, some with every other thread parked
// so that the library can be checked at rest.
void RunController(World& world, TraceChecker& trace);
// Drains and checks the trace lines until the run stops.
void RunTraceThread(World& world, TraceChecker& trace);
// The checks on the fake modules after an HL_Terminate has returned.
void CheckModulesAfterTerminate(World& world, const char* when);

}  // namespace hublane::stress
