// The DLL entry point; the C runtime calls it after the global objects were
// constructed at attach, and before they are destroyed at detach.
#include "platform/platform.h"

#include <windows.h>

#include <atomic>

namespace {

// Detached with a non-null reserved argument: the process is ending.
std::atomic<bool> g_processExiting{false};

}  // namespace

void hublane::WatchForProcessExit() noexcept {}

bool hublane::ProcessExiting() noexcept { return g_processExiting.load(); }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        g_processExiting.store(true);
    }
    hublane::LibraryEntry(reinterpret_cast<hublane::ModuleHandle>(instance), static_cast<std::uint32_t>(reason),
                          reserved);
    return TRUE;
}
