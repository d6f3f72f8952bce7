// POSIX implementation of the platform layer: pthread recursive mutexes,
// dlopen/dlsym/dladdr, and UTF-16 text converted to and from the file
// system's UTF-8.
#include "platform/platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace hublane {

namespace {

// The bytes handed in must be a CCriticalSection's m_storage: its constructor builds the mutex
// there, and Enter, Leave and the destructor reach the same object through this cast.
pthread_mutex_t* Mutex(unsigned char* storage) noexcept
{
    return reinterpret_cast<pthread_mutex_t*>(storage);
}

// UTF-16 to UTF-8. Lone surrogates U+DC80..U+DCFF stand for single bytes
// that were not valid UTF-8 (see Utf8ToUtf16), so every file name that the
// system gave us converts back to the same bytes.
bool Utf16ToUtf8(const WString& in, std::string& out)
{
    // When the result is false, out keeps whatever was converted before the bad unit, so a caller
    // must look at the result before using it.
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(in[i]);
        // A high surrogate as the last unit has no partner to read, so it stays as it is and is
        // refused by the surrogate test below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size()) {
            std::uint32_t low = static_cast<std::uint16_t>(in[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins the two halves, 10 bits each: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600, written below as F0 9F 98 80. The extra step of i skips the low
                // half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // This test has to come before the general surrogate test, which would refuse these units
        // too. 0xDCE9 goes out as the single byte 0xE9.
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back(static_cast<char>(c - 0xDC00));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return false;  // a lone surrogate names no file
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// UTF-8 to UTF-16; a byte that does not start a valid sequence becomes the
// lone surrogate U+DC00 + byte.
void Utf8ToUtf16(const char* in, WString& out)
{
    out.clear();
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    std::size_t n = std::strlen(in);
    for (std::size_t i = 0; i < n;) {
        unsigned char b = s[i];
        std::uint32_t c = 0;
        // Stays 0 for a byte that cannot begin a sequence: 0x80 to 0xBF only continue one, 0xC0
        // and 0xC1 could begin only overlong forms, and 0xF5 upwards would pass U+10FFFF.
        std::size_t len = 0;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            len = 4;
        }
        // The length test comes first, so that a sequence cut off by the end of the string is
        // refused before its missing bytes are looked at.
        bool valid = len != 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                valid = false;
            } else {
                c = (c << 6) | (s[i + k] & 0x3F);
            }
        }
        if (valid && len > 1) {
            // Reject overlong forms, surrogates and values past U+10FFFF.
            static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            // kMin is indexed by sequence length. E0 80 80 decodes to 0, below the 0x800 that
            // three bytes need, and ED A0 80 decodes to the surrogate 0xD800; both are refused.
            valid = c >= kMin[len] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        }
        if (!valid) {
            // ASCII bytes are valid above, so b is at least 0x80 here and the unit falls in
            // U+DC80..U+DCFF, the range Utf16ToUtf8 turns back into a byte. Only this one byte is
            // consumed; those after it are tried afresh, so E9 20 becomes 0xDCE9 0x0020.
            out.push_back(static_cast<HL_WCHAR>(0xDC00 + b));
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            // The reverse of the joining in Utf16ToUtf8: 0x1F600 leaves 0xF600, whose upper bits
            // give 0xD83D and whose low ten bits give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<HL_WCHAR>(0xD800 + (c >> 10)));
            out.push_back(static_cast<HL_WCHAR>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<HL_WCHAR>(c));
        }
        i += len;
    }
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
        // Both are set anew for each line, so that a line which fails to parse cannot pass with
        // the values of the one before.
        unsigned long start = 0;
        int pathOffset = 0;
        // Only the start address is stored and counted; the starred fields are skipped, and %n
        // records the offset of the path without adding to the count. An offset still 0 means that
        // the line did not match up to there.
        if (std::sscanf(line, "%lx-%*x %*s %*x %*s %*u %n", &start, &pathOffset) < 1 ||
            pathOffset == 0 || reinterpret_cast<const void*>(start) != base) {
            continue;
        }
        const char* p = line + pathOffset;
        // Anonymous mappings have no name here, and special ones have a name in brackets such as
        // [stack]; neither is a file.
        if (*p != '/') {
            continue;
        }
        path.assign(p);
        // getline keeps the line's newline, which is not part of the path.
        while (!path.empty() && (path.back() == '\n')) {
            path.pop_back();
        }
        found = !path.empty();
    }
    // getline allocates this buffer and enlarges it as needed, and it is to be freed even when no
    // line was read.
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
    // Recursive, so that a thread already inside may Enter again; the mutex is free for others
    // only after as many calls of Leave.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(Mutex(m_storage), &attr);
    pthread_mutexattr_destroy(&attr);
}

// No thread may be inside or waiting at this point: destroying a locked mutex is undefined.
CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(Mutex(m_storage)); }

void CCriticalSection::Enter() noexcept { pthread_mutex_lock(Mutex(m_storage)); }

void CCriticalSection::Leave() noexcept { pthread_mutex_unlock(Mutex(m_storage)); }

// m_valid is kept apart from the key because 0 can be a real key. Without a key, Get answers 0 and
// Add does nothing.
CThreadCounter::CThreadCounter() noexcept : m_key(0), m_valid(false)
{
    pthread_key_t key;
    // No per-thread destructor is given, since the slot holds a plain number in the form of a
    // pointer and there is nothing to free when a thread ends.
    if (pthread_key_create(&key, nullptr) == 0) {
        m_key = static_cast<std::uintptr_t>(key);
        m_valid = true;
    }
}

CThreadCounter::~CThreadCounter()
{
    if (m_valid) {
        pthread_key_delete(static_cast<pthread_key_t>(m_key));
    }
}

std::intptr_t CThreadCounter::Get() const noexcept
{
    if (!m_valid) {
        return 0;
    }
    // A thread that has not added anything yet has a null slot, which reads as a count of 0.
    return reinterpret_cast<std::intptr_t>(pthread_getspecific(static_cast<pthread_key_t>(m_key)));
}

void CThreadCounter::Add(std::intptr_t delta) noexcept
{
    if (m_valid) {
        pthread_setspecific(static_cast<pthread_key_t>(m_key),
                            reinterpret_cast<void*>(Get() + delta));
    }
}

// Returns the value after the change, as AtomicDecrement does: a count going from 1 to 0 returns
// 0, to exactly one caller.
std::int32_t AtomicIncrement(std::int32_t* value) noexcept
{
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

std::int32_t AtomicDecrement(std::int32_t* value) noexcept
{
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

std::int32_t AtomicRead(const std::int32_t* value) noexcept
{
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

void SleepPollInterval() noexcept
{
    timespec pause{0, 10 * 1000 * 1000};
    // A signal can end the sleep early; nanosleep then stores the time left in pause, and the next
    // round sleeps only that. After 4 ms of the 10, it goes on for 6.
    while (nanosleep(&pause, &pause) != 0) {
    }
}

const HL_WCHAR* LibrarySuffix() noexcept { return u".so"; }

LibraryHandle LoadLibraryByPath(const WString& path) noexcept
{
    // The string work can throw when memory runs out, and an exception leaving a noexcept function
    // would end the process; it becomes a null handle instead.
    try {
        std::string narrow;
        if (path.empty() || !Utf16ToUtf8(path, narrow)) {
            return nullptr;
        }
        // RTLD_NOW makes an unresolved symbol fail the load here rather than at a later call, and
        // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded
        // afterwards.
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
    // dlclose gives back one reference; the library stays loaded while others hold it.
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
    // This is the load base, not a handle from dlopen, so it must not go to ReleaseLibrary or
    // ResolveEntry. ModuleFileName can pass it to dladdr again because the base lies inside the
    // module.
    return info.dli_fbase;
}

bool ModuleFileName(ModuleHandle module, WString& fileName) noexcept
{
    try {
        Dl_info info{};
        if (module == nullptr || dladdr(module, &info) == 0 || info.dli_fname == nullptr) {
            return false;
        }
        // dladdr names the file by the path it was loaded by, which may be
        // relative to a directory the process has left since; the map of
        // the process gives the absolute path.
        std::string path;
        if (info.dli_fname[0] == '/') {
            path = info.dli_fname;
        } else if (!MappedFileAt(info.dli_fbase, path)) {
            // The last resort resolves the name against the current directory. realpath allocates
            // the result, which is freed below once copied.
            char* real = realpath(info.dli_fname, nullptr);
            if (real == nullptr) {
                return false;
            }
            path = real;
            std::free(real);
        }
        Utf8ToUtf16(path.c_str(), fileName);
        return !fileName.empty();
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
        // The slash is kept so that a file name can be appended directly: "/opt/app/x.so" has its
        // last slash at 8 and is cut to the 9 characters "/opt/app/".
        name.resize(slash + 1);
        return name;
    } catch (...) {
        return WString();
    }
}

}  // namespace hublane
