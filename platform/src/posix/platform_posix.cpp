// POSIX implementation of the platform layer: pthread recursive mutexes,
// dlopen/dlsym/dladdr, UTF-16 text converted to and from the file
// system's UTF-8, the process environment and files.
#include "platform/platform.h"

#include "platform/utf.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

namespace hublane {

namespace {

pthread_mutex_t* Mutex(unsigned char* storage) noexcept { return reinterpret_cast<pthread_mutex_t*>(storage); }

// A wide name in the system's narrow form; false when it has none exactly
// (an unpaired surrogate, whose U+FFFD would name another file).
bool Narrow(const WString& in, std::string& out)
{
    out.clear();
    return utf::AppendUtf8(out, in);
}

// A name the system holds, as wide text; false when it is not UTF-8 (its
// U+FFFD would name another file).
bool Widen(const char* in, WString& out)
{
    out.clear();
    if (!utf::AppendUtf16(out, in)) {
        out.clear();
        return false;
    }
    return true;
}

// The path of the file mapped at the given load base, from the process's
// own map: absolute, whatever path the library was loaded by.
bool MappedFileAt(const void* base, std::string& path)
{
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        return false;
    }
    bool found = false;
    char* line = nullptr;
    size_t capacity = 0;
    while (!found && getline(&line, &capacity, maps) > 0) {
        // "start-end perms offset device inode path": the start address
        // is checked by strtoul, the fields up to the path only skipped.
        char* end = nullptr;
        const unsigned long start = std::strtoul(line, &end, 16);
        int pathOffset = 0;
        if (end == line || *end != '-' || reinterpret_cast<const void*>(start) != base) {
            continue;
        }
        std::sscanf(end, "-%*x %*s %*x %*s %*u %n", &pathOffset);
        if (pathOffset == 0) {
            continue;
        }
        const char* p = end + pathOffset;
        if (*p != '/') {
            continue;
        }
        path.assign(p);
        while (!path.empty() && (path.back() == '\n')) {
            path.pop_back();
        }
        found = !path.empty();
    }
    std::free(line);
    std::fclose(maps);
    return found;
}

}  // namespace

CCriticalSection::CCriticalSection() noexcept : m_storage{}
{
    static_assert(sizeof(pthread_mutex_t) <= sizeof(m_storage), "pthread mutex fits");
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(Mutex(m_storage), &attr);
    pthread_mutexattr_destroy(&attr);
}

CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(Mutex(m_storage)); }

void CCriticalSection::Enter() noexcept { pthread_mutex_lock(Mutex(m_storage)); }

void CCriticalSection::Leave() noexcept { pthread_mutex_unlock(Mutex(m_storage)); }

__thread void* t_threadRecord = nullptr;

namespace {

// The first counters get a slot of this library's thread-local storage:
// reading and writing one is a plain memory access, where a keyed value
// costs a call with checks. A slot is never given to a second counter: the
// threads' values of the first one stay behind. Later counters use keys.
constexpr std::size_t kFastSlots = 16;
// Whole cache lines: a library loaded at run time may get its threads'
// blocks from the heap, side by side, and every call writes here.
alignas(64) __thread std::intptr_t t_fastSlots[kFastSlots];
std::mutex g_fastSlotsMutex;  // guards g_fastSlotsTaken; a leaf
std::size_t g_fastSlotsTaken = 0;

}  // namespace

CThreadCounter::CThreadCounter() noexcept : m_key(0), m_valid(false)
{
    {
        std::lock_guard<std::mutex> lock(g_fastSlotsMutex);
        if (g_fastSlotsTaken < kFastSlots) {
            m_key = g_fastSlotsTaken++;
            m_valid = true;
            m_fast = true;
            return;
        }
    }
    pthread_key_t key{};
    if (pthread_key_create(&key, nullptr) == 0) {
        m_key = static_cast<std::uintptr_t>(key);
        m_valid = true;
    }
}

CThreadCounter::~CThreadCounter()
{
    if (!m_fast && m_valid) {
        pthread_key_delete(static_cast<pthread_key_t>(m_key));
    }
}

std::intptr_t CThreadCounter::Get() const noexcept
{
    if (m_fast) {
        return t_fastSlots[m_key];
    }
    if (!m_valid) {
        return 0;
    }
    return reinterpret_cast<std::intptr_t>(pthread_getspecific(static_cast<pthread_key_t>(m_key)));
}

void CThreadCounter::Add(std::intptr_t delta) noexcept { Set(Get() + delta); }

void CThreadCounter::Set(std::intptr_t value) noexcept
{
    if (m_fast) {
        t_fastSlots[m_key] = value;
    } else if (m_valid) {
        pthread_setspecific(static_cast<pthread_key_t>(m_key), reinterpret_cast<void*>(value));
    }
}

// The forced unwind has no exception object: the handler's reference is
// bound to null, as the ABI has it, and never read.
__attribute__((no_sanitize("null"))) void RethrowThreadExit()
{
    // glibc ends a thread by a forced unwind, which a handler may watch go
    // by but must not stop: the process aborts when one is swallowed.
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void SleepPollInterval() noexcept
{
    timespec pause{0, 10L * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

const WideChar* LibrarySuffix() noexcept { return u".so"; }

LibraryHandle LoadLibraryByPath(const WString& path) noexcept
{
    try {
        std::string narrow;
        if (path.empty() || !Narrow(path, narrow)) {
            return nullptr;
        }
        return dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
    } catch (...) {
        return nullptr;
    }
}

void* ResolveEntry(LibraryHandle library, const char* name) noexcept
{
    if (library == nullptr || name == nullptr) {
        return nullptr;
    }
    return dlsym(library, name);
}

void ReleaseLibrary(LibraryHandle library) noexcept
{
    if (library != nullptr) {
        dlclose(library);
    }
}

ModuleHandle ModuleOfAddress(const void* address) noexcept
{
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

namespace {

// The absolute path of a file with every symbolic link resolved; false
// when the system cannot tell. Throws only when out runs out of memory.
bool RealPath(const char* name, std::string& out)
{
    // Freed also when the copy runs out of memory.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(name, nullptr), &std::free);
    if (!real) {
        return false;
    }
    out = real.get();
    return true;
}

}  // namespace

bool ModuleFileName(ModuleHandle module, WString& fileName) noexcept
{
    try {
        Dl_info info{};
        if (module == nullptr || dladdr(module, &info) == 0 || info.dli_fname == nullptr) {
            return false;
        }
        // dladdr names the file by the path it was loaded by, which may be
        // relative to a directory the process has left since, or a symbolic
        // link (the installed lib/libhublane.so.3 is one, to the real file
        // beside the modules): the real path of the file is wanted. The map
        // of the process names it with the links resolved.
        std::string path;
        if (info.dli_fname[0] == '/') {
            if (!RealPath(info.dli_fname, path)) {
                path = info.dli_fname;
            }
        } else if (!MappedFileAt(info.dli_fbase, path) && !RealPath(info.dli_fname, path)) {
            return false;
        }
        return Widen(path.c_str(), fileName) && !fileName.empty();
    } catch (...) {
        return false;
    }
}

WString ModuleDirectory(ModuleHandle module) noexcept
{
    try {
        WString name;
        if (!ModuleFileName(module, name)) {
            return WString();
        }
        std::size_t slash = name.find_last_of(u'/');
        if (slash == WString::npos) {
            return WString();
        }
        name.resize(slash + 1);
        return name;
    } catch (...) {
        return WString();
    }
}

void SpinPause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

std::uint32_t ProcessId() noexcept { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t UsableCpuCount() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<std::uint32_t>(online) : 1u;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::uint32_t>(count) : 1u;
}

std::uint64_t ThreadId() noexcept
{
    // gettid is a system call each time; a thread's id never changes. A
    // trivial thread_local does not keep the library loaded.
    static thread_local pid_t cached = 0;
    if (cached == 0) {
        cached = gettid();
    }
    return static_cast<std::uint64_t>(cached);
}

WString ProcessName() noexcept
{
    try {
        std::string path(256, '\0');
        for (;;) {
            ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
            if (length < 0) {
                path = program_invocation_short_name;
                break;
            }
            if (static_cast<std::size_t>(length) < path.size()) {
                path.resize(static_cast<std::size_t>(length));
                break;
            }
            path.resize(path.size() * 2);
        }
        std::size_t slash = path.find_last_of('/');
        // A label only: bytes that are not UTF-8 show as U+FFFD.
        return utf::ToUtf16(path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    } catch (...) {
        return WString();
    }
}

WString TemporaryDirectory() noexcept
{
    try {
        // POSIX has no thread-safe form; the environment is read and set only by
        // start-up code and tests.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        const char* dir = std::getenv("TMPDIR");
        WString result;
        Widen(dir != nullptr && dir[0] != '\0' ? dir : "/tmp", result);
        return result;
    } catch (...) {
        return WString();
    }
}

bool ReadEnvironment(const char* name, WString& value) noexcept
{
    try {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): as in TemporaryDirectory
        const char* text = name != nullptr ? std::getenv(name) : nullptr;
        if (text == nullptr) {
            value.clear();
            return false;
        }
        return Widen(text, value);
    } catch (...) {
        value.clear();
        return false;
    }
}

bool WriteEnvironment(const char* name, const WString* value) noexcept
{
    try {
        if (name == nullptr) {
            return false;
        }
        if (value == nullptr) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): as in TemporaryDirectory
            return unsetenv(name) == 0;
        }
        std::string narrow;
        if (!Narrow(*value, narrow)) {
            return false;
        }
        // NOLINTNEXTLINE(concurrency-mt-unsafe): as in TemporaryDirectory
        return setenv(name, narrow.c_str(), 1) == 0;
    } catch (...) {
        return false;
    }
}

WString JoinPath(const WString& directory, const WString& name)
{
    if (directory.empty() || directory.back() == u'/') {
        return directory + name;
    }
    return directory + u'/' + name;
}

bool CAppendFile::Open(const WString& path) noexcept
{
    Close();
    try {
        std::string narrow;
        if (path.empty() || !Narrow(path, narrow)) {
            return false;
        }
        int fd = -1;
        do {
            fd = open(narrow.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return false;
        }
        m_handle = fd;
        return true;
    } catch (...) {
        return false;
    }
}

bool CAppendFile::Write(const void* data, std::size_t size) noexcept
{
    if (!IsOpen()) {
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(static_cast<int>(m_handle), bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool CAppendFile::Size(std::uint64_t& size) const noexcept
{
    struct stat info {};
    if (!IsOpen() || fstat(static_cast<int>(m_handle), &info) != 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool CAppendFile::Truncate(std::uint64_t size) noexcept
{
    if (!IsOpen()) {
        return false;
    }
    int result = 0;
    do {
        result = ftruncate(static_cast<int>(m_handle), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

CAppendFile::Reserve CAppendFile::ReserveSpace(std::uint64_t size) noexcept
{
#ifdef FALLOC_FL_KEEP_SIZE
    if (!IsOpen()) {
        return Reserve::Unsupported;
    }
    int result = 0;
    do {
        result = fallocate(static_cast<int>(m_handle), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return Reserve::Done;
    }
    return errno == ENOSPC ? Reserve::NoSpace : Reserve::Unsupported;
#else
    static_cast<void>(size);
    return Reserve::Unsupported;
#endif
}

void CAppendFile::Close() noexcept
{
    if (IsOpen()) {
        close(static_cast<int>(m_handle));
        m_handle = kClosed;
    }
}

bool RenameFile(const WString& from, const WString& to) noexcept
{
    try {
        std::string narrowFrom;
        std::string narrowTo;
        return Narrow(from, narrowFrom) && Narrow(to, narrowTo) &&
               rename(narrowFrom.c_str(), narrowTo.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

bool RemoveFile(const WString& path) noexcept
{
    try {
        std::string narrow;
        return Narrow(path, narrow) && unlink(narrow.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

bool ListDirectoryFiles(const WString& directory, std::vector<DirectoryFile>& files) noexcept
{
    try {
        files.clear();
        std::string narrow;
        if (!Narrow(directory, narrow)) {
            return false;
        }
        DIR* dir = opendir(narrow.empty() ? "." : narrow.c_str());
        if (dir == nullptr) {
            return false;
        }
        // Closed on every path, the throwing ones too.
        struct CClose {
            DIR* dir;
            ~CClose() { closedir(dir); }
        } closer{dir};
        const int fd = dirfd(dir);
        while (dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): this stream is ours alone
            struct stat info {};
            if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
                continue;  // gone meanwhile, or not a regular file
            }
            DirectoryFile file;
            if (!Widen(entry->d_name, file.name)) {
                continue;  // no wide name would reach this file again
            }
            file.size = static_cast<std::uint64_t>(info.st_size);
            file.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
            files.push_back(std::move(file));
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool ReadFileStart(const WString& path, std::size_t limit, std::string& bytes) noexcept
{
    try {
        std::string narrow;
        if (!Narrow(path, narrow)) {
            return false;
        }
        const int fd = open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bytes.assign(limit, '\0');
        ssize_t got = 0;
        do {
            got = read(fd, bytes.data(), limit);
        } while (got < 0 && errno == EINTR);
        close(fd);
        if (got < 0) {
            return false;
        }
        bytes.resize(static_cast<std::size_t>(got));
        return true;
    } catch (...) {
        return false;
    }
}

bool ProcessRunning(std::uint32_t processId) noexcept
{
    if (processId == 0 || processId > static_cast<std::uint32_t>(INT32_MAX)) {
        return false;
    }
    // Signal 0 checks only; EPERM means it exists under another user.
    return kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

}  // namespace hublane
