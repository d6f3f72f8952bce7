/*
 * Turns the command line into Options and runs a small loopback TCP server from them. The option
 * callbacks write straight into the caller's Options while CLI11 parses. Listen must succeed
 * before Run, which accepts connections and gives each to a Serve thread; Serve receives a chunk,
 * lets Respond decide what goes back and whether to go on, then sends. The received bytes and
 * their count belong to one connection, so the threads share just the constant options and m_stop.
 * Each socket wait takes the time left to a deadline and m_stop, so either can end it.
 */
#include "devsim.h"

#include "common/command_line.h"
#include "common/hex_digit.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace hublane::devsim {

namespace {

using Clock = std::chrono::steady_clock;

// Received bytes kept for matching requests that arrive in pieces.
constexpr std::size_t kMaxPending = 65536;

using hublane::tools::HexDigit;

// REQUEST=RESPONSE, both escaped; the first unescaped '=' splits.
bool ParseReply(const std::string& text, Reply& reply)
{
    std::size_t split = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped character, so that "\=" cannot split: a\=b=c splits at index
            // 4, into the request a=b and the response c.
            ++i;
        } else if (text[i] == '=') {
            split = i;
            break;
        }
    }
    // The response may be empty: its request is then taken from the input without an answer. A
    // further bare '=' stays in the response, since Unescape copies it.
    return split != std::string::npos && split > 0 && Unescape(text.substr(0, split), reply.request) &&
           Unescape(text.substr(split + 1), reply.response) && !reply.request.empty();
}

// Milliseconds left until the deadline, rounded down and never negative. The command line's limit
// of 3600 seconds gives 3,600,000, well inside an int.
int Remaining(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// SetUpTool keeps this text as the app's footer and --help prints it whole, so an option changed
// in AddOptions has to be changed here by hand.
const char* Usage()
{
    return "Usage: hl-devsim [OPTIONS]\n"
           "A TCP device simulator on loopback. Prints the port it listens on as its\n"
           "first line, then serves connections, each on its own thread.\n"
           "  --port N             listen on port N (default 0: a free port)\n"
           "  --ipv6               listen on ::1 instead of 127.0.0.1\n"
           "  --reply REQ=RESP     answer RESP whenever REQ arrives (repeatable);\n"
           "                       without any, everything received is echoed\n"
           "  --discard            neither echo nor answer\n"
           "  --greeting TEXT      send TEXT to every new connection\n"
           "  --drop-on BYTES      drop the connection when BYTES arrive\n"
           "  --drop-after N       drop the connection after N bytes received\n"
           "  --reset              drop by a reset instead of an orderly close\n"
           "  --max-connections N  stop after serving N connections (default 8)\n"
           "  --max-seconds N      stop after N seconds, whatever runs (default 30)\n"
           "  --help               print this text\n"
           "  --version            print the version\n"
           "Texts take the escapes \\n \\r \\t \\0 \\\\ and \\xHH. Options take their\n"
           "values as --port 9100 or --port=9100.\n"
           "\n"
           "Exit status: 0 when the run ended (at --max-connections or --max-seconds);\n"
           "1 when it cannot listen; 2 a usage error.\n";
}

// On false, bytes holds what was decoded before the bad escape. It is cleared first, so it must
// not be the same string as text.
bool Unescape(const std::string& text, std::string& bytes)
{
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes.push_back(text[i]);
            continue;
        }
        // A lone backslash at the end has nothing to escape.
        if (++i == text.size()) {
            return false;
        }
        switch (text[i]) {
        case 'n': bytes.push_back('\n'); break;
        case 'r': bytes.push_back('\r'); break;
        case 't': bytes.push_back('\t'); break;
        case '0': bytes.push_back('\0'); break;
        case '\\': bytes.push_back('\\'); break;
        case '=': bytes.push_back('='); break;
        case 'x': {
            // Exactly two hex digits are needed; a missing one counts as invalid. "\x0a" gives 0 *
            // 16 + 10 = 10, a line feed.
            const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return false;
            }
            bytes.push_back(static_cast<char>(high * 16 + low));
            // Stops on the second digit; the loop's own ++i then moves past it.
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// The callbacks keep references into options and run during the parse, so options must outlive it.
// A ValidationError thrown by one is a CLI::ParseError, which ParseCommandLine turns into a
// message and exit code 2.
void AddOptions(CLI::App& app, Options& options)
{
    auto text = [&app](const char* name, std::string& bytes, bool nonEmpty) {
        app.add_option_function<std::string>(name, [name, &bytes, nonEmpty](const std::string& value) {
            if (!Unescape(value, bytes) || (nonEmpty && bytes.empty())) {
                throw CLI::ValidationError(name, nonEmpty ? "takes a non-empty text" : "takes a text");
            }
        });
    };
    app.add_option("--port", options.port)->check(CLI::Range(0, 65535));
    app.add_flag("--ipv6", options.ipv6);
    app.add_flag("--reset", options.reset);
    app.add_flag("--discard", options.discard);
    // A vector option of CLI11 takes any number of values by default. The two calls at the end
    // hold it to one, so that in "--reply A=B C=D" the word C=D is not read as a second reply.
    app.add_option_function<std::vector<std::string>>(
           "--reply",
           [&options](const std::vector<std::string>& values) {
               for (const std::string& value : values) {
                   Reply reply;
                   if (!ParseReply(value, reply)) {
                       throw CLI::ValidationError("--reply", "takes REQUEST=RESPONSE with a non-empty request");
                   }
                   options.replies.push_back(std::move(reply));
               }
           })
        ->expected(1)
        ->allow_extra_args(false);
    text("--greeting", options.greeting, false);
    // Must not be empty, because an empty dropOn means that no command drops the connection. An
    // empty greeting is allowed and sends nothing.
    text("--drop-on", options.dropOn, true);
    // Starts at 1, as 0 in Options stands for no limit.
    app.add_option("--drop-after", options.dropAfter)->check(CLI::Range(std::uint64_t{1}, UINT64_MAX));
    app.add_option("--max-connections", options.maxConnections)->check(CLI::Range(1, 1000));
    app.add_option("--max-seconds", options.maxSeconds)->check(CLI::Range(1, 3600));
}

std::optional<int> ParseOptions(const std::vector<std::string>& args, Options& options, std::ostream& out,
                                std::ostream& err)
{
    CLI::App app("", "hl-devsim");
    tools::SetUpTool(app, Usage());
    AddOptions(app, options);
    // Without afterOptions, a word after "--" is a usage error; the simulator takes no positional
    // arguments.
    return tools::ParseCommandLine(app, args, out, err);
}

bool ParseOptions(const std::vector<std::string>& args, Options& options, bool& help, std::string& error)
{
    std::ostringstream out;
    std::ostringstream err;
    const std::optional<int> code = ParseOptions(args, options, out, err);
    // True for exit code 0 alone, so --version sets it as well. An empty code means that the run
    // may go on and leaves help false.
    help = code == tools::kExitOk;
    error = err.str();
    return !code || help;
}

bool CDeviceSim::Listen(std::string& error)
{
    const net::NetStatus status =
        net::Listen(net::LoopbackEndpoint(m_options.ipv6, m_options.port), 16, m_listener);
    if (status != net::NetStatus::Ok) {
        error = std::string("cannot listen on ") + (m_options.ipv6 ? "[::1]:" : "127.0.0.1:") +
                std::to_string(m_options.port) + ": " + net::NetStatusName(status);
        return false;
    }
    // Read back from the socket, since with port 0 the system chose the number.
    m_port = m_listener.LocalPort();
    return true;
}

void CDeviceSim::Stop() { m_stop.Signal(); }

std::uint32_t CDeviceSim::Run()
{
    const auto deadline = Clock::now() + std::chrono::seconds(m_options.maxSeconds);
    std::uint32_t served = 0;
    while (served < m_options.maxConnections) {
        net::CSocket accepted;
        if (m_listener.Accept(accepted, Remaining(deadline), &m_stop) != net::NetStatus::Ok) {
            break;  // time is up, stopped, or the listener failed
        }
        // Counted when accepted, not when finished: the last connection allowed ends the loop
        // while it is still being served.
        ++served;
        std::lock_guard<std::mutex> lock(m_threadsLock);
        // The lambda is mutable so that it can move its captured socket on into Serve.
        m_threads.emplace_back([this, socket = std::move(accepted)]() mutable { Serve(std::move(socket)); });
    }
    // Closed before the joins, so that the port does not go on listening while the last
    // connections finish.
    m_listener.Close();
    std::lock_guard<std::mutex> lock(m_threadsLock);
    // The threads use this object, so Run returns only after all of them. The lock is held while
    // joining; Serve must therefore never take it.
    for (auto& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
    return served;
}

// Serve owns pending and total and passes the same two for every chunk of a connection. After a
// false return they must not be used for more input.
bool CDeviceSim::Respond(std::string& pending, std::uint64_t& total, const std::string& chunk,
                         std::string& out) const
{
    out.clear();
    std::string accepted = chunk;
    bool keep = true;
    if (m_options.dropAfter != 0 && total + chunk.size() >= m_options.dropAfter) {
        // total is still below dropAfter here, because reaching it ends the connection. With
        // dropAfter 10, total 8 and a chunk of 5 bytes, 2 are accepted.
        accepted.resize(static_cast<std::size_t>(m_options.dropAfter - total));
        keep = false;
    }
    total += accepted.size();
    pending += accepted;
    if (!m_options.dropOn.empty()) {
        // Searched in pending rather than in the chunk, so a command that arrives in pieces is
        // found.
        const std::size_t at = pending.find(m_options.dropOn);
        if (at != std::string::npos) {
            // Echo what came before the command, nothing after it.
            const std::size_t before = pending.size() - accepted.size();
            // If "abQU" was echoed earlier and "ITcd" arrives, QUIT is at 2 and before is 4, so
            // nothing more is echoed.
            accepted.resize(at > before ? at - before : 0);
            // Requests that came whole before the command are still answered below; those after it
            // are not.
            pending.resize(at);
            keep = false;
        }
    }
    if (m_options.discard) {
        // nothing goes back
    } else if (m_options.replies.empty()) {
        // Just the new bytes: pending also holds those already echoed.
        out = accepted;
    } else {
        for (;;) {
            std::size_t best = std::string::npos;
            const Reply* match = nullptr;
            for (const Reply& reply : m_options.replies) {
                const std::size_t at = pending.find(reply.request);
                // The earliest request wins, and at the same position the one given first. A
                // request not found yields npos, which is never below best.
                if (at < best) {
                    best = at;
                    match = &reply;
                }
            }
            if (match == nullptr) {
                break;
            }
            out += match->response;
            // Bytes ahead of the match go too. Each pass shrinks pending, as ParseReply refuses an
            // empty request, so the loop ends.
            pending.erase(0, best + match->request.size());
        }
    }
    if (pending.size() > kMaxPending) {
        // Keeps the newest bytes, the only ones that can begin a request still to be completed.
        pending.erase(0, pending.size() - kMaxPending);
    }
    return keep;
}

void CDeviceSim::Serve(net::CSocket socket)
{
    const auto deadline = Clock::now() + std::chrono::seconds(m_options.maxSeconds);
    // A device answers at once: no small-packet delay on its replies.
    socket.SetNoDelay(true);
    std::size_t sent = 0;
    if (!m_options.greeting.empty() && socket.SendAll(m_options.greeting.data(), m_options.greeting.size(), sent,
                                                      Remaining(deadline), &m_stop) != net::NetStatus::Ok) {
        return;
    }
    std::string buffer(65536, '\0');
    std::string pending;
    std::string out;
    std::uint64_t total = 0;
    for (;;) {
        std::size_t received = 0;
        if (socket.Receive(buffer.data(), buffer.size(), received, Remaining(deadline), &m_stop) !=
            net::NetStatus::Ok) {
            break;  // the peer closed, time is up, or stopped
        }
        const bool keep = Respond(pending, total, buffer.substr(0, received), out);
        // Sent before keep is looked at, so the bytes due before a drop still go out.
        if (!out.empty() &&
            socket.SendAll(out.data(), out.size(), sent, Remaining(deadline), &m_stop) != net::NetStatus::Ok) {
            break;
        }
        if (!keep) {
            if (m_options.reset) {
                // Has to precede Close. Only a drop on command or by byte count gets here; other
                // endings leave the close as it is.
                socket.SetAbortiveClose();
            }
            break;
        }
    }
    socket.Close();
}

}  // namespace hublane::devsim
