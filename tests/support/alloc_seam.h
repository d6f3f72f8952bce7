// Injected allocation failures for tests that link the code under test
// into their executable. An executable that links alloc_seam.cpp replaces
// the global operator new and delete (the plain, array and
// nothrow forms; the aligned forms keep the runtime's own, which never
// come through these). Armed on one thread, they fail chosen allocations
// of that thread and count the blocks allocated while armed, so a test can
// see that nothing made under failure is left behind.
#pragma once

#include <cstddef>

namespace hublane::test {

constexpr unsigned kFailForever = ~0u;

// From the first-th allocation on this thread (counting from 1), the next
// count allocations fail: operator new throws std::bad_alloc, the nothrow
// form returns null. kFailForever fails every one from there on.
void ArmAllocationFailure(unsigned first, unsigned count);
// Stops failing; true when at least one failure was injected since arming.
bool DisarmAllocationFailure();
// Blocks allocated while armed (on any thread) and not yet freed.
long LiveArmedBlocks();

}  // namespace hublane::test
