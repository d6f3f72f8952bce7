// Win32 implementation of the platform layer: critical sections, TLS slots,
// interlocked operations, LoadLibraryW, GetProcAddress, FreeLibrary and
// GetModuleFileNameW.
#include "platform/platform.h"

#include <windows.h>

#include <new>

namespace hublane {

namespace {

// Valid only for the m_storage of a living CCriticalSection, where the constructor has initialized
// the section in place.
CRITICAL_SECTION* Section(unsigned char* storage) noexcept
{
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

// Paths of MAX_PATH characters or more load only in the extended form.
WString ExtendedPath(const WString& path)
{
    // The limit of MAX_PATH (260) counts the terminating null, so 259 characters still fit. A path
    // that already has the prefix must not get it twice.
    if (path.size() < MAX_PATH || path.rfind(L"\\\\?\\", 0) == 0) {
        return path;
    }
    WString extended;
    if (path.size() > 2 && path[1] == L':') {
        extended = L"\\\\?\\" + path;
    } else if (path.rfind(L"\\\\", 0) == 0) {
        // The two leading backslashes give way to the prefix: \\server\share becomes
        // \\?\UNC\server\share.
        extended = L"\\\\?\\UNC\\" + path.substr(2);
    } else {
        return path;  // relative: the system resolves it as it can
    }
    // The system takes an extended path literally and does not turn forward slashes into
    // backslashes, so that is done here.
    for (auto& c : extended) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return extended;
}

}  // namespace

CCriticalSection::CCriticalSection() noexcept : m_storage{}
{
    static_assert(sizeof(CRITICAL_SECTION) <= sizeof(m_storage), "critical section fits");
    // A critical section is recursive by itself: the owning thread may Enter again and owes one
    // Leave for each time.
    InitializeCriticalSection(Section(m_storage));
}

CCriticalSection::~CCriticalSection() { DeleteCriticalSection(Section(m_storage)); }

void CCriticalSection::Enter() noexcept { EnterCriticalSection(Section(m_storage)); }

void CCriticalSection::Leave() noexcept { LeaveCriticalSection(Section(m_storage)); }

// Slot 0 can be a real one, so m_valid alone tells whether TlsAlloc succeeded. A new slot reads as
// null in every thread, which makes each count start at 0.
CThreadCounter::CThreadCounter() noexcept : m_key(0), m_valid(false)
{
    DWORD slot = TlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES) {
        m_key = slot;
        m_valid = true;
    }
}

CThreadCounter::~CThreadCounter()
{
    if (m_valid) {
        TlsFree(static_cast<DWORD>(m_key));
    }
}

std::intptr_t CThreadCounter::Get() const noexcept
{
    if (!m_valid) {
        return 0;
    }
    DWORD lastError = GetLastError();  // TlsGetValue clears it; callers may want it
    auto value = reinterpret_cast<std::intptr_t>(TlsGetValue(static_cast<DWORD>(m_key)));
    SetLastError(lastError);
    return value;
}

void CThreadCounter::Add(std::intptr_t delta) noexcept
{
    if (m_valid) {
        // No lock is needed between the read and the write, since both touch the calling thread's
        // own slot only.
        TlsSetValue(static_cast<DWORD>(m_key), reinterpret_cast<void*>(Get() + delta));
    }
}

// The interlocked functions below work on LONG, and the pointer casts rely on the two types having
// the same size.
static_assert(sizeof(LONG) == sizeof(std::int32_t), "LONG is 32 bits");

std::int32_t AtomicIncrement(std::int32_t* value) noexcept
{
    return InterlockedIncrement(reinterpret_cast<volatile LONG*>(value));
}

std::int32_t AtomicDecrement(std::int32_t* value) noexcept
{
    return InterlockedDecrement(reinterpret_cast<volatile LONG*>(value));
}

std::int32_t AtomicRead(const std::int32_t* value) noexcept
{
    // An interlocked no-op: a full barrier and an atomic read.
    return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(const_cast<std::int32_t*>(value)),
                                      0, 0);
}

void SleepPollInterval() noexcept { Sleep(10); }

const HL_WCHAR* LibrarySuffix() noexcept { return L".dll"; }

LibraryHandle LoadLibraryByPath(const WString& path) noexcept
{
    try {
        if (path.empty()) {
            return nullptr;
        }
        // The temporary string lives until the end of the full expression, so the pointer stays
        // good for the whole of the LoadLibraryW call.
        return LoadLibraryW(ExtendedPath(path).c_str());
    } catch (...) {
        return nullptr;
    }
}

void* ResolveEntry(LibraryHandle library, const char* name) noexcept
{
    if (library == nullptr || name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void ReleaseLibrary(LibraryHandle library) noexcept
{
    if (library != nullptr) {
        FreeLibrary(static_cast<HMODULE>(library));
    }
}

ModuleHandle ModuleOfAddress(const void* address) noexcept
{
    HMODULE module = nullptr;
    // With the from-address flag the name parameter is read as an address inside the module. The
    // reference count is left alone, so the handle does not keep the module loaded and must not be
    // passed to ReleaseLibrary.
    if (address == nullptr ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        return nullptr;
    }
    return module;
}

bool ModuleFileName(ModuleHandle module, WString& fileName) noexcept
{
    try {
        // Grow the buffer until the whole name fits: a name cut at the
        // buffer's end would name another directory.
        for (DWORD size = MAX_PATH; size <= 32768 * 4; size *= 2) {
            fileName.assign(size, L'\0');
            DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), fileName.data(), size);
            if (length == 0) {
                fileName.clear();
                return false;
            }
            // A name that was cut returns the full buffer size, so only a smaller length proves
            // that it fitted. The sizes tried run 260, 520, 1040 and so on up to 66560.
            if (length < size) {
                // Drops the null characters that the buffer was filled with beyond the name.
                fileName.resize(length);
                return true;
            }
        }
        fileName.clear();
        return false;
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
        std::size_t slash = name.find_last_of(L'\\');
        if (slash == WString::npos) {
            return WString();
        }
        // Keeps the backslash, so that a file name can follow directly: "C:\app\x.dll" has its
        // last one at 6 and is cut to the 7 characters "C:\app\".
        name.resize(slash + 1);
        return name;
    } catch (...) {
        // An empty string stands for failure, here as in the returns above; the caller is not told
        // the cause.
        return WString();
    }
}

}  // namespace hublane
