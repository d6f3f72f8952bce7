// hl-devsim: a small TCP device simulator for trying and testing the
// Ethernet modules. It listens on loopback only, echoes what it receives or
// answers scripted requests, can drop a connection on command, and stops by
// itself: every loop is bounded in count and in time.
//
// The simulator is a class so that tests can run it on a thread of their
// own; hl-devsim's main() only parses the command line and runs it.
#pragma once

#include "platform/socket.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace hublane::devsim {

struct Reply {
    std::string request;
    std::string response;
};

struct Options {
    bool ipv6 = false;                 // listen on ::1 instead of 127.0.0.1
    std::uint16_t port = 0;            // 0: a free port
    std::vector<Reply> replies;        // scripted; none: echo
    std::string dropOn;                // drop the connection when these bytes arrive
    std::uint64_t dropAfter = 0;       // drop after this many bytes (0: never)
    bool reset = false;                // drop by reset instead of an orderly close
    bool discard = false;              // neither echo nor reply: swallow the input
    std::string greeting;              // sent to every new connection
    std::uint32_t maxConnections = 8;  // then stop
    std::uint32_t maxSeconds = 30;     // then stop, whatever runs
};

// Parses the command line (without the program name), the tools' way
// (tools/common/command_line.h): nothing to go on, else the exit code, with
// the help, the version or the error printed.
std::optional<int> ParseOptions(const std::vector<std::string>& args, Options& options, std::ostream& out,
                                std::ostream& err);
// The same for tests: false, with the message, on a bad or unknown
// argument; "--help" sets help.
bool ParseOptions(const std::vector<std::string>& args, Options& options, bool& help, std::string& error);
// The usage text.
const char* Usage();
// Turns the escapes \n \r \t \0 \\ and \xHH into bytes.
bool Unescape(const std::string& text, std::string& bytes);

class CDeviceSim {
public:
    explicit CDeviceSim(Options options) : m_options(std::move(options)) {}
    ~CDeviceSim() { Stop(); }
    CDeviceSim(const CDeviceSim&) = delete;
    CDeviceSim& operator=(const CDeviceSim&) = delete;

    // Starts listening; the port is then known. False, with a message.
    bool Listen(std::string& error);
    std::uint16_t Port() const { return m_port; }
    // Serves connections until maxConnections have been served, maxSeconds
    // have passed, or Stop; then returns the number of connections served.
    std::uint32_t Run();
    // Ends Run from another thread, and the connections it serves.
    void Stop();

private:
    void Serve(net::CSocket socket);
    // What to send back for the bytes that arrived; false to drop now.
    bool Respond(std::string& pending, std::uint64_t& total, const std::string& chunk, std::string& out) const;

    const Options m_options;
    net::CSocket m_listener;
    std::uint16_t m_port = 0;
    // Stop and the time limit signal it; every wait of the simulator ends on it.
    net::CInterrupt m_stop;
    // m_threadsLock guards m_threads; taken by Run only (one thread).
    std::mutex m_threadsLock;
    std::vector<std::thread> m_threads;
};

}  // namespace hublane::devsim
