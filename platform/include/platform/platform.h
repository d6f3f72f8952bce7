// The operating-system services that the rest of the library may use.
//
// This header is the only view of the platform outside this room: one
// implementation for Win32 and one for POSIX sit behind it, and CMake picks
// one. OS errors are translated here; callers see null, false or an empty
// text, never an OS error code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hublane {

// A 16-bit code unit of wide text: the OS's own on Windows, char16_t
// elsewhere. The public interface's HL_WCHAR is the same type.
#if defined(_WIN32)
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif
static_assert(sizeof(WideChar) == 2, "wide text has 16-bit code units");

// Wide text, in the code units of the public interface.
using WString = std::basic_string<WideChar>;

// The library's own module, as the entry point receives it: the module
// handle on Windows, the load base address elsewhere. Also what records
// show as the module handle.
using ModuleHandle = void*;

// A loaded library.
using LibraryHandle = void*;

// A re-entrant lock: the owning thread may enter it again, and leaves it as
// often as it entered. Not copyable, not movable. The library's locks of
// this kind and their order: docs/internals.md.
class CCriticalSection {
public:
    CCriticalSection() noexcept;
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() noexcept;
    void Leave() noexcept;

private:
    // Room for the OS object (CRITICAL_SECTION or a pthread mutex), so this
    // header needs no OS header; each implementation checks that it fits.
    alignas(16) unsigned char m_storage[64];
};

// The scoped guard for every lock of the library: enters the section when
// made (unless the pointer is null) and leaves it when destroyed, on every
// path out of the scope.
class CLockEnter {
public:
    explicit CLockEnter(CCriticalSection* section) noexcept : m_section(section)
    {
        if (m_section != nullptr) {
            m_section->Enter();
        }
    }
    virtual ~CLockEnter()
    {
        if (m_section != nullptr) {
            m_section->Leave();
        }
    }
    CLockEnter(const CLockEnter&) = delete;
    CLockEnter& operator=(const CLockEnter&) = delete;

private:
    CCriticalSection* m_section;
};

// A counter per thread and per object, for instance how deep a thread is
// inside a gate. Zero for every thread at first. Keeps nothing that needs a
// destructor per thread, so it never holds the library loaded.
class CThreadCounter {
public:
    CThreadCounter() noexcept;
    ~CThreadCounter();
    CThreadCounter(const CThreadCounter&) = delete;
    CThreadCounter& operator=(const CThreadCounter&) = delete;

    // The calling thread's value.
    std::intptr_t Get() const noexcept;
    // Adds delta to the calling thread's value.
    void Add(std::intptr_t delta) noexcept;
    // Sets the calling thread's value.
    void Set(std::intptr_t value) noexcept;

private:
    std::uintptr_t m_key;
    bool m_valid;
    // The value lives in a slot of the library's own thread-local storage
    // (m_key is its index), where the platform has one that is faster than
    // its keyed storage.
    bool m_fast = false;
};

// The library's one per-thread pointer, in the fastest slot the platform
// has: an initial-exec thread-local on POSIX (a plain %fs-relative access,
// also in a library loaded at run time, from the C library's static
// reserve), a slot of the thread-local storage on Windows, where MinGW's
// thread_local goes through emulated storage. Null for every thread at
// first; holds no destructor, so it never keeps the library loaded. The
// call gate keeps its per-thread context here (context/thread_context.h).
#if defined(_WIN32)
void* ThreadRecord() noexcept;
void SetThreadRecord(void* record) noexcept;
#else
extern __thread void* t_threadRecord __attribute__((tls_model("initial-exec"), visibility("hidden")));
inline void* ThreadRecord() noexcept { return t_threadRecord; }
inline void SetThreadRecord(void* record) noexcept { t_threadRecord = record; }
#endif

// Adds delta to the calling thread's value of a counter for the lifetime of
// the scope (nothing for a null counter).
class CThreadCountScope {
public:
    explicit CThreadCountScope(CThreadCounter* counter, std::intptr_t delta = 1) noexcept
        : m_counter(counter), m_delta(delta)
    {
        if (m_counter != nullptr) {
            m_counter->Add(m_delta);
        }
    }
    ~CThreadCountScope()
    {
        if (m_counter != nullptr) {
            m_counter->Add(-m_delta);
        }
    }
    CThreadCountScope(const CThreadCountScope&) = delete;
    CThreadCountScope& operator=(const CThreadCountScope&) = delete;

private:
    CThreadCounter* m_counter;
    std::intptr_t m_delta;
};

// For a catch (...) handler around code that may run an application
// callback: rethrows the exception being handled when it is the unwinding
// of a thread that is being ended (pthread_exit or a cancellation), which
// must go on to the thread's start with every frame's guards run on the
// way; returns for any other exception. Windows ends a thread without
// unwinding it, so there it always returns.
void RethrowThreadExit();

// The fixed pause of the gate's polling waits: 10 milliseconds.
void SleepPollInterval() noexcept;

// The file name suffix of a loadable library: ".dll" or ".so".
const WideChar* LibrarySuffix() noexcept;

// Loads a library by path. A path without a directory part goes through the
// system's own search. Null on failure.
LibraryHandle LoadLibraryByPath(const WString& path) noexcept;

// Resolves an exported entry by its narrow, undecorated name; null if absent.
void* ResolveEntry(LibraryHandle library, const char* name) noexcept;

// Releases a library loaded by LoadLibraryByPath. Null is ignored.
void ReleaseLibrary(LibraryHandle library) noexcept;

// The full file name of the given module, whatever its length. False when
// the system cannot tell, or when the name has no wide form (see the
// names of files below).
bool ModuleFileName(ModuleHandle module, WString& fileName) noexcept;

// The module (load base or module handle) that holds the given code or
// data address; null if the address lies in no loaded module.
ModuleHandle ModuleOfAddress(const void* address) noexcept;

// The directory that holds the given module's file, with its trailing
// separator, so that a file name can be appended as it is. Empty when the
// file name cannot be queried or holds no separator; a bare file name then
// goes to the system's search order.
WString ModuleDirectory(ModuleHandle module) noexcept;

// The library's own entry point, which the platform's load hook calls: on
// Windows the DLL entry point; elsewhere a load-time constructor (reason
// 1, process attach) and an unload-time destructor (reason 0, detach).
// Implemented by the library, not by the platform layer.
bool LibraryEntry(ModuleHandle module, std::uint32_t reason, void* reserved) noexcept;

constexpr std::uint32_t kReasonProcessDetach = 0;
constexpr std::uint32_t kReasonProcessAttach = 1;

// Whether the process is ending (the return from main, exit, ExitProcess)
// rather than this library being unloaded from a running process. At the
// end other threads may already be gone (Windows ends them before it
// detaches the library) or may never return from where they are (blocked
// in a device call), so nothing may wait for them then. On Windows the
// entry point learns it at detach; elsewhere an exit handler notes it,
// which WatchForProcessExit registers: call that once the library's global
// objects are made (later calls do nothing), so that the handler runs
// before those objects are destroyed at exit.
void WatchForProcessExit() noexcept;
bool ProcessExiting() noexcept;

// ---- Process, environment and files ------------------------------------
// Used by the trace-log library; the connector itself reads no environment
// variable and writes no file.
//
// Names cross between wide text and the system's own form exactly or not
// at all (platform/utf.h converts them where the system's names are UTF-8
// bytes): a wide name with an unpaired surrogate names no file, so the call
// fails; a name or value the system holds that is not UTF-8 has no wide
// form, so TemporaryDirectory answers empty, ReadEnvironment false, and
// ListDirectoryFiles passes over the file. ProcessName, a label only, shows
// such bytes as U+FFFD.

// A hint to the processor inside a short busy-wait loop (a pause or yield
// instruction); nothing where there is none.
void SpinPause() noexcept;

// Sleeping on a 32-bit word. WaitWord returns once the word no longer
// holds value and WakeWord has been called for it, at once when it does
// not hold value when called, and now and then for no reason: callers
// look again. WakeWord wakes one thread waiting on the word; it hands the
// system only the word's address, so a waiter may have returned and its
// word be gone by then, as long as the memory stays the process's (a
// thread's stack does).
void WaitWord(const std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept;
void WakeWord(const std::atomic<std::uint32_t>& word) noexcept;

// The calling process's id, and the calling thread's id as the system
// numbers threads (the values that debuggers and process listings show).
std::uint32_t ProcessId() noexcept;
std::uint64_t ThreadId() noexcept;

// The number of CPUs the calling thread may run on: its affinity mask, not
// the machine's count (a process pinned with taskset to 4 of 16 CPUs sees
// 4). At least 1.
std::uint32_t UsableCpuCount() noexcept;

// The file name of the process's executable, without its directory (and,
// on Windows, without its ".exe"). Empty when the system cannot tell.
WString ProcessName() noexcept;

// The user's directory for temporary files, as the system names it (it
// may end in a separator). Empty when the system cannot tell.
WString TemporaryDirectory() noexcept;

// The value of an environment variable of the process; false when it is
// not set (an empty value is set).
bool ReadEnvironment(const char* name, WString& value) noexcept;
// Sets an environment variable of the process, or removes it for a null
// value; false on failure. Not safe while other threads read the
// environment.
bool WriteEnvironment(const char* name, const WString* value) noexcept;

// A directory and a file name joined with the platform's separator (none
// added when the directory is empty or ends in one).
WString JoinPath(const WString& directory, const WString& name);

// A file opened for appending. It is created when absent; while it is open,
// other processes may read, rename and delete it. Every write goes to the
// end of the file. Not copyable; closed on destruction.
class CAppendFile {
public:
    CAppendFile() noexcept = default;
    ~CAppendFile() { Close(); }
    CAppendFile(const CAppendFile&) = delete;
    CAppendFile& operator=(const CAppendFile&) = delete;

    // Opens the file (closing the one open before); false on failure.
    bool Open(const WString& path) noexcept;
    bool IsOpen() const noexcept { return m_handle != kClosed; }
    // Hands all the bytes to the system; false when it took fewer, which
    // may then stand at the end of the file.
    bool Write(const void* data, std::size_t size) noexcept;
    // The file's size in bytes; false when it cannot be queried.
    bool Size(std::uint64_t& size) const noexcept;
    // Cuts the file to the given size (the next write goes there).
    bool Truncate(std::uint64_t size) noexcept;
    // Makes sure the disk space for the file's first `size` bytes is
    // allocated, without changing the file's size, so that writes up to
    // there cannot fail for want of space. Cutting the file (Truncate) may
    // give such space back.
    enum class Reserve { Done, NoSpace, Unsupported };
    Reserve ReserveSpace(std::uint64_t size) noexcept;
    void Close() noexcept;

private:
    static constexpr std::intptr_t kClosed = -1;
    // The file descriptor or the Windows file handle.
    std::intptr_t m_handle = kClosed;
};

// Renames a file, replacing a file of the new name if there is one.
bool RenameFile(const WString& from, const WString& to) noexcept;
// Deletes a file; false when it could not be deleted (or did not exist).
bool RemoveFile(const WString& path) noexcept;

// A regular file of a directory: its name without the directory, its size,
// and the time of its last change in the system's units (for ordering
// files by age only).
struct DirectoryFile {
    WString name;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};
// The regular files of a directory (not its subdirectories); false when
// the directory cannot be read.
bool ListDirectoryFiles(const WString& directory, std::vector<DirectoryFile>& files) noexcept;
// Up to `limit` bytes from the start of a file; false when it cannot be
// read.
bool ReadFileStart(const WString& path, std::size_t limit, std::string& bytes) noexcept;
// True while a process of that id exists, also when it belongs to another
// user; false once it has ended (or never existed).
bool ProcessRunning(std::uint32_t processId) noexcept;

}  // namespace hublane
