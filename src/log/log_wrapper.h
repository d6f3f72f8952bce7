// The binding to the trace-log library, and the value formatters and the
// event record writer that go with it.
#pragma once

#include "log/record_text.h"
#include "platform/platform.h"

#include <hublane/hublane.h>
#include <hublane/tracelog.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace hublane {

class CLogWrapper {
public:
    // The empty state: not loaded, empty category. constexpr, so the global
    // instance is in this state before any of the library's code runs.
    constexpr CLogWrapper() noexcept = default;
    // Same as Terminate; then the category is released.
    virtual ~CLogWrapper();
    CLogWrapper(const CLogWrapper&) = delete;
    CLogWrapper& operator=(const CLogWrapper&) = delete;

    // Loads "Tracewell" + platform suffix from the directory of module self
    // and starts it. HL_OK when loaded and started or already loaded;
    // HL_ERR_LOAD_FAILED when the file cannot be loaded or lacks an entry;
    // TWLog_Initialize's own non-zero result when it refuses to start.
    virtual HL_RESULT Initialize(ModuleHandle self, const HL_WCHAR* category);
    // Calls TWLog_Terminate if resolved, releases the library, clears the
    // entries. The category stays. Nothing when not loaded.
    virtual void Terminate();

    // Writes one line with the category; nothing for a null text or while
    // no library is loaded. Never throws.
    void Log(const HL_WCHAR* text) const noexcept;

    // True while lines reach a trace-log library.
    bool IsActive() const noexcept { return m_log.load(std::memory_order_acquire) != nullptr; }

    // Builds and writes the ten-field event record. Never throws.
    void EventLog(ModuleHandle module, HL_EVENT_CALLBACK callback, std::uint32_t eventCode,
                  std::uint32_t paramCount, const std::uint32_t* params, std::uint32_t dataLength,
                  const void* data, void* userData, bool dataAsHex) const noexcept;

    // Value formatters. A null pointer gives "NULL"; a failure gives the
    // formatter's qualified name. Numbers in lowercase hex, no prefix.
    static WString MakeStr(const HL_WCHAR* text, bool quote);
    static WString MakeNum(const std::uint32_t* value);
    static WString MakeNum64(const std::uint64_t* value);
    static WString MakeNumList(const std::uint32_t* values, std::uint32_t count);
    static WString MakeBin(const void* pointer);
    static WString MakeBinHex(const void* bytes, std::uint32_t length);
    static WString MakeHandle(const std::uint64_t* handle);
    static WString MakeNum64Alt(const std::uint64_t* value);

    // The same texts appended to out, so that a record is built in one
    // buffer. On a failure inside, what was appended is taken back and the
    // formatter's name (MakeStr, MakeNum, ...) appended instead; only the
    // allocation of that name can throw.
    static void AppendStr(CRecordText& out, const HL_WCHAR* text, bool quote);
    static void AppendNum(CRecordText& out, const std::uint32_t* value);
    static void AppendNum64(CRecordText& out, const std::uint64_t* value);
    static void AppendNumList(CRecordText& out, const std::uint32_t* values, std::uint32_t count);
    static void AppendBin(CRecordText& out, const void* pointer);
    static void AppendHandle(CRecordText& out, const std::uint64_t* handle);
    // Leaves room for that many more characters after the bytes.
    static void AppendBinHex(CRecordText& out, const void* bytes, std::uint32_t length, std::size_t room);

private:
    friend class CLogFunction;

    // The one place where a line goes to the trace-log library: passes the
    // category and the line to TWLog_Log if it is published. False only
    // when TWLog_Log threw; the exception stops here.
    bool Write(const HL_WCHAR* line) const noexcept;
    // Clears the library handle and the four entries.
    void Clear() noexcept;

    // Written only by Initialize (inside the gate's exclusive section) and
    // by the destructor; read by writers on any thread without a lock. The
    // Log entry is published last, with release order, and only once the
    // library has started, so a writer that sees it also sees the category.
    std::atomic<LibraryHandle> m_library{nullptr};
    std::atomic<TWLOG_INITIALIZE_FN> m_initialize{nullptr};
    std::atomic<TWLOG_TERMINATE_FN> m_terminate{nullptr};
    std::atomic<TWLOG_LOG_FN> m_log{nullptr};
    std::atomic<TWLOG_LOGDATA_FN> m_logData{nullptr};
    // Lines being handed to the library right now. Events do not pass the
    // call gate, so a module's thread may be inside the library when it is
    // released (a process that exits without HL_Terminate): Terminate
    // waits for them before it unmaps the library. Counted in shards picked
    // by the writer's stack, so that threads tracing at once do not all
    // write one cache line; Terminate adds them up.
    static constexpr std::size_t kWriterShards = 16;
    struct alignas(64) CWriterShard {
        std::atomic<std::uint32_t> count{0};
    };
    mutable CWriterShard m_writers[kWriterShards];
    // The shard of the calling thread: its stack address, hashed.
    std::atomic<std::uint32_t>& WriterShard() const noexcept;
    bool WritersInside() const noexcept;
    // The category; none (an empty text) until an Initialize gives one. An
    // optional because it starts empty without constructing the string:
    // clang does not take std::string's default constructor as a constant
    // expression, and the global binding must be constant-initialised.
    std::optional<WString> m_category;
};

}  // namespace hublane
