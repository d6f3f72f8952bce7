// Win32 implementation of the platform layer: critical sections, TLS slots,
// interlocked operations, LoadLibraryW, GetProcAddress, FreeLibrary,
// GetModuleFileNameW, the process environment and files.
#include "platform/platform.h"

#include <windows.h>

#include <new>

namespace hublane {

namespace {

CRITICAL_SECTION* Section(unsigned char* storage) noexcept { return reinterpret_cast<CRITICAL_SECTION*>(storage); }

// Paths of MAX_PATH characters or more load only in the extended form.
WString ExtendedPath(const WString& path)
{
    // The limit counts the terminating null: 259 characters fit in MAX_PATH (260) and pass
    // unchanged, while 260 need the prefix. A path that already has the prefix must not get a
    // second one.
    if (path.size() < MAX_PATH || path.rfind(L"\\\\?\\", 0) == 0) {
        return path;
    }
    WString extended;
    if (path.size() > 2 && path[1] == L':') {
        extended = L"\\\\?\\" + path;
    } else if (path.rfind(L"\\\\", 0) == 0) {
        // The two leading backslashes give way to the UNC prefix: \\server\share\x becomes
        // \\?\UNC\server\share\x.
        extended = L"\\\\?\\UNC\\" + path.substr(2);
    } else {
        return path;  // relative: the system resolves it as it can
    }
    // The system takes an extended path literally and does not turn forward slashes into
    // separators, so that is done here.
    for (auto& c : extended) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return extended;
}

}  // namespace

// The section is built in place inside the object's own bytes, and a critical section must not be
// moved or copied while it exists.
CCriticalSection::CCriticalSection() noexcept : m_storage{}
{
    static_assert(sizeof(CRITICAL_SECTION) <= sizeof(m_storage), "critical section fits");
    InitializeCriticalSection(Section(m_storage));
}

CCriticalSection::~CCriticalSection() { DeleteCriticalSection(Section(m_storage)); }

// The owning thread may enter again without blocking, and must then call Leave once for each
// Enter.
void CCriticalSection::Enter() noexcept { EnterCriticalSection(Section(m_storage)); }

void CCriticalSection::Leave() noexcept { LeaveCriticalSection(Section(m_storage)); }

namespace {

// Taken when the library starts, before any export or event can run, and
// given back when it is unloaded, so that loading it again and again uses
// up no slots.
struct CThreadRecordSlot {
    // If no slot is left, the index keeps TLS_OUT_OF_INDEXES, which the destructor checks so that
    // it does not free a slot it never had.
    DWORD index = TlsAlloc();
    ~CThreadRecordSlot()
    {
        if (index != TLS_OUT_OF_INDEXES) {
            TlsFree(index);
        }
    }
} g_threadRecordSlot;

}  // namespace

// Returns null on a thread that has not stored a record, because a new slot starts as null in each
// thread.
void* ThreadRecord() noexcept
{
    DWORD lastError = GetLastError();  // TlsGetValue clears it; callers may want it
    void* record = TlsGetValue(g_threadRecordSlot.index);
    SetLastError(lastError);
    return record;
}

// Stores only the pointer. Freeing the slot does not free the records, so whoever sets a record
// also has to dispose of it.
void SetThreadRecord(void* record) noexcept { TlsSetValue(g_threadRecordSlot.index, record); }

// Each counter takes a TLS slot of its own, and the number is kept in the slot's pointer value
// itself. Nothing is allocated per thread, and each thread starts at 0.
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
    // Without a slot the counter reads as 0 and Set ignores its value, so a failed TlsAlloc shows
    // up as a count that never moves.
    if (!m_valid) {
        return 0;
    }
    DWORD lastError = GetLastError();  // TlsGetValue clears it; callers may want it
    auto value = reinterpret_cast<std::intptr_t>(TlsGetValue(static_cast<DWORD>(m_key)));
    SetLastError(lastError);
    return value;
}

// Needs no lock or interlocked operation, because the read and the write touch only the calling
// thread's value.
void CThreadCounter::Add(std::intptr_t delta) noexcept { Set(Get() + delta); }

void CThreadCounter::Set(std::intptr_t value) noexcept
{
    if (m_valid) {
        TlsSetValue(static_cast<DWORD>(m_key), reinterpret_cast<void*>(value));
    }
}

void SleepPollInterval() noexcept { Sleep(10); }

// ExitThread and TerminateThread unwind nothing: no handler ever sees them.
void RethrowThreadExit() {}

const WideChar* LibrarySuffix() noexcept { return L".dll"; }

// Each successful load adds a reference to the library, so it needs its own ReleaseLibrary. Null
// stands for an empty path, a failed load or a lack of memory while the path was being extended.
LibraryHandle LoadLibraryByPath(const WString& path) noexcept
{
    try {
        if (path.empty()) {
            return nullptr;
        }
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

// The address may lie anywhere inside the module. The reference count is left alone, so the result
// must not be given to ReleaseLibrary and does not keep the module loaded.
ModuleHandle ModuleOfAddress(const void* address) noexcept
{
    HMODULE module = nullptr;
    if (address == nullptr ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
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
            // A name that fits returns its length without the null, which is below size. A cut
            // name returns size itself, so an equal value means another round.
            if (length < size) {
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
        name.resize(slash + 1);
        return name;
    } catch (...) {
        return WString();
    }
}

void SpinPause() noexcept { YieldProcessor(); }

std::uint32_t ProcessId() noexcept { return GetCurrentProcessId(); }

std::uint32_t UsableCpuCount() noexcept
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // A mask of 0 would count as no processors at all, so it takes the same fallback as a failed
    // call: the processor number from GetSystemInfo, at least 1.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
    }
    // Each set bit is one processor the process may run on, so a mask of 0x0D gives 3, even on a
    // machine with more.
    return static_cast<std::uint32_t>(__builtin_popcountll(static_cast<unsigned long long>(process)));
}

// The system may give the number to a new thread once this one has ended, so it identifies a
// thread only while that thread lives.
std::uint64_t ThreadId() noexcept { return GetCurrentThreadId(); }

WString ProcessName() noexcept
{
    try {
        WString path;
        if (!ModuleFileName(nullptr, path)) {  // null: the executable
            return WString();
        }
        std::size_t slash = path.find_last_of(L"\\/");
        WString name = slash == WString::npos ? path : path.substr(slash + 1);
        // The ending is compared without regard to case or locale, so Tool.EXE becomes Tool. A
        // name that is only ".exe" is left whole rather than made empty.
        if (name.size() > 4 &&
            CompareStringOrdinal(name.c_str() + name.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL) {
            name.resize(name.size() - 4);
        }
        return name;
    } catch (...) {
        return WString();
    }
}

WString TemporaryDirectory() noexcept
{
    try {
        WString path(MAX_PATH + 1, L'\0');
        DWORD length = GetTempPathW(static_cast<DWORD>(path.size()), path.data());
        // When the buffer is too small, the call returns the size it needs instead of a length, so
        // a larger value counts as failure and not as text.
        if (length == 0 || length > path.size()) {
            return WString();
        }
        path.resize(length);
        return path;
    } catch (...) {
        return WString();
    }
}

namespace {

// An environment variable's name as wide text (the names are ASCII).
WString WideName(const char* name)
{
    WString wide;
    for (; *name != '\0'; ++name) {
        // The cast keeps a byte of 0x80 or above from being sign-extended into an unrelated wide
        // character.
        wide.push_back(static_cast<unsigned char>(*name));
    }
    return wide;
}

}  // namespace

// Tells a missing variable, which gives false, from an empty one, which gives true with an empty
// value. On false, value is empty too, whatever it held before.
bool ReadEnvironment(const char* name, WString& value) noexcept
{
    value.clear();
    try {
        if (name == nullptr) {
            return false;
        }
        const WString wideName = WideName(name);
        // The value may change between the size query and the read; retry.
        for (int attempt = 0; attempt < 4; ++attempt) {
            // A result of 0 is judged by the last error, so an old "not found" left by an earlier
            // call must be cleared first.
            SetLastError(ERROR_SUCCESS);
            DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
            if (needed == 0) {
                return GetLastError() != ERROR_ENVVAR_NOT_FOUND;  // set, but empty
            }
            value.assign(needed, L'\0');
            DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
            // The size query counts the null but a successful read does not: "abc" needs 4 and
            // returns 3. If the value has grown to 6 characters meanwhile, the read returns 7 and
            // the loop asks again.
            if (length < needed) {
                value.resize(length);
                return true;
            }
        }
        value.clear();
        return false;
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
        // A null value removes the variable, whereas an empty string is passed on as a value.
        return SetEnvironmentVariableW(WideName(name).c_str(), value != nullptr ? value->c_str() : nullptr) !=
               FALSE;
    } catch (...) {
        return false;
    }
}

WString JoinPath(const WString& directory, const WString& name)
{
    // An empty directory yields the name alone, since a leading backslash would turn a relative
    // name into one at the root of the drive.
    if (directory.empty() || directory.back() == L'\\' || directory.back() == L'/') {
        return directory + name;
    }
    return directory + L'\\' + name;
}

bool CAppendFile::Open(const WString& path) noexcept
{
    // The old file is closed before the new path is tried, so after a failure the object is closed
    // and does not go on writing to the former file.
    Close();
    try {
        if (path.empty()) {
            return false;
        }
        // Shared for reading, writing and deleting, so that readers can
        // follow the file and rotate it away while it is open.
        HANDLE file = CreateFileW(ExtendedPath(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        LARGE_INTEGER zero{};
        // OPEN_ALWAYS keeps existing content and leaves the pointer at the start, so without this
        // step the first write would overwrite the oldest data.
        if (!SetFilePointerEx(file, zero, nullptr, FILE_END)) {
            CloseHandle(file);
            return false;
        }
        m_handle = reinterpret_cast<std::intptr_t>(file);
        return true;
    } catch (...) {
        return false;
    }
}

// Success means that all bytes were written. After false, some of them may already be in the file,
// so repeating the whole call can duplicate data. A size of 0 succeeds on an open file.
bool CAppendFile::Write(const void* data, std::size_t size) noexcept
{
    if (!IsOpen()) {
        return false;
    }
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        // Only this object writes through the handle and it keeps the file
        // pointer at the end, so every write appends.
        if (!::WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

// Asks through the open handle, so the answer still concerns this file after it has been renamed.
// On false, size is left unchanged.
bool CAppendFile::Size(std::uint64_t& size) const noexcept
{
    LARGE_INTEGER value{};
    if (!IsOpen() || !GetFileSizeEx(reinterpret_cast<HANDLE>(m_handle), &value)) {
        return false;
    }
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
}

CAppendFile::Reserve CAppendFile::ReserveSpace(std::uint64_t) noexcept
{
    // The allocation size that Windows could be given is trimmed back at
    // every close and is not kept apart from ordinary growth.
    return Reserve::Unsupported;
}

bool CAppendFile::Truncate(std::uint64_t size) noexcept
{
    if (!IsOpen()) {
        return false;
    }
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(size);
    LARGE_INTEGER zero{};
    // SetEndOfFile cuts at the file pointer, so the pointer has to be moved first. A size beyond
    // the present end makes the file longer instead.
    bool cut = SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    // Back to the end, wherever that is now.
    return SetFilePointerEx(file, zero, nullptr, FILE_END) && cut;
}

void CAppendFile::Close() noexcept
{
    if (IsOpen()) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        // Marks the object closed, so a second Close does nothing and Write, Size and Truncate
        // return false.
        m_handle = kClosed;
    }
}

// An existing target is replaced. Copying is not allowed as a substitute, so a move to another
// volume fails.
bool RenameFile(const WString& from, const WString& to) noexcept
{
    try {
        return MoveFileExW(ExtendedPath(from).c_str(), ExtendedPath(to).c_str(), MOVEFILE_REPLACE_EXISTING) !=
               FALSE;
    } catch (...) {
        return false;
    }
}

bool RemoveFile(const WString& path) noexcept
{
    try {
        return DeleteFileW(ExtendedPath(path).c_str()) != FALSE;
    } catch (...) {
        return false;
    }
}

// On false, files may hold the entries found before the failure, so it should be used only after
// true.
bool ListDirectoryFiles(const WString& directory, std::vector<DirectoryFile>& files) noexcept
{
    try {
        files.clear();
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW(ExtendedPath(JoinPath(directory, L"*")).c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) {
            // A directory that does not exist gives a different error, ERROR_PATH_NOT_FOUND, and
            // so returns false.
            return GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty directory
        }
        // Closed on every path, the throwing ones too.
        struct CClose {
            HANDLE find;
            ~CClose() { FindClose(find); }
        } closer{find};
        do {
            // This also drops the "." and ".." entries and does not follow links. In a do-while
            // loop, continue goes to the condition, so the next entry is still fetched.
            if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
                continue;
            }
            DirectoryFile file;
            file.name = data.cFileName;
            // The size comes in two 32-bit halves, and the high one must be widened before the
            // shift: high 1 and low 5 give 4294967301.
            file.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            // Joined in the same way into a FILETIME count, which is in steps of 100 nanoseconds
            // since 1601 in UTC.
            file.modified =
                static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                          data.ftLastWriteTime.dwLowDateTime);
            files.push_back(std::move(file));
        } while (FindNextFileW(find, &data) != FALSE);
        // The loop ends both at the last entry and on an error, and only the last error tells them
        // apart. It is read before closer runs FindClose, which could change it.
        return GetLastError() == ERROR_NO_MORE_FILES;
    } catch (...) {
        return false;
    }
}

// Makes a single read from the start of the file and shares it fully, so a log that another handle
// is still appending to can be read.
bool ReadFileStart(const WString& path, std::size_t limit, std::string& bytes) noexcept
{
    try {
        HANDLE file = CreateFileW(ExtendedPath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        bytes.assign(limit, '\0');
        DWORD got = 0;
        const BOOL read = ReadFile(file, bytes.data(), static_cast<DWORD>(limit), &got, nullptr);
        CloseHandle(file);
        if (read == FALSE) {
            return false;
        }
        // Cuts the buffer to what was read: a 10-byte file with a limit of 4096 gives 10 bytes,
        // and an empty file gives true with no bytes.
        bytes.resize(got);
        return true;
    } catch (...) {
        return false;
    }
}

bool ProcessRunning(std::uint32_t processId) noexcept
{
    if (processId == 0) {
        return false;
    }
    // SYNCHRONIZE is the only right the wait below needs, and asking for more would be refused
    // more often.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) {
        // Refused access means it exists; an unknown id means it has ended.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    // A process can still be opened after it has ended while someone holds a handle to it, so
    // opening it proves nothing. Its handle is signalled at exit, and a zero wait that times out
    // means it is still running.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

}  // namespace hublane
