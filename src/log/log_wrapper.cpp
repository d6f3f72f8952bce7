// The binding to the trace-log library: loading it from the directory of
// the library's own file, starting and stopping it, and writing lines.
#include "log/log_wrapper.h"

namespace hublane {

namespace {

// How long Terminate waits for writers still inside the library: polls of
// 10 ms.
constexpr int kWriterPolls = 10;

template <class Fn>
Fn Resolve(LibraryHandle library, const char* name) noexcept
{
    return reinterpret_cast<Fn>(ResolveEntry(library, name));
}

}  // namespace

CLogWrapper::~CLogWrapper() { CLogWrapper::Terminate(); }

HL_RESULT CLogWrapper::Initialize(ModuleHandle self, const HL_WCHAR* category)
{
    if (m_library.load(std::memory_order_acquire) != nullptr) {
        return HL_OK;  // loaded already: the first category stays
    }

    LibraryHandle library = nullptr;
    try {
        if (category != nullptr) {
            m_category.emplace(category);
        }
        // An empty directory leaves the bare file name to the system's
        // library search.
        WString path = ModuleDirectory(self);
        path.append(HL_WTEXT("Tracewell")).append(LibrarySuffix());
        library = LoadLibraryByPath(path);
    } catch (...) {
        return HL_ERR_LOAD_FAILED;  // nothing was loaded
    }
    if (library == nullptr) {
        return HL_ERR_LOAD_FAILED;
    }

    auto initialize = Resolve<TWLOG_INITIALIZE_FN>(library, "TWLog_Initialize");
    auto terminate = Resolve<TWLOG_TERMINATE_FN>(library, "TWLog_Terminate");
    auto log = Resolve<TWLOG_LOG_FN>(library, "TWLog_Log");
    auto logData = Resolve<TWLOG_LOGDATA_FN>(library, "TWLog_LogData");
    m_library.store(library, std::memory_order_relaxed);
    m_initialize.store(initialize, std::memory_order_relaxed);
    m_terminate.store(terminate, std::memory_order_relaxed);
    m_logData.store(logData, std::memory_order_relaxed);
    // m_log stays null until the library has started, so that no writer
    // reaches a library that is not ready.

    if (initialize == nullptr || terminate == nullptr || log == nullptr || logData == nullptr) {
        Terminate();  // through the virtual slot
        return HL_ERR_LOAD_FAILED;
    }

    HL_RESULT started = HL_ERR_LOAD_FAILED;
    try {
        started = initialize();
    } catch (...) {
        // A library whose start throws is treated like one that refuses.
    }
    if (started != HL_OK) {
        // Refused: released without TWLog_Terminate.
        Clear();
        ReleaseLibrary(library);
        return started;
    }
    m_log.store(log, std::memory_order_release);
    return HL_OK;
}

void CLogWrapper::Terminate()
{
    LibraryHandle library = m_library.load(std::memory_order_acquire);
    if (library == nullptr) {
        return;
    }
    // Writers stop first, before the library is stopped and unmapped.
    m_log.store(nullptr, std::memory_order_seq_cst);
    TWLOG_TERMINATE_FN terminate = m_terminate.load(std::memory_order_relaxed);
    if (terminate != nullptr) {
        try {
            terminate();
        } catch (...) {
        }
    }
    Clear();
    // A writer that found the entry before it was cleared may still be in
    // the library's code. It is left mapped when one stays longer than a
    // poll or two: a thread ended inside it never leaves.
    for (int polls = 0; WritersInside(); ++polls) {
        if (polls == kWriterPolls) {
            return;
        }
        SleepPollInterval();
    }
    ReleaseLibrary(library);
}

std::atomic<std::uint32_t>& CLogWrapper::WriterShard() const noexcept
{
    // Thread stacks lie far apart, in steps of a power of two: the bits
    // above the page are mixed so that neighbouring stacks spread.
    const char here = 0;
    const auto page = reinterpret_cast<std::uintptr_t>(&here) >> 12;
    const auto mixed = static_cast<std::uint64_t>(page) * 0x9E3779B97F4A7C15ull;
    static_assert(kWriterShards == 16, "the top four bits pick the shard");
    return m_writers[mixed >> 60].count;
}

bool CLogWrapper::WritersInside() const noexcept
{
    for (const CWriterShard& shard : m_writers) {
        if (shard.count.load(std::memory_order_seq_cst) != 0) {
            return true;
        }
    }
    return false;
}

void CLogWrapper::Clear() noexcept
{
    m_log.store(nullptr, std::memory_order_release);
    m_initialize.store(nullptr, std::memory_order_relaxed);
    m_terminate.store(nullptr, std::memory_order_relaxed);
    m_logData.store(nullptr, std::memory_order_relaxed);
    m_library.store(nullptr, std::memory_order_release);
}

bool CLogWrapper::Write(const HL_WCHAR* line) const noexcept
{
    if (m_log.load(std::memory_order_acquire) == nullptr) {
        return true;  // not loaded: the line is dropped
    }
    // Counted before the entry is read again, so that Terminate, which
    // clears the entry before it reads the count, sees every writer that
    // can still reach the library.
    struct CWriter {
        std::atomic<std::uint32_t>& writers;
        explicit CWriter(std::atomic<std::uint32_t>& count) noexcept : writers(count)
        {
            writers.fetch_add(1, std::memory_order_seq_cst);
        }
        ~CWriter() { writers.fetch_sub(1, std::memory_order_release); }
        CWriter(const CWriter&) = delete;
        CWriter& operator=(const CWriter&) = delete;
    } writer(WriterShard());
    TWLOG_LOG_FN log = m_log.load(std::memory_order_seq_cst);
    if (log == nullptr) {
        return true;
    }
    try {
        log(m_category ? m_category->c_str() : HL_WTEXT(""), line);
        return true;
    } catch (...) {
        return false;
    }
}

void CLogWrapper::Log(const HL_WCHAR* text) const noexcept
{
    if (text != nullptr) {
        Write(text);
    }
}

}  // namespace hublane
