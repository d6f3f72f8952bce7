// The load hooks of the shared library: the library's own entry point runs
// with the process-attach reason when the library is loaded and with the
// detach reason when it is unloaded. The module handle is the load base.
#include "platform/platform.h"

#include <sys/mman.h>

#include <atomic>
#include <ctime>

// The C++ runtime's registration of exit handlers. Every handler runs at
// exit; when a library is unloaded, only those registered with its own
// handle (its __dso_handle) run. A handle that is no library's therefore
// runs at exit only.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* library);

namespace {

const int g_anchor = 0;  // any object inside this library locates it

// Set at exit by an exit handler that must outlive this library, which may
// be unloaded long before the process ends: the handler is the C library's
// own time(), which stores the time (never 0) into a word on a page that is
// never unmapped. Null until WatchForProcessExit.
std::atomic<std::time_t*> g_exitStamp{nullptr};
std::atomic<bool> g_watching{false};

__attribute__((constructor)) void OnLibraryLoad()
{
    hublane::LibraryEntry(hublane::ModuleOfAddress(&g_anchor), hublane::kReasonProcessAttach, nullptr);
}

__attribute__((destructor)) void OnLibraryUnload()
{
    hublane::LibraryEntry(hublane::ModuleOfAddress(&g_anchor), hublane::kReasonProcessDetach, nullptr);
}

}  // namespace

void hublane::WatchForProcessExit() noexcept
{
    if (g_watching.exchange(true)) {
        return;
    }
    // A page of its own, never unmapped: the handler may run after this
    // library is gone, and memory that nothing here points to then is no
    // leak of the heap's.
    void* page = mmap(nullptr, sizeof(std::time_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return;
    }
    auto* stamp = static_cast<std::time_t*>(page);  // 0: a fresh page
    // time() takes one pointer, as an exit handler does, and its result is
    // of no interest here: called as a handler through the cast (by way of
    // the generic function type), it stores the time through the pointer.
    auto* handler = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&std::time));
    // The page's address is the handle: no library's. (Not null, which
    // some runtimes take as a handler without an argument.)
    if (__cxa_atexit(handler, stamp, stamp) == 0) {
        g_exitStamp.store(stamp);
    } else {
        munmap(page, sizeof(std::time_t));
    }
}

bool hublane::ProcessExiting() noexcept
{
    // Read on the exiting thread after the handler ran on it, or on a
    // thread that unloads the library while the process runs (0).
    const volatile std::time_t* stamp = g_exitStamp.load();
    return stamp != nullptr && *stamp != 0;
}
