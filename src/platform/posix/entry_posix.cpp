// The load hooks of the shared library: the library's own entry point runs
// with the process-attach reason when the library is loaded and with the
// detach reason when it is unloaded. The module handle is the load base.
#include "platform/platform.h"

namespace {

const int g_anchor = 0;  // any object inside this library locates it

__attribute__((constructor)) void OnLibraryLoad()
{
    hublane::LibraryEntry(hublane::ModuleOfAddress(&g_anchor), hublane::kReasonProcessAttach,
                          nullptr);
}

__attribute__((destructor)) void OnLibraryUnload()
{
    hublane::LibraryEntry(hublane::ModuleOfAddress(&g_anchor), hublane::kReasonProcessDetach,
                          nullptr);
}

}  // namespace
