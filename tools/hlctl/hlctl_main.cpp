// hlctl: talks to devices through Hublane from the command line.
#include "command_line.h"
#include "commands.h"
#include "target_args.h"

#include "common/command_line.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// The signal that asked hlctl to stop (Ctrl-C, SIGTERM), 0 while none
// came; the running command polls it and closes what it opened. Lock-free,
// so the handler may touch it.
std::atomic<int> g_signal{0};
// Stops the build where the atomic would need a lock: a handler that interrupted a thread holding
// that lock would wait for it forever.
static_assert(std::atomic<int>::is_always_lock_free);

// Does nothing but store the number, since little else is allowed inside a signal handler. A later
// signal overwrites an earlier one.
extern "C" void OnSignal(int signal) { g_signal.store(signal); }

const char kToolHelp[] =
    "usage: hlctl COMMAND [ARGS]\n"
    "\n"
    "Talks to devices through Hublane.\n"
    "\n"
    "commands:\n"
    "  version                   print the Hublane version\n"
    "  alive TYPE ADDRESS        ask the IO module whether the port answers\n"
    "  send TYPE ADDRESS DATA    send bytes and print the replies\n"
    "  listen TYPE ADDRESS       print events until Ctrl-C\n"
    "\n"
    "TYPE: serial, parallel, usb, ethernet, bluetooth, ethernet-dhcp, or 1 to 6.\n"
    "ADDRESS: HOST:PORT or [IPV6]:PORT for ethernet and ethernet-dhcp;\n"
    "00:11:22:33:44:55 or 00:11:22:33:44:55/CHANNEL for bluetooth (no channel:\n"
    "the module asks the device); for the others a port number or a device path.\n"
    "\n"
    "options:\n"
    "  -v, --verbose             say on stderr where the trace of the run went\n"
    "  --help                    print this text; 'hlctl COMMAND --help' describes a command\n"
    "  --version                 print hlctl's version\n"
    "Options take their values as --timeout 500 or --timeout=500; '--' ends the\n"
    "options, so that a TEXT may begin with '-'.\n"
    "\n"
    "Exit codes: 0 success, 1 the operation failed, 2 usage error, 128 + N when\n"
    "signal N ended the command (130 Ctrl-C, 143 SIGTERM).\n";

// Appended in Run to the help of alive, send and listen, which is why those three texts end with a
// bare "options:" line.
const char kTargetOptions[] = "  --timeout MS      ethernet, ethernet-dhcp and bluetooth only: the connect\n"
                              "                    timeout (0: the module's default)\n"
                              "  --field16 VALUE   the record's 64-bit field at offset 16, for any type\n"
                              "                    (for ethernet and bluetooth the same as --timeout; for\n"
                              "                    serial the line settings)\n";

const char kVersionHelp[] = "usage: hlctl version\n"
                            "\n"
                            "Prints the version of the Hublane library that hlctl runs with.\n";

const char kAliveHelp[] = "usage: hlctl alive TYPE ADDRESS [options]\n"
                          "\n"
                          "Asks the IO module of TYPE whether the port at ADDRESS answers, without\n"
                          "opening a connection. Prints \"alive\" and exits with 0 when it does;\n"
                          "otherwise prints the module's answer on stderr and exits with 1.\n"
                          "\n"
                          "options:\n";

const char kSendHelp[] = "usage: hlctl send TYPE ADDRESS (TEXT | --hex HEX | --file FILE) [options]\n"
                         "\n"
                         "Opens a connection, locks the port, sends the bytes, prints the events\n"
                         "that arrive while it waits, unlocks and closes. Replies are printed one\n"
                         "line each on stdout, e.g. \"data 0x10000001 5 bytes: hello\". Once the\n"
                         "bytes are sent, stderr says \"hlctl: sent N bytes (module reports M)\",\n"
                         "M being the count the module returned. Ctrl-C or SIGTERM ends the wait:\n"
                         "the connection is closed and the exit code is 130 (143 for SIGTERM).\n"
                         "\n"
                         "  TEXT              the bytes of the text as given\n"
                         "  --hex HEX         bytes as hex digit pairs; spaces and ':' may separate bytes\n"
                         "  --file FILE       the bytes of a file\n"
                         "  --wait-reply MS   wait up to MS milliseconds for a reply: the command\n"
                         "                    returns at the first data event, and fails when none\n"
                         "                    came in that time\n"
                         "\n"
                         "options:\n";

const char kListenHelp[] = "usage: hlctl listen TYPE ADDRESS [--count N] [options]\n"
                           "\n"
                           "Opens a connection and prints its data and status events, and the\n"
                           "modules' own events, one line each on stdout until Ctrl-C or SIGTERM;\n"
                           "then closes the connection cleanly. The module holds its receive side\n"
                           "until the callbacks are registered, so a device that speaks first is\n"
                           "heard from its first byte. When the device closes the connection (or the\n"
                           "line goes away) listen says so and exits with 1.\n"
                           "\n"
                           "  --count N         stop after N events\n"
                           "\n"
                           "options:\n";

// Returns the exit code so that a caller can report and leave in one statement. Run also
// recognises this code and then skips the trace report.
int Usage(const std::string& message)
{
    std::fprintf(stderr, "hlctl: %s\nTry 'hlctl --help'.\n", message.c_str());
    return hlctl::kExitUsage;
}

// The arguments of one command as CLI11 read them: positional words and
// "--name value" options, each given once at most.
struct CommandLine {
    std::vector<std::string> words;
    std::map<std::string, std::vector<std::string>> options;

    // Run creates an entry for each option a command knows before parsing, so an option that was
    // not given is present with an empty list. That case and an unknown name both give null. The
    // pointer refers into this object and is valid only as long as it is.
    const std::string* Option(const std::string& name) const
    {
        auto found = options.find(name);
        return found != options.end() && !found->second.empty() ? &found->second.back() : nullptr;
    }
};

// An absent option is a success that leaves out empty, so the caller can tell "not given" from 0.
// A value above max is refused rather than cut: --timeout 4294967296 is an error, where a 32-bit
// cast would have made it 0. On failure only error is written.
bool NumberOption(const CommandLine& line, const char* name, std::uint64_t max, std::optional<std::uint64_t>& out,
                  std::string& error)
{
    const std::string* text = line.Option(name);
    if (text == nullptr) {
        return true;
    }
    auto value = hlctl::ParseNumber(*text);
    if (!value || *value > max) {
        error = std::string(name) + " needs a number up to " + std::to_string(max);
        return false;
    }
    out = value;
    return true;
}

// TYPE ADDRESS and the record options into the target.
bool ParseTarget(const CommandLine& line, hlctl::OpenTarget& target, std::string& error)
{
    if (line.words.size() < 2) {
        error = "TYPE and ADDRESS are needed";
        return false;
    }
    auto type = hlctl::ParsePortType(line.words[0]);
    if (!type) {
        error = "unknown port type '" + line.words[0] + "'";
        return false;
    }
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint64_t> field16;
    if (!NumberOption(line, "--timeout", UINT32_MAX, timeout, error) ||
        !NumberOption(line, "--field16", UINT64_MAX, field16, error)) {
        return false;
    }
    // Tests whether the options were given, not their values, so even --timeout 0 together with
    // --field16 0 is refused.
    if (timeout && field16) {
        error = "--timeout and --field16 set the same field; give one";
        return false;
    }
    if (timeout && *type != HL_PORT_ETHERNET && *type != HL_PORT_ETHERNET_DHCP && *type != HL_PORT_BLUETOOTH) {
        error = std::string("--timeout is for ethernet, ethernet-dhcp and bluetooth; a ") +
                hlctl::PortTypeName(*type) + " record's offset 16 is --field16";
        return false;
    }
    // At most one of the two is set by now, so the order of choice hides nothing: --timeout 500
    // passes 500, --field16 7 passes 7, and neither passes 0.
    if (!target.Fill(*type, line.words[1], field16 ? *field16 : timeout.value_or(0), error)) {
        error = "address '" + line.words[1] + "': " + error;
        return false;
    }
    return true;
}

// Checks a command's arguments before calling its Run function, so a usage error is reported
// before the command itself starts. alive and listen return early; whatever is left is handled as
// send, so a new command needs its own branch above that part.
int RunTargetCommand(const std::string& command, const CommandLine& line)
{
    // The limit is also the index of the first surplus word: for "alive serial 1 x" it is 2, which
    // names x in the message.
    const std::size_t maxWords = command == "send" ? 3 : 2;
    std::string error;
    if (line.words.size() > maxWords) {
        return Usage(command + ": unexpected argument '" + line.words[maxWords] + "'");
    }
    hlctl::OpenTarget target;
    if (!ParseTarget(line, target, error)) {
        return Usage(command + ": " + error);
    }
    if (command == "alive") {
        return hlctl::RunAlive(target);
    }
    if (command == "listen") {
        std::optional<std::uint64_t> count;
        if (!NumberOption(line, "--count", UINT64_MAX, count, error)) {
            return Usage(command + ": " + error);
        }
        return hlctl::RunListen(target, count, g_signal);
    }

    const std::string* hex = line.Option("--hex");
    const std::string* file = line.Option("--file");
    // Counts the sources given, so that none (0) and a mixture such as TEXT with --hex (2) fail
    // the same test. The code below can then fill bytes from one source without overwriting
    // another.
    int sources = (line.words.size() == 3 ? 1 : 0) + (hex != nullptr ? 1 : 0) + (file != nullptr ? 1 : 0);
    if (sources != 1) {
        return Usage("send: give exactly one of TEXT, --hex HEX and --file FILE");
    }
    std::vector<std::uint8_t> bytes;
    if (hex != nullptr && !hlctl::ParseHexBytes(*hex, bytes, error)) {
        return Usage("send: --hex: " + error);
    }
    if (file != nullptr && !hlctl::ReadFileBytes(*file, bytes, error)) {
        return Usage("send: --file: " + error);
    }
    if (line.words.size() == 3) {
        bytes.assign(line.words[2].begin(), line.words[2].end());
    }
    // Lets through at most 4294967295 bytes, the largest length 32 bits can hold.
    if (bytes.size() > UINT32_MAX) {
        return Usage("send: more than 4 GiB in one send");
    }
    std::optional<std::uint64_t> wait;
    if (!NumberOption(line, "--wait-reply", UINT32_MAX, wait, error)) {
        return Usage("send: " + error);
    }
    // Left empty without --wait-reply, which RunSend takes as no wait; --wait-reply 0 still passes
    // a wait, of 0 ms. The cast loses nothing because NumberOption has already capped the value at
    // UINT32_MAX.
    std::optional<std::uint32_t> waitMs;
    if (wait) {
        waitMs = static_cast<std::uint32_t>(*wait);
    }
    return hlctl::RunSend(target, bytes, waitMs, g_signal);
}

// Says where the trace of this run went, for --verbose.
void ReportTrace()
{
    const std::string path = hlctl::TraceFilePath();
    std::error_code error;
    if (path.empty()) {
        std::fputs("hlctl: no trace: TRACEWELL_DIR=off\n", stderr);
    } else if (std::filesystem::exists(std::filesystem::u8path(path), error)) {
        std::fprintf(stderr, "hlctl: trace written to %s\n", path.c_str());
    } else {
        std::fprintf(stderr,
                     "hlctl: no trace written (no Tracewell beside Hublane, or it refused to start; "
                     "it would be %s)\n",
                     path.c_str());
    }
}

// Builds one CLI11 subcommand for each command, lets the parser fill that command's own
// CommandLine, then runs the command that was parsed. argv[0] is the program's name, so the
// command is looked for from argv[1] on.
int Run(const std::vector<std::string>& argv)
{
    if (argv.size() < 2) {
        return Usage("a command is needed");
    }
    const std::string& first = argv[1];
    // Catches a mistyped command before the parser sees it, so the message has hlctl's own form.
    // Words beginning with '-' pass, because options such as --help and -v may stand first; in
    // "hlctl -v foo" it is the parser that meets foo.
    if (!first.starts_with("-") && first != "version" && first != "alive" && first != "send" &&
        first != "listen") {
        return Usage("unknown command '" + first + "'");
    }
    CLI::App app("", "hlctl");
    hublane::tools::SetUpTool(app, kToolHelp);
    app.require_subcommand(1);
    app.fallthrough();  // --verbose after the command too
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose);
    CLI::App* version = hublane::tools::AddCommand(app, "version", kVersionHelp);

    struct TargetCommand {
        const char* name;
        std::string help;
        std::vector<const char*> options;
        CLI::App* app = nullptr;
        CommandLine line;
    };
    const std::string targetOptions = kTargetOptions;
    // The parser keeps references to the words and option lists in these elements, so the array
    // must stay in place until parsing is done. Adding further options to a map does not move the
    // lists already bound, as std::map keeps its elements where they are.
    TargetCommand commands[] = {
        {"alive", kAliveHelp + targetOptions, {"--timeout", "--field16"}, nullptr, {}},
        {"send",
         kSendHelp + targetOptions,
         {"--timeout", "--field16", "--hex", "--file", "--wait-reply"},
         nullptr,
         {}},
        {"listen", kListenHelp + targetOptions, {"--timeout", "--field16", "--count"}, nullptr, {}},
    };
    for (TargetCommand& command : commands) {
        command.app = hublane::tools::AddCommand(app, command.name, command.help);
        command.app->add_option("WORDS", command.line.words);
        for (const char* option : command.options) {
            // Each option is bound to a list, and CLI11 would let such an option take several
            // values. Limited to one, "send --timeout 500 serial 1 hi" gives 500 to --timeout and
            // leaves the other three as words.
            command.app->add_option(option, command.line.options[option])->expected(1)->allow_extra_args(false);
        }
    }
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    std::vector<std::string> afterOptions;
    // A returned code means the run ends here, before any command has started. Otherwise
    // afterOptions holds the arguments to be treated as plain words.
    if (auto code = hublane::tools::ParseCommandLine(app, args, std::cout, std::cerr, &afterOptions)) {
        return *code;
    }
    int code = hlctl::kExitUsage;
    if (version->parsed()) {
        code = afterOptions.empty() ? hlctl::RunVersion()
                                    : Usage("version: unexpected argument '" + afterOptions[0] + "'");
    }
    for (const TargetCommand& command : commands) {
        if (command.app->parsed()) {
            CommandLine line = command.line;
            // Appended last so that they keep their place after the earlier words: in "send serial
            // 1 -- -5" the word -5 becomes the third one, the TEXT.
            line.words.insert(line.words.end(), afterOptions.begin(), afterOptions.end());
            code = RunTargetCommand(command.name, line);
        }
    }
    // After a usage error there is no run whose trace could be reported.
    if (verbose && code != hlctl::kExitUsage) {
        ReportTrace();
    }
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    // Installed before anything is parsed or opened, so an early signal is stored for the command
    // to find instead of ending the process with a connection open.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    try {
        return Run(hlctl::Utf8Arguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hlctl: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "hlctl: unexpected failure\n");
    }
    return hlctl::kExitFailed;
}
