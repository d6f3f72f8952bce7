// The load hooks of the shared library: the library's own entry point runs
// with the process-attach reason when the library is loaded and with the
// detach reason when it is unloaded. The module handle is the load base.
#include "platform/platform.h"

#include <semaphore.h>
#include <sys/mman.h>

#include <atomic>

// The C++ runtime's registration of exit handlers: with a null library
// handle a handler runs at exit only, never when a library is unloaded.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* library);

namespace {

const int g_anchor = 0;  // any object inside this library locates it

// Posted at exit by an exit handler that must outlive this library, which
// may be unloaded long before the process ends: the handler is the C
// library's own sem_post, and the semaphore is never freed. Null until
// WatchForProcessExit.
std::atomic<sem_t*> g_exitSignal{nullptr};
std::atomic<bool> g_watching{false};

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

void hublane::WatchForProcessExit() noexcept
{
    if (g_watching.exchange(true)) {
        return;
    }
    // A page of its own, never unmapped: the handler may run after this
    // library is gone, and memory that nothing here points to then is no
    // leak of the heap's.
    void* page = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return;
    }
    auto* signal = static_cast<sem_t*>(page);
    if (sem_init(signal, 0, 0) != 0) {
        munmap(page, sizeof(sem_t));
        return;
    }
    // sem_post takes one pointer, as an exit handler does, and its result
    // is of no interest here: called as a handler through the cast (by way
    // of the generic function type), it posts the semaphore.
    auto* post = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&sem_post));
    if (__cxa_atexit(post, signal, nullptr) == 0) {
        g_exitSignal.store(signal);
    }
}

bool hublane::ProcessExiting() noexcept
{
    sem_t* signal = g_exitSignal.load();
    int posted = 0;
    return signal != nullptr && sem_getvalue(signal, &posted) == 0 && posted > 0;
}
