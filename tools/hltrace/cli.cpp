/*
 * Turns the arguments into one command and an exit code. RunHltrace wraps Run, so that an
 * exception ends as a message and a code. Run checks the command name by hand, lets CLI11 split
 * the line into files and filter values, answers help, and then builds the GrepFilter and hands
 * the files to RunSummary, RunChrome or RunGrep. A mistake in the line ends in UsageError before
 * one of these three is called.
 */
#include "cli.h"

#include "chrome_trace.h"
#include "grep.h"
#include "hublane_codes.h"
#include "summary.h"
#include "trace_input.h"
#include "trace_record.h"

#include "common/command_line.h"

#include <string_view>

namespace hublane::hltrace {

namespace {

// Run prints this to err when there are no arguments and to out when help has no topic. The exit
// codes it lists must agree with the constants that Run, RunGrep and Diagnostics return.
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
    "A FILE of \"-\" is standard input. Options take their values as --handle 1 or\n"
    "--handle=1; \"--\" ends the options. --version prints the version.\n"
    "\n"
    "Exit status: 0 success; 1 some records were malformed (each is reported on\n"
    "standard error with its file, line and what was expected; the others were\n"
    "read), or grep matched no record; 2 a usage error, or a file that cannot be\n"
    "read.\n";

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
    "                   HL_ERR_NOT_LOCKED, or hex such as 80000005\n"
    "\n"
    "Exit status, as grep's: 0 some record matched; 1 none matched (or some\n"
    "records were malformed); 2 a usage error, or a file that cannot be read.\n";

// A null result is also how Run learns that a name is no command, so a new command needs a branch
// here as well as an entry in Run's commands array. Names match in full, case included.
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

// Returns the exit code so that callers can report and leave in one statement. With command "grep"
// the hint reads "Try 'hltrace grep --help'."; without one it is "Try 'hltrace --help'."
int UsageError(std::ostream& err, const std::string& message, const std::string& command = {})
{
    err << "hltrace: " << message << "\nTry 'hltrace " << (command.empty() ? "" : command + " ") << "--help'.\n";
    return kExitUsage;
}

// One grep filter option and its value; the empty text on success.
std::string AddFilter(GrepFilter& filter, std::string_view name, const std::string& value)
{
    if (name == "--handle") {
        std::string_view digits = value;
        // The prefix is cut from a view only, so the message below still quotes the value as
        // typed. "0x1f" and "1f" both give handle 31.
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            digits.remove_prefix(2);
        }
        std::uint64_t handle = 0;
        if (!ParseHex(digits, 16, handle)) {
            return "expected a handle in hex after --handle, found \"" + value + "\"";
        }
        filter.handle = handle;
    } else if (name == "--function") {
        if (value.empty()) {
            return "expected a function name after --function";
        }
        // Kept as typed; GrepFilter::Matches shortens both names when it compares them.
        filter.function = value;
    } else {
        // Reached for whatever name is left, which is --result as long as Run passes names from
        // filterNames.
        std::uint32_t code = 0;
        if (!ParseResultCode(value, code)) {
            return "expected a result name (HL_OK, HL_ERR_NOT_LOCKED, ...) or a code in hex after --result, "
                   "found \"" +
                   value + "\"";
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
    // A first argument with a leading dash, such as --version, is left to the parser. "help" is
    // tested apart because CommandHelp has no text for it.
    if (!command.starts_with("-") && command != "help" && CommandHelp(command) == nullptr) {
        return UsageError(err, "unknown command \"" + command + "\"; expected summary, chrome or grep");
    }

    CLI::App app("", "hltrace");
    tools::SetUpTool(app, kUsage);
    app.require_subcommand(1);
    // The position in this array is the command's number below: it picks the entry of files and
    // the branch that runs, and 2 has to stay grep.
    CLI::App* commands[] = {tools::AddCommand(app, "summary", kSummaryHelp),
                            tools::AddCommand(app, "chrome", kChromeHelp),
                            tools::AddCommand(app, "grep", kGrepHelp)};
    // The parser writes into these vectors through references, so they must live until
    // ParseCommandLine returns.
    std::vector<std::string> files[3];
    for (std::size_t i = 0; i < 3; ++i) {
        commands[i]->add_option("FILE", files[i]);
    }
    // The filters are read once the line is parsed, so that --help wins
    // over a bad value; each may be given once (CLI11 says so).
    const char* const filterNames[] = {"--handle", "--function", "--result"};
    std::vector<std::string> filterValues[3];
    for (std::size_t i = 0; i < 3; ++i) {
        // A vector option would otherwise go on taking values: in "--handle 1 app.csv" the file
        // name would become a second handle.
        commands[2]->add_option(filterNames[i], filterValues[i])->expected(1)->allow_extra_args(false);
    }
    CLI::App* help = tools::AddCommand(app, "help", kUsage);
    std::string topic;
    help->add_option("COMMAND", topic);
    std::vector<std::string> afterOptions;
    // A returned code ends the run here; without one, parsing succeeded and afterOptions holds the
    // arguments that followed "--".
    if (auto code = tools::ParseCommandLine(app, args, out, err, &afterOptions)) {
        return *code;
    }

    // Lets "help -- grep" work like "help grep"; a topic given before the "--" wins.
    if (help->parsed() && topic.empty() && !afterOptions.empty()) {
        topic = afterOptions[0];
    }
    if (help->parsed()) {
        const char* text = topic.empty() ? kUsage : CommandHelp(topic);
        if (text == nullptr) {
            return UsageError(err, "no help for \"" + topic + "\"; the commands are summary, chrome and grep");
        }
        out << text;
        return kExitOk;
    }
    // Exactly one subcommand is required and help has returned by now, so when neither summary nor
    // chrome was parsed it is grep.
    const std::size_t chosen = commands[0]->parsed() ? 0 : commands[1]->parsed() ? 1 : 2;
    // Names after "--" go behind those before it, which keeps the order of the command line and so
    // the oldest-first order of rotated files.
    files[chosen].insert(files[chosen].end(), afterOptions.begin(), afterOptions.end());
    GrepFilter filter;
    for (std::size_t i = 0; i < 3; ++i) {
        // An empty vector means that the option was not given; an option given with empty text
        // still reaches AddFilter. For summary and chrome the vectors stay empty and the loop does
        // nothing.
        std::string error = filterValues[i].empty() ? "" : AddFilter(filter, filterNames[i], filterValues[i][0]);
        if (!error.empty()) {
            return UsageError(err, error, command);
        }
    }
    if (files[chosen].empty()) {
        return UsageError(err, "expected at least one trace file", command);
    }
    Diagnostics diagnostics(err);
    if (chosen == 0) {
        return RunSummary(files[chosen], out, diagnostics);
    }
    if (chosen == 1) {
        return RunChrome(files[chosen], out, diagnostics);
    }
    // Checked for grep alone. An empty filter would match each call record, since Matches skips
    // the conditions that are not set.
    if (filter.Empty()) {
        return UsageError(err, "expected a filter: --handle, --function or --result", command);
    }
    return RunGrep(filter, files[chosen], out, diagnostics);
}

}  // namespace

int RunHltrace(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    try {
        return Run(args, out, err);
    } catch (const std::exception& e) {
        // Both handlers go on to the return below, so a failure in the middle of a command gives
        // kExitUsage. Output already sent to out stays there.
        err << "hltrace: cannot go on: " << e.what() << '\n';
    } catch (...) {
        err << "hltrace: cannot go on\n";
    }
    return kExitUsage;
}

}  // namespace hublane::hltrace
