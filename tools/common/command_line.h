// Shared by the command-line tools: their conventions on top of CLI11.
//
//   --help, -h        the tool's (or the command's) help text on standard
//                     output, exit 0; the text is written by hand, and the
//                     manual pages are made from it
//   --version         "TOOL (Hublane) 3.12.0.0" on standard output, exit 0
//   --opt=value and --opt value alike; "--" ends the options
//   errors            "TOOL: what is wrong" and "Try 'TOOL --help'." on
//                     standard error, exit 2
//   exit codes        0 success, 1 failure, 2 usage, 130 interrupted
#pragma once

#include "common/exit_codes.h"

#include <hublane/hublane_version.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hublane::tools {

// Help is the hand-written text kept as the app's footer.
class CHelpText final : public CLI::FormatterBase {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override
    {
        return app->get_footer();
    }
};

// The tool's top-level app: the help text, --help and --version.
inline void SetUpTool(CLI::App& app, const std::string& helpText)
{
    // "/dev/ttyUSB0" is an argument, not a Windows-style "/option", on
    // every platform (the commands made afterwards inherit this).
    app.allow_windows_style_options(false);
    app.formatter(std::make_shared<CHelpText>());
    app.footer(helpText);
    app.set_version_flag("--version", app.get_name() + " (Hublane) " HUBLANE_VERSION_TEXT,
                         "print the version and exit");
}

// A command of the tool, with its help text.
inline CLI::App* AddCommand(CLI::App& app, const std::string& name, const std::string& helpText)
{
    CLI::App* command = app.add_subcommand(name);
    command->formatter(app.get_formatter());
    command->footer(helpText);
    return command;
}

// Parses args (without the program name). Nothing when the tool goes on;
// otherwise the exit code, with the help, the version or the error
// printed. The words after "--" are not parsed but handed back in
// afterOptions, for the command's positional arguments (CLI11 2.1 does not
// give them to a subcommand's positional that has values already); without
// afterOptions, any such word is a usage error.
inline std::optional<int> ParseCommandLine(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                                           std::ostream& err, std::vector<std::string>* afterOptions = nullptr)
{
    auto dashes = std::find(args.begin(), args.end(), std::string("--"));
    if (dashes != args.end() && afterOptions != nullptr) {
        afterOptions->assign(dashes + 1, args.end());
    }
    if (dashes + (dashes != args.end() ? 1 : 0) != args.end() && afterOptions == nullptr) {
        err << app.get_name() << ": unexpected argument '" << *(dashes + 1) << "'\nTry '" << app.get_name()
            << " --help'.\n";
        return kExitUsage;
    }
    std::vector<std::string> reversed(std::make_reverse_iterator(dashes), args.rend());  // as CLI11 takes them
    try {
        app.parse(reversed);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        // The help of the innermost command given.
        const CLI::App* shown = &app;
        for (const CLI::App* sub = &app; sub != nullptr;) {
            shown = sub;
            auto chosen = sub->get_subcommands();
            sub = chosen.empty() ? nullptr : chosen.front();
        }
        out << shown->help();
        return kExitOk;
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << '\n';
        return kExitOk;
    } catch (const CLI::ParseError& error) {
        std::string command = app.get_name();
        for (const CLI::App* sub : app.get_subcommands()) {
            command += " " + sub->get_name();
        }
        err << app.get_name() << ": " << error.what() << "\nTry '" << command << " --help'.\n";
        return kExitUsage;
    }
}

}  // namespace hublane::tools
