/*
 * Works out where the trace goes and how much of it is kept. ReadTraceEnvironment collects the raw
 * environment values and process facts, and MakeTraceConfig judges them without touching the
 * system, so its outcome depends on its argument alone. The file names are built from the
 * resulting directory and baseName, so they are of use only after it has answered TRACEWELL_OK.
 */
#include "config.h"

#include <tracewell/tracewell.h>

namespace hublane::tracewell {

namespace {

// Widens char by char, so it suits ASCII text only.
WString Ascii(std::string_view text) { return WString(text.begin(), text.end()); }

WString Decimal(std::uint64_t value) { return Ascii(std::to_string(value)); }

std::optional<WString> Variable(const char* name)
{
    WString value;
    if (!ReadEnvironment(name, value)) {
        return std::nullopt;
    }
    return value;
}

// A plain decimal number from `low` to `high`: digits only, no sign, no
// blanks. An empty or absent value gives the default.
bool ParseNumber(const std::optional<WString>& text, std::uint64_t low, std::uint64_t high, std::uint64_t& value)
{
    // Here value is left as it was, so the caller must have put the default there beforehand.
    if (!text.has_value() || text->empty()) {
        return true;
    }
    std::uint64_t number = 0;
    for (HL_WCHAR c : *text) {
        if (c < static_cast<HL_WCHAR>('0') || c > static_cast<HL_WCHAR>('9')) {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - static_cast<HL_WCHAR>('0'));
        // Asks whether number * 10 + digit would pass high without computing it. With high 1000,
        // number 100 and digit 1, (1000 - 1) / 10 is 99, and 100 is refused. The bound high must
        // be at least 9, or the unsigned high - digit could wrap.
        if (number > (high - digit) / 10) {
            return false;  // past the upper bound, or it would overflow
        }
        number = number * 10 + digit;
    }
    if (number < low) {
        return false;
    }
    value = number;
    return true;
}

}  // namespace

WString TraceConfig::CurrentFile() const { return JoinPath(directory, baseName + Ascii(".csv")); }

WString TraceConfig::RotatedFile(std::uint32_t n) const
{
    return JoinPath(directory, baseName + Ascii(".") + Decimal(n) + Ascii(".csv"));
}

WString TraceConfig::RotatingFile() const { return JoinPath(directory, baseName + Ascii(".csv.rotating")); }

TraceEnvironment ReadTraceEnvironment()
{
    TraceEnvironment environment;
    environment.directory = Variable("TRACEWELL_DIR");
    environment.maxBytes = Variable("TRACEWELL_MAX_BYTES");
    environment.files = Variable("TRACEWELL_FILES");
    environment.keepBytes = Variable("TRACEWELL_KEEP_BYTES");
    environment.temporaryDirectory = TemporaryDirectory();
    environment.processName = ProcessName();
    environment.processId = ProcessId();
    return environment;
}

std::uint32_t MakeTraceConfig(const TraceEnvironment& environment, TraceConfig& config)
{
    // Decided before the numbers are parsed, so a bad number does not matter when tracing is off.
    // The match is exact: "OFF" is taken as a directory name.
    if (environment.directory == Ascii("off")) {
        return TRACEWELL_OFF;
    }
    std::uint64_t maxBytes = kDefaultMaxBytes;
    std::uint64_t keptFiles = kDefaultKeptFiles;
    std::uint64_t keepBytes = kDefaultKeepBytes;
    if (!ParseNumber(environment.maxBytes, kMinMaxBytes, UINT64_MAX, maxBytes) ||
        !ParseNumber(environment.files, 0, kMaxKeptFiles, keptFiles) ||
        !ParseNumber(environment.keepBytes, 0, UINT64_MAX, keepBytes)) {
        return TRACEWELL_ERR_CONFIG;
    }
    const bool ownDirectory = environment.directory.has_value() && !environment.directory->empty();
    config.directory = ownDirectory ? *environment.directory : environment.temporaryDirectory;
    if (config.directory.empty()) {
        return TRACEWELL_ERR_OPEN;
    }
    // With the name "app" and pid 42 the base is "app-42", giving "app-42.csv" and "app-42.1.csv".
    const WString process = environment.processName.empty() ? Ascii("process") : environment.processName;
    config.baseName = process + Ascii("-") + Decimal(environment.processId);
    config.processId = environment.processId;
    config.maxBytes = maxBytes;
    config.keptFiles = static_cast<std::uint32_t>(keptFiles);
    config.keepBytes = keepBytes;
    return TRACEWELL_OK;
}

}  // namespace hublane::tracewell
