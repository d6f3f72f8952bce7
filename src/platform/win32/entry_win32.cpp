// The DLL entry point; the C runtime calls it after the global objects were
// constructed at attach, and before they are destroyed at detach.
#include "platform/platform.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    hublane::LibraryEntry(reinterpret_cast<hublane::ModuleHandle>(instance),
                          static_cast<std::uint32_t>(reason), reserved);
    return TRUE;
}
