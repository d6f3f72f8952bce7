/*
 * Copies the raw text of matching call records to out while the files are read, so nothing is held
 * in memory for later. RunGrep passes each record to GrepFilter::Matches and counts the hits for
 * its exit code.
 */
#include "grep.h"

#include <string_view>

namespace hublane::hltrace {

namespace {

// "CHublane::Send" and "HL_Send" both name "Send".
std::string_view ShortName(std::string_view name)
{
    const auto colons = name.rfind("::");
    if (colons != std::string_view::npos) {
        return name.substr(colons + 2);
    }
    if (name.starts_with("HL_")) {
        name.remove_prefix(3);
    }
    return name;
}

}  // namespace

bool GrepFilter::Matches(const TraceRecord& record) const
{
    if (!record.IsCall()) {
        return false;
    }
    if (handle && (!record.hasHandle || record.handle != *handle)) {
        return false;
    }
    // Both sides are shortened, so "HL_Send" finds records of "CHublane::Send".
    if (function && ShortName(record.Function()) != ShortName(*function)) {
        return false;
    }
    if (result && (record.kind != RecordKind::kCallExit || record.result != *result)) {
        return false;
    }
    return true;
}

int RunGrep(const GrepFilter& filter, const std::vector<std::string>& files, std::ostream& out,
            Diagnostics& diagnostics)
{
    std::size_t matched = 0;
    ReadTraceFiles(files, diagnostics, [&](const TraceRecord& record) {
        if (filter.Matches(record)) {
            out << record.csv.raw;
            ++matched;
        }
    });
    const int code = diagnostics.ExitCode();
    // Malformed records or an unreadable file take precedence: kExitNoMatch is returned only when
    // reading went without fault.
    return code == kExitOk && matched == 0 ? kExitNoMatch : code;
}

}  // namespace hublane::hltrace
