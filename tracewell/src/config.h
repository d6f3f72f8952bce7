// Where the trace files go and when they rotate, from the environment.
#pragma once

#include "housekeeping.h"
#include "platform/platform.h"

#include <cstdint>
#include <optional>

namespace hublane::tracewell {

inline constexpr std::uint64_t kDefaultMaxBytes = 16u * 1024u * 1024u;
// The least size at which a file rotates: below it nearly every record
// would rotate the file (and rename every kept one) while all writers wait.
inline constexpr std::uint64_t kMinMaxBytes = 64u * 1024u;
inline constexpr std::uint32_t kDefaultKeptFiles = 5;
inline constexpr std::uint32_t kMaxKeptFiles = 1000;

struct TraceConfig {
    WString directory;
    WString baseName;  // "<process name>-<pid>"
    std::uint32_t processId = 0;
    std::uint64_t maxBytes = kDefaultMaxBytes;
    std::uint32_t keptFiles = kDefaultKeptFiles;
    // The total size kept of the trace files of processes that have ended.
    std::uint64_t keepBytes = kDefaultKeepBytes;

    // "<directory>/<baseName>.csv"
    WString CurrentFile() const;
    // "<directory>/<baseName>.<n>.csv", n from 1
    WString RotatedFile(std::uint32_t n) const;
    // "<directory>/<baseName>.csv.rotating": the file just rotated out,
    // until the kept files have moved up to make room for it as ".1".
    WString RotatingFile() const;
};

// The process's facts and the variables' values as read; nothing where a
// variable is not set.
struct TraceEnvironment {
    std::optional<WString> directory;  // TRACEWELL_DIR
    std::optional<WString> maxBytes;   // TRACEWELL_MAX_BYTES
    std::optional<WString> files;      // TRACEWELL_FILES
    std::optional<WString> keepBytes;  // TRACEWELL_KEEP_BYTES
    WString temporaryDirectory;
    WString processName;
    std::uint32_t processId = 0;
};

// Reads the variables and the process's facts through the platform.
TraceEnvironment ReadTraceEnvironment();

// Makes the configuration. TRACEWELL_OK, TRACEWELL_OFF for TRACEWELL_DIR
// "off", TRACEWELL_ERR_CONFIG for a number that is not a plain decimal in
// range (a size from kMinMaxBytes), TRACEWELL_ERR_OPEN when there is no
// directory at all.
std::uint32_t MakeTraceConfig(const TraceEnvironment& environment, TraceConfig& config);

}  // namespace hublane::tracewell
