// hl-devsim on its own: the command line, scripted replies, echo up to a
// drop, and drops on command, seen from a plain socket client.
#include "support/devsim_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hublane::test {
namespace {

// Doubled backslashes in these literals reach the parser as single ones, so the simulator's own
// decoding is tested and not the compiler's.
TEST(DevSimOptions, CommandLineIsCheckedAndEscapesAreDecoded)
{
    devsim::Options options;
    bool help = false;
    std::string error;
    ASSERT_TRUE(devsim::ParseOptions(
        {"--port", "0", "--reply", "ID\\r=DEV-1\\x0a", "--drop-on", "\\x00", "--max-seconds", "5", "--ipv6"},
        options, help, error))
        << error;
    ASSERT_EQ(options.replies.size(), 1u);
    EXPECT_EQ(options.replies[0].request, "ID\r");
    EXPECT_EQ(options.replies[0].response, "DEV-1\n");
    // Built with a length, because a plain "\0" literal would compare as an empty string.
    EXPECT_EQ(options.dropOn, std::string(1, '\0'));
    EXPECT_TRUE(options.ipv6);

    // Each entry fails for its own reason: a port one above the range, a missing value, an empty
    // request, no separator, two zeros below their minimum, a count that is no number, an unknown
    // escape and an unknown option.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"--port", "65536"},
                                                                                     {"--port"},
                                                                                     {"--reply", "=x"},
                                                                                     {"--reply", "noequals"},
                                                                                     {"--drop-after", "0"},
                                                                                     {"--max-seconds", "0"},
                                                                                     {"--max-connections", "x"},
                                                                                     {"--greeting", "\\q"},
                                                                                     {"--frobnicate"}}) {
        devsim::Options ignored;
        EXPECT_FALSE(devsim::ParseOptions(bad, ignored, help, error)) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

// Sends the input in pieces, then reads until the simulator closes.
std::string Exchange(std::uint16_t port, const std::vector<std::string>& pieces, net::NetStatus& end)
{
    net::CSocket socket;
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_EQ(net::Connect(net::LoopbackEndpoint(false, port), 5000, nullptr, socket), net::NetStatus::Ok);
    std::size_t sent = 0;
    // TCP keeps no message borders, so two pieces may arrive as one chunk; the expected outputs
    // hold either way.
    for (const std::string& piece : pieces) {
        EXPECT_EQ(socket.SendAll(piece.data(), piece.size(), sent, 5000, nullptr), net::NetStatus::Ok);
    }
    // Tells an echoing or replying simulator that the input is over. Without it, both sides would
    // wait for each other until a time limit.
    socket.ShutdownSend();
    std::string out;
    char buffer[256];
    for (;;) {
        std::size_t got = 0;
        // The status that ends the loop goes back to the caller, which tells an orderly close from
        // a reset by it.
        end = socket.Receive(buffer, sizeof buffer, got, 10000, nullptr);
        if (end != net::NetStatus::Ok) {
            return out;
        }
        out.append(buffer, got);
    }
}

TEST(DevSim, RepliesEchoesAndDropsAsTold)
{
    net::CNetSession session;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> input;
        std::string output;
        net::NetStatus end;
    };
    // In the split request, "xxPI" matches nothing and stays pending; "NG\nPING\n" completes it,
    // and the loop in Respond answers twice, dropping the leading "xx". The last case discards its
    // input, so that the reset is all the client sees.
    const std::vector<Case> cases = {
        {"echo", {}, {"abc", "def"}, "abcdef", net::NetStatus::Closed},
        {"reply to a request split in two",
         {"--reply", "PING\\n=PONG\\n"},
         {"xxPI", "NG\nPING\n"},
         "PONG\nPONG\n",
         net::NetStatus::Closed},
        {"greeting", {"--greeting", "READY\\n"}, {"a"}, "READY\na", net::NetStatus::Closed},
        {"drop after 4 bytes", {"--drop-after", "4"}, {"abcdef"}, "abcd", net::NetStatus::Closed},
        {"drop on a command", {"--drop-on", "QUIT"}, {"abQUITcd"}, "ab", net::NetStatus::Closed},
        {"drop by reset", {"--drop-on", "Q", "--reset", "--discard"}, {"xQ"}, "", net::NetStatus::Reset},
    };
    const bool resets = AbortiveCloseResets();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.end == net::NetStatus::Reset && !resets) {
            continue;  // this socket stack closes in order instead
        }
        devsim::Options options;
        bool help = false;
        std::string error;
        ASSERT_TRUE(devsim::ParseOptions(c.args, options, help, error)) << error;
        // Run then stops accepting after the one connection that Exchange makes, instead of
        // waiting for its time limit.
        options.maxConnections = 1;
        SimThread sim(options);
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        net::NetStatus end = net::NetStatus::Ok;
        // Exchange sets end, so this has to come before the check of end.
        EXPECT_EQ(Exchange(sim.Port(), c.input, end), c.output);
        EXPECT_EQ(end, c.end) << net::NetStatusName(end);
    }
}

// A port that another socket listens on: the message names the address and
// the cause.
TEST(DevSim, ListenOnAPortInUseSaysSo)
{
    net::CNetSession session;
    net::CSocket taken;
    // Port 0 gets a free port from the system, so the test depends on no fixed number. The socket
    // stays open to the end of the test, which keeps the port taken while the simulator tries it.
    ASSERT_EQ(net::Listen(net::LoopbackEndpoint(false, 0), 1, taken), net::NetStatus::Ok);
    devsim::Options options;
    options.port = taken.LocalPort();
    devsim::CDeviceSim sim(options);
    std::string error;
    EXPECT_FALSE(sim.Listen(error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": address already in use");
}

}  // namespace
}  // namespace hublane::test
