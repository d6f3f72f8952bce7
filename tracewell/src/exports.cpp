// The four entries of the trace-log library. Each one catches everything:
// no exception leaves the library.
#include "config.h"
#include "record.h"
#include "trace_writer.h"

#include <tracewell/tracewell.h>

#include <type_traits>

namespace {

using namespace hublane;
using namespace hublane::tracewell;

// From load to unload. The writer is stopped at unload at the latest, and
// destroyed before the files it writes through.
CPlatformFiles g_files;
CTraceWriter g_writer(g_files);

WStringView View(const HL_WCHAR* text) { return text != nullptr ? WStringView(text) : WStringView(); }

// Room for a body: the ids, the category and the text, most of it ASCII.
constexpr std::size_t kBodyOverhead = 48;

}  // namespace

extern "C" {

TWLOG_API uint32_t TWLog_Initialize(void)
{
    try {
        TraceConfig config;
        const std::uint32_t status = MakeTraceConfig(ReadTraceEnvironment(), config);
        if (status != TRACEWELL_OK) {
            return status;
        }
        const std::uint32_t started = g_writer.Start(config, TRACEWELL_VERSION);
        if (started == TRACEWELL_OK) {
            // Our own file is open now, and this process counts as running.
            TrimEndedTraces(config.directory, config.keepBytes);
        }
        return started;
    } catch (...) {
        return TRACEWELL_ERR_MEMORY;
    }
}

TWLOG_API uint32_t TWLog_Terminate(void)
{
    g_writer.Stop();
    return TRACEWELL_OK;
}

TWLOG_API uint32_t TWLog_Log(const HL_WCHAR* category, const HL_WCHAR* text)
{
    if (!g_writer.Running()) {
        return TRACEWELL_ERR_NOT_STARTED;
    }
    try {
        const WStringView line = View(text);
        std::string body;
        body.reserve(kBodyOverhead + line.size() + line.size() / 4);
        AppendLineBody(body, g_writer.PidText(), ThreadId(), View(category), line);
        return g_writer.Write(body);
    } catch (...) {
        g_writer.CountDropped();
        return TRACEWELL_ERR_MEMORY;
    }
}

TWLOG_API uint32_t TWLog_LogData(const HL_WCHAR* category, const HL_WCHAR* text, const void* data, uint32_t length)
{
    if (!g_writer.Running()) {
        return TRACEWELL_ERR_NOT_STARTED;
    }
    try {
        const WStringView note = View(text);
        std::string body;
        body.reserve(kBodyOverhead + note.size() + 3 * static_cast<std::size_t>(length));
        AppendDataBody(body, g_writer.PidText(), ThreadId(), View(category), note, data, length);
        return g_writer.Write(body);
    } catch (...) {
        g_writer.CountDropped();
        return TRACEWELL_ERR_MEMORY;
    }
}

}  // extern "C"

// The entries have the types that Hublane resolves them as.
static_assert(std::is_same_v<decltype(&TWLog_Initialize), TWLOG_INITIALIZE_FN>);
static_assert(std::is_same_v<decltype(&TWLog_Terminate), TWLOG_TERMINATE_FN>);
static_assert(std::is_same_v<decltype(&TWLog_Log), TWLOG_LOG_FN>);
static_assert(std::is_same_v<decltype(&TWLog_LogData), TWLOG_LOGDATA_FN>);
