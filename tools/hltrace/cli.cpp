#include "cli.h"

#include "chrome_trace.h"
#include "grep.h"
#include "hublane_codes.h"
#include "summary.h"
#include "trace_input.h"
#include "trace_record.h"

#include <string_view>

namespace hublane::hltrace {

namespace {

constexpr const char* kUsage =
    "Usage: hltrace COMMAND [OPTIONS] FILE...\n"
    "\n"
    "Reads the trace files that the trace-log library (Tracewell) writes for Hublane.\n"
    "\n"
    "Commands:\n"
    "  summary FILE...         calls, results and latency per function, events,\n"
    "                          connections, incomplete calls, trace-log records\n"
    "  chrome FILE...          the trace as Chrome trace-event JSON on standard output\n"
    "  grep FILTER... FILE...  the call records that match, as they stand in the files\n"
    "  help [COMMAND]          this text, or a command's (also COMMAND --help)\n"
    "\n"
    "Give rotated files oldest first: app-42.2.csv app-42.1.csv app-42.csv. Records\n"
    "keep their order across files, and a call may enter in one and exit in the next.\n"
    "\n"
    "Exit status: 0 success; 1 some records were malformed (each is reported on\n"
    "standard error with its file, line and what was expected; the others were\n"
    "read); 2 a usage error, or a file that cannot be read.\n";

constexpr const char* kSummaryHelp =
    "Usage: hltrace summary FILE...\n"
    "\n"
    "Prints, for the records of all the files together:\n"
    "  Calls        per function: calls, and latency percentiles p50, p90, p99 and\n"
    "               max in microseconds, from the entry and exit lines of each call\n"
    "  Results      per function: how often each result came back, by name; codes\n"
    "               that are not Hublane's own show as module codes in hex\n"
    "  Events       per event code: its class (data, status, module) and count\n"
    "  Connections  per process and handle: when it was opened and closed, calls\n"
    "  Incomplete calls  calls whose entry or exit line is missing, or that were\n"
    "               still running when the trace ends (a hang shows here)\n"
    "  Trace-log records  the trace-log library's own records; a warning when it\n"
    "               dropped lines\n";

constexpr const char* kChromeHelp =
    "Usage: hltrace chrome FILE... > trace.json\n"
    "\n"
    "Writes the trace as Chrome trace-event JSON to standard output, for a trace\n"
    "viewer: each call is a slice on its thread (nested calls nest), each event and\n"
    "trace-log record an instant. The args of each entry hold the record's fields.\n"
    "Times are microseconds since 1970-01-01 UTC.\n";

constexpr const char* kGrepHelp =
    "Usage: hltrace grep FILTER... FILE...\n"
    "\n"
    "Prints the call records that match every filter, in order and exactly as they\n"
    "stand in the files, so the output is a trace file itself.\n"
    "\n"
    "Filters:\n"
    "  --handle H       the records of connection H (hex as the records show it; 0x\n"
    "                   may lead)\n"
    "  --function NAME  the records of one function: CHublane::Send, Send or HL_Send\n"
    "  --result CODE    the exit lines with this result: a name such as\n"
    "                   HL_ERR_NOT_LOCKED, or hex such as 80000005\n";

const char* CommandHelp(std::string_view command)
{
    if (command == "summary") {
        return kSummaryHelp;
    }
    if (command == "chrome") {
        return kChromeHelp;
    }
    if (command == "grep") {
        return kGrepHelp;
    }
    return nullptr;
}

int UsageError(std::ostream& err, const std::string& message, const std::string& command = {})
{
    err << "hltrace: " << message << "\nTry \"hltrace " << (command.empty() ? "" : command + " ") << "--help\".\n";
    return kExitUsage;
}

// One grep filter option and its value; the empty text on success.
std::string AddFilter(GrepFilter& filter, std::string_view name, const std::string& value)
{
    if (name == "--handle") {
        if (filter.handle) {
            return "--handle given twice";
        }
        std::string_view digits = value;
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            digits.remove_prefix(2);
        }
        std::uint64_t handle = 0;
        if (!ParseHex(digits, 16, handle)) {
            return "expected a handle in hex after --handle, found \"" + value + "\"";
        }
        filter.handle = handle;
    } else if (name == "--function") {
        if (filter.function) {
            return "--function given twice";
        }
        if (value.empty()) {
            return "expected a function name after --function";
        }
        filter.function = value;
    } else {
        if (filter.result) {
            return "--result given twice";
        }
        std::uint32_t code = 0;
        if (!ParseResultCode(value, code)) {
            return "expected a result name (HL_OK, HL_ERR_NOT_LOCKED, ...) or a code in hex after --result, "
                   "found \"" + value + "\"";
        }
        filter.result = code;
    }
    return {};
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.empty()) {
        err << kUsage;
        return kExitUsage;
    }
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || (command == "help" && args.size() == 1)) {
        out << kUsage;
        return kExitOk;
    }
    if (command == "help") {
        const char* help = CommandHelp(args[1]);
        if (help == nullptr) {
            return UsageError(err, "no help for \"" + args[1] + "\"; the commands are summary, chrome and grep");
        }
        out << help;
        return kExitOk;
    }
    const char* help = CommandHelp(command);
    if (help == nullptr) {
        return UsageError(err, "unknown command \"" + command + "\"; expected summary, chrome or grep");
    }

    std::vector<std::string> files;
    GrepFilter filter;
    bool options = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options && arg == "--") {
            options = false;
            continue;
        }
        if (!options || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            out << help;
            return kExitOk;
        }
        const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
        if (command != "grep" || (name != "--handle" && name != "--function" && name != "--result")) {
            return UsageError(err, "unknown option \"" + arg + "\" for " + command, command);
        }
        std::string value;
        if (name.size() < arg.size()) {
            value = arg.substr(name.size() + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return UsageError(err, "expected a value after " + arg, command);
        }
        std::string error = AddFilter(filter, name, value);
        if (!error.empty()) {
            return UsageError(err, error, command);
        }
    }
    if (files.empty()) {
        return UsageError(err, "expected at least one trace file", command);
    }
    if (command == "grep" && filter.Empty()) {
        return UsageError(err, "expected a filter: --handle, --function or --result", command);
    }

    Diagnostics diagnostics(err);
    if (command == "summary") {
        return RunSummary(files, out, diagnostics);
    }
    if (command == "chrome") {
        return RunChrome(files, out, diagnostics);
    }
    return RunGrep(filter, files, out, diagnostics);
}

}  // namespace

int RunHltrace(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    try {
        return Run(args, out, err);
    } catch (const std::exception& e) {
        err << "hltrace: cannot go on: " << e.what() << '\n';
    } catch (...) {
        err << "hltrace: cannot go on\n";
    }
    return kExitUsage;
}

}  // namespace hublane::hltrace
