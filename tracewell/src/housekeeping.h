// Keeps the trace directory within a size: the trace files of processes
// that have ended are deleted, oldest first, until the ones left add up to
// at most the budget. A file of a process that still runs is never deleted,
// nor a file that Tracewell did not write.
#pragma once

#include "platform/platform.h"
#include "record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace hublane::tracewell {

// TRACEWELL_KEEP_BYTES by default: 256 MiB, room for the files of a dozen
// processes that used up their rotation.
inline constexpr std::uint64_t kDefaultKeepBytes = 256u * 1024u * 1024u;

// The process id in a trace file's name, "<process name>-<pid>.csv" or
// "<process name>-<pid>.<n>.csv"; nothing for any other name.
std::optional<std::uint32_t> TraceFileProcess(WStringView name);

// True when a file's first bytes are those of a Tracewell file: a start or
// a rotation record.
bool IsTracewellFile(std::string_view firstBytes);

struct TraceFile {
    WString name;
    std::uint32_t processId = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};

// Of the files, those to delete so that the files of ended processes add up
// to at most keepBytes: the oldest first (by modification, then by name).
// Files of the processes for which `running` answers true are kept and not
// counted.
std::vector<WString> FilesOverBudget(std::vector<TraceFile> files, std::uint64_t keepBytes,
                                     const std::function<bool(std::uint32_t)>& running);

// Lists the directory and deletes what FilesOverBudget picks, once each
// file has shown itself to be Tracewell's; the calling process counts as
// running. Failures are ignored: a file that cannot be read or deleted
// stays.
void TrimEndedTraces(const WString& directory, std::uint64_t keepBytes) noexcept;

}  // namespace hublane::tracewell
