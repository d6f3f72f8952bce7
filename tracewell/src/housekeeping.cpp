#include "housekeeping.h"

#include <algorithm>

namespace hublane::tracewell {

namespace {

bool IsDigit(HL_WCHAR c) { return c >= static_cast<HL_WCHAR>('0') && c <= static_cast<HL_WCHAR>('9'); }

// The decimal number that ends `text`, and where it begins; nothing when
// `text` does not end in digits or they do not fit 32 bits.
std::optional<std::uint32_t> TrailingNumber(WStringView text, std::size_t& begin)
{
    begin = text.size();
    while (begin > 0 && IsDigit(text[begin - 1])) {
        --begin;
    }
    if (begin == text.size() || text.size() - begin > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = begin; i < text.size(); ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - static_cast<HL_WCHAR>('0'));
    }
    if (value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The first bytes read to tell a Tracewell file: the start record's
// timestamp, ids and category fit well within them.
constexpr std::size_t kProbeBytes = 256;

}  // namespace

std::optional<std::uint32_t> TraceFileProcess(WStringView name)
{
    const WStringView suffix = HL_WTEXT(".csv");
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
        return std::nullopt;
    }
    WStringView stem = name.substr(0, name.size() - suffix.size());
    std::size_t begin = 0;
    std::optional<std::uint32_t> number = TrailingNumber(stem, begin);
    if (!number) {
        return std::nullopt;
    }
    if (begin > 0 && stem[begin - 1] == static_cast<HL_WCHAR>('.')) {
        // "<name>-<pid>.<n>": a rotated file; the pid comes before the dot.
        stem = stem.substr(0, begin - 1);
        number = TrailingNumber(stem, begin);
        if (!number) {
            return std::nullopt;
        }
    }
    // At least one character of process name before the dash.
    if (begin < 2 || stem[begin - 1] != static_cast<HL_WCHAR>('-')) {
        return std::nullopt;
    }
    return number;
}

bool IsTracewellFile(std::string_view firstBytes)
{
    const std::size_t end = firstBytes.find("\r\n");
    const std::string_view record = firstBytes.substr(0, end);
    return end != std::string_view::npos && (record.find(",TRACEWELL,#,start,") != std::string_view::npos ||
                                             record.find(",TRACEWELL,#,rotated,") != std::string_view::npos);
}

std::vector<WString> FilesOverBudget(std::vector<TraceFile> files, std::uint64_t keepBytes,
                                     const std::function<bool(std::uint32_t)>& running)
{
    // Ask once per process, not once per file.
    std::vector<std::pair<std::uint32_t, bool>> asked;
    auto ended = [&](std::uint32_t processId) {
        for (const auto& [id, isRunning] : asked) {
            if (id == processId) {
                return !isRunning;
            }
        }
        const bool isRunning = running(processId);
        asked.emplace_back(processId, isRunning);
        return !isRunning;
    };
    std::erase_if(files, [&](const TraceFile& file) { return !ended(file.processId); });

    std::uint64_t total = 0;
    for (const TraceFile& file : files) {
        total += file.size;
    }
    std::sort(files.begin(), files.end(), [](const TraceFile& a, const TraceFile& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
    });
    std::vector<WString> doomed;
    for (const TraceFile& file : files) {
        if (total <= keepBytes) {
            break;
        }
        total -= file.size;
        doomed.push_back(file.name);
    }
    return doomed;
}

void TrimEndedTraces(const WString& directory, std::uint64_t keepBytes) noexcept
{
    try {
        std::vector<DirectoryFile> listed;
        if (!ListDirectoryFiles(directory, listed)) {
            return;
        }
        std::vector<TraceFile> files;
        std::string firstBytes;
        for (DirectoryFile& entry : listed) {
            const std::optional<std::uint32_t> processId = TraceFileProcess(entry.name);
            // Only Tracewell's own files count: a name alone could be anyone's.
            if (!processId || !ReadFileStart(JoinPath(directory, entry.name), kProbeBytes, firstBytes) ||
                !IsTracewellFile(firstBytes)) {
                continue;
            }
            files.push_back(TraceFile{std::move(entry.name), *processId, entry.size, entry.modified});
        }
        const std::uint32_t self = ProcessId();
        for (const WString& name : FilesOverBudget(std::move(files), keepBytes, [self](std::uint32_t id) {
                 return id == self || ProcessRunning(id);
             })) {
            RemoveFile(JoinPath(directory, name));
        }
    } catch (...) {
        // Out of memory: the directory stays as it is this time.
    }
}

}  // namespace hublane::tracewell
