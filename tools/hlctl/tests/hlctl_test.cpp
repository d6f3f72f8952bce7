// hlctl run as a child process, as a user runs it, against a copy of
// Hublane staged with relay modules: each relay forwards to a fake module
// inside hlctl's process, takes its script from a file and records every
// call, with the open record decoded and the bytes sent, in another.
#include "fixtures/fake_module/fake_module_api.h"
#include "support/child_process.h"
#include "support/staging.h"
#include "support/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using hublane::test::FakeModule;
using hublane::test::FakeVariant;
using hublane::test::ModuleFileName;
using hublane::test::RunProgram;
using hublane::test::RunResult;
using hublane::test::StagingDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

class HlctlTest : public ::testing::Test {
protected:
    // Hublane and hlctl side by side, relays for serial, ethernet and
    // bluetooth, and for parallel the fake without "IsPortAlive" on its
    // own. USB and Ethernet-DHCP have no module.
    void SetUp() override
    {
        stage.Add(hublane::test::BuiltLibrary(), HLCTL_HUBLANE_STAGED_NAME);
        tool = stage.Add(HLCTL_FILE, fs::path(HLCTL_FILE).filename());
        for (std::uint32_t type : {HL_PORT_SERIAL, HL_PORT_ETHERNET, HL_PORT_BLUETOOTH}) {
            stage.Add(hublane::test::TestLibrary("hlctl_relay_module", "HlctlRelay"), ModuleFileName(type));
            stage.Add(FakeModule::Library(), "relay-" + ModuleFileName(type));
        }
        stage.Add(FakeModule::Library(FakeVariant::NoAlive), ModuleFileName(HL_PORT_PARALLEL));
    }

    // Lines of the relay's script for the port type (see relay_module.cpp).
    void Script(std::uint32_t portType, const std::vector<std::string>& lines)
    {
        std::ofstream out(stage.Path() / (ModuleFileName(portType) + ".script"));
        for (const auto& line : lines) {
            out << line << '\n';
        }
    }

    // The calls the relay of the port type saw, one line each, optionally
    // only those starting with a prefix.
    std::vector<std::string> Record(std::uint32_t portType = HL_PORT_ETHERNET, const std::string& prefix = "")
    {
        std::ifstream in(stage.Path() / (ModuleFileName(portType) + ".record"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The names of the connection's calls, in order.
    std::vector<std::string> ControlOps(std::uint32_t portType = HL_PORT_ETHERNET)
    {
        std::vector<std::string> ops;
        for (const auto& line : Record(portType)) {
            std::string op = line.substr(0, line.find(' '));
            if (op != "Initialize" && op != "Terminate") {
                ops.push_back(op);
            }
        }
        return ops;
    }

    RunResult Hlctl(const std::vector<std::string>& args) { return RunProgram(tool, args); }

    StagingDir stage{"hlctl"};
    fs::path tool;
};

TEST_F(HlctlTest, VersionPrintsTheLibraryVersion)
{
    auto run = Hlctl({"version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Hublane 3.12.0.0\n");
    EXPECT_THAT(run.err, IsEmpty());
    // The tool's own version, without the library.
    run = Hlctl({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "hlctl (Hublane) 3.12.0.0\n");
}

// --verbose says where the trace of the run went.
TEST_F(HlctlTest, VerboseSaysWhereTheTraceWent)
{
    StagingDir traces{"hlctl-traces"};
    const hublane::WString directory = hublane::test::ToWString(traces.Path());
    ASSERT_TRUE(hublane::WriteEnvironment("TRACEWELL_DIR", &directory));
    auto run = Hlctl({"alive", "ethernet", "127.0.0.1:7", "--verbose"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The staged Hublane has no Tracewell: no file, and the line says so.
    EXPECT_THAT(run.err, HasSubstr("hlctl: no trace written"));
    const hublane::WString off = HL_WTEXT("off");
    ASSERT_TRUE(hublane::WriteEnvironment("TRACEWELL_DIR", &off));
    run = Hlctl({"-v", "alive", "ethernet", "127.0.0.1:7"});
    EXPECT_THAT(run.err, HasSubstr("hlctl: no trace: TRACEWELL_DIR=off"));
    hublane::WriteEnvironment("TRACEWELL_DIR", nullptr);
}

// Every answer of HL_IsPortAlive: its name on stderr and exit code 1, or
// "alive" and 0.
TEST_F(HlctlTest, AliveReportsEachAnswer)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> script;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {{"alive", "ethernet", "127.0.0.1:8080"}, {}, 0, "alive\n", ""},
        {{"alive", "ethernet", "127.0.0.1:8080"},
         {"result IsPortAlive 80004005"},
         1,
         "",
         "hlctl: alive: module code (0x80004005): the IO module reported an error of its own.\n"},
        // A code that the shipped module's header names is shown by that name.
        {{"alive", "ethernet", "127.0.0.1:8080"},
         {"result IsPortAlive 8e700003"},
         1,
         "",
         "hlctl: alive: HL_ETH_REFUSED (0x8e700003): nothing listens at the address (connection refused).\n"},
        {{"alive", "usb", "1234:5678"}, {}, 1, "", "hlctl: alive: HL_ERR_NO_MODULE (0x40000007): "},
        {{"alive", "parallel", "1"}, {}, 1, "", "hlctl: alive: HL_ERR_NOT_SUPPORTED (0x80000008): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.script.empty() ? "" : " " + c.script[0]));
        Script(HL_PORT_ETHERNET, c.script);
        auto run = Hlctl(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out, c.out);
        EXPECT_THAT(run.err, StartsWith(c.err));
    }
    EXPECT_THAT(Record(HL_PORT_ETHERNET, "IsPortAlive"),
                ElementsAre("IsPortAlive 00000000 type=4 field0=8080 field8=127.0.0.1 field16=0",
                            "IsPortAlive 80004005 type=4 field0=8080 field8=127.0.0.1 field16=0",
                            "IsPortAlive 8e700003 type=4 field0=8080 field8=127.0.0.1 field16=0"));
    // The serial module's codes by its names; the same number from another
    // module is no serial code.
    Script(HL_PORT_SERIAL, {"result IsPortAlive 80530003"});
    auto busy = Hlctl({"alive", "serial", "3"});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_EQ(busy.err,
              "hlctl: alive: HL_SERIAL_ERR_BUSY (0x80530003): the device is in exclusive use elsewhere.\n");
    Script(HL_PORT_ETHERNET, {"result IsPortAlive 80530003"});
    EXPECT_THAT(Hlctl({"alive", "ethernet", "h:1"}).err, StartsWith("hlctl: alive: module code (0x80530003)"));
    // HlBluetooth's header names its codes itself.
    Script(HL_PORT_BLUETOOTH, {"result IsPortAlive 8b700002"});
    EXPECT_EQ(Hlctl({"alive", "bluetooth", "00:11:22:33:44:55"}).err,
              "hlctl: alive: HL_BT_NO_STACK (0x8b700002): this system has no Bluetooth stack.\n");
}

// What each address form puts into the 24-byte record.
TEST_F(HlctlTest, AddressFillsTheOpenRecord)
{
    struct Case {
        std::vector<std::string> args;
        std::uint32_t portType;
        std::string record;
    } cases[] = {
        {{"ethernet", "device.local:9100"}, HL_PORT_ETHERNET, "type=4 field0=9100 field8=device.local field16=0"},
        {{"4", "[::1]:7", "--timeout", "1500"}, HL_PORT_ETHERNET, "type=4 field0=7 field8=::1 field16=1500"},
        {{"--timeout=250", "ethernet", "h:7"}, HL_PORT_ETHERNET, "type=4 field0=7 field8=h field16=250"},
        {{"serial", "3"}, HL_PORT_SERIAL, "type=1 field0=3 field8=null field16=0"},
        {{"bluetooth", "00:11:22:33:44:55"},
         HL_PORT_BLUETOOTH,
         "type=5 field0=0 field8=00:11:22:33:44:55 field16=0"},
        {{"bluetooth", "00:11:22:33:44:55/3", "--timeout", "8000"},
         HL_PORT_BLUETOOTH,
         "type=5 field0=3 field8=00:11:22:33:44:55 field16=8000"},
        {{"serial", "/dev/ttyUSB0", "--field16", "0x1c200"},
         HL_PORT_SERIAL,
         "type=1 field0=0 field8=/dev/ttyUSB0 field16=115200"},
        // UTF-8 on the command line becomes UTF-16, a pair for U+1F50C.
        {{"serial", "/dev/\xc3\xa9-\xf0\x9f\x94\x8c"},
         HL_PORT_SERIAL,
         "type=1 field0=0 field8=/dev/\\u00e9-\\ud83d\\udd0c field16=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[0]);
        std::vector<std::string> args{"alive"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = Hlctl(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        auto alive = Record(c.portType, "IsPortAlive");
        ASSERT_FALSE(alive.empty());
        EXPECT_EQ(alive.back(), "IsPortAlive 00000000 " + c.record);
    }
}

// The bytes of each payload form reach the module's Send unchanged, with
// the length as value3, between a lock and an unlock.
TEST_F(HlctlTest, SendDeliversTheBytesOfEachPayloadForm)
{
    const std::string binary("\x00\r\n\xff", 4);
    std::ofstream(stage.Path() / "payload.bin", std::ios::binary) << binary;
    struct Case {
        std::vector<std::string> payload;
        std::string sent;
    } cases[] = {
        {{"hello"}, "Send 00000000 0 0 5 68656c6c6f"},
        {{"--hex", "de ad:BE ef"}, "Send 00000000 0 0 4 deadbeef"},
        {{"--file", (stage.Path() / "payload.bin").string()}, "Send 00000000 0 0 4 000d0aff"},
        {{""}, "Send 00000000 0 0 0 -"},
        // "--" ends the options: a text may then begin with "-".
        {{"--", "--hex"}, "Send 00000000 0 0 5 2d2d686578"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        std::vector<std::string> args{"send", "ethernet", "127.0.0.1:7"};
        args.insert(args.end(), c.payload.begin(), c.payload.end());
        auto run = Hlctl(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_THAT(run.out, IsEmpty());
        auto sends = Record(HL_PORT_ETHERNET, "Send");
        ASSERT_FALSE(sends.empty());
        EXPECT_EQ(sends.back(), c.sent);
    }
    // One whole session per run: open, lock, send, unlock, close, delete.
    auto ops = ControlOps();
    ASSERT_EQ(ops.size(), 5u * 7u);
    EXPECT_THAT(std::vector<std::string>(ops.end() - 7, ops.end()),
                ElementsAre("CreateControl", "Open", "Lock", "Send", "Unlock", "Close", "DeleteControl"));
}

// Replies are the data events that arrive during the wait, one line each,
// with bytes beyond printable ASCII escaped; status events are shown too.
TEST_F(HlctlTest, SendPrintsTheRepliesThatArrive)
{
    Script(HL_PORT_ETHERNET, {"event Send 10000001 6f6b0a005c", "event Unlock 40000003 - 3 1"});
    auto run = Hlctl({"send", "ethernet", "127.0.0.1:7", "hi", "--wait-reply", "20"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "data 0x10000001 5 bytes: ok\\n\\x00\\\\\nstatus 0x40000003 params=3,1\n");
    EXPECT_THAT(run.err, HasSubstr("sent 2 bytes"));
}

// The wait ends with the first reply: a ten-minute wait returns at once.
TEST_F(HlctlTest, SendReturnsOnceAReplyArrived)
{
    Script(HL_PORT_ETHERNET, {"event Send 10000001 6f6b"});
    auto run = Hlctl({"send", "ethernet", "127.0.0.1:7", "hi", "--wait-reply", "600000"});
    EXPECT_EQ(run.exitCode, 0) << "still waiting: " << run.err;
    EXPECT_EQ(run.out, "data 0x10000001 2 bytes: ok\n");
}

TEST_F(HlctlTest, SendWithoutAReplyWithinTheWaitFails)
{
    auto run = Hlctl({"send", "ethernet", "127.0.0.1:7", "hi", "--wait-reply", "20"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr("hlctl: send: no reply came within 20 ms."));
    EXPECT_EQ(ControlOps().back(), "DeleteControl");
}

// A step that the module refuses ends the command with exit code 1 and the
// code's name, and the connection is still taken apart.
TEST_F(HlctlTest, RefusedStepsFailAndCloseTheConnection)
{
    struct Case {
        std::string script;
        std::string err;
        std::vector<std::string> ops;
    } cases[] = {
        {"result Open 80070005",
         "hlctl: open: module code (0x80070005): ",
         {"CreateControl", "Open", "DeleteControl"}},
        {"result Lock c0000022",
         "hlctl: lock: module code (0xc0000022): ",
         {"CreateControl", "Open", "Lock", "Close", "DeleteControl"}},
        {"result Send 80000001",
         "hlctl: send: HL_ERR_FAILED (0x80000001): the operation failed.",
         {"CreateControl", "Open", "Lock", "Send", "Close", "DeleteControl"}},
        {"result Close 80004005",
         "hlctl: close: module code (0x80004005): ",
         {"CreateControl", "Open", "Lock", "Send", "Unlock", "Close", "Close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Script(HL_PORT_ETHERNET, {c.script});
        fs::remove(stage.Path() / (ModuleFileName(HL_PORT_ETHERNET) + ".record"));
        auto run = Hlctl({"send", "ethernet", "127.0.0.1:7", "hi"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_THAT(run.err, HasSubstr(c.err));
        auto ops = ControlOps();
        EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + std::min(ops.size(), c.ops.size())), c.ops);
    }
}

// Usage errors end with exit code 2 before Hublane is even initialised: no
// module sees a call.
TEST_F(HlctlTest, UsageErrorsExitWithTwoAndTouchNoModule)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"version", "extra"},
        {"alive", "ethernet"},
        {"alive", "firewire", "1"},
        {"alive", "7", "1"},
        {"alive", "ethernet", "127.0.0.1"},
        {"alive", "ethernet", "127.0.0.1:0"},
        {"alive", "ethernet", "127.0.0.1:65536"},
        {"alive", "ethernet", "[::1:7"},
        {"alive", "ethernet", ":7"},
        {"alive", "ethernet", "h:7", "--timeout"},
        {"alive", "ethernet", "h:7", "--timeout", "soon"},
        {"alive", "ethernet", "h:7", "--timeout", "1", "--field16", "2"},
        {"alive", "ethernet", "h:7", "--verbose", "1"},
        // The connect timeout is an Ethernet field; elsewhere offset 16 means something else.
        {"alive", "serial", "1", "--timeout", "9600"},
        {"listen", "usb", "/dev/x", "--timeout", "10"},
        {"send", "ethernet", "h:7"},
        {"send", "ethernet", "h:7", "text", "--hex", "00"},
        {"send", "ethernet", "h:7", "--hex", "abc"},
        {"send", "ethernet", "h:7", "--hex", "zz"},
        {"send", "ethernet", "h:7", "--file", "no-such-file"},
        {"send", "ethernet", "h:7", "a", "b"},
        {"send", "ethernet", "h:7", "a", "--wait-reply", "-1"},
        {"listen", "ethernet", "h:7", "--count", "many"},
        {"alive", "bluetooth", "00:11:22:33:44:55/31"},
        {"alive", "bluetooth", "00:11:22:33:44:55/"},
        {"alive", "bluetooth", "00:11:22:33:44:55/x"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& arg : args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        auto run = Hlctl(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_THAT(run.out, IsEmpty());
        EXPECT_THAT(run.err, StartsWith("hlctl: "));
    }
    EXPECT_THAT(Record(HL_PORT_ETHERNET), IsEmpty());
    EXPECT_THAT(Record(HL_PORT_SERIAL), IsEmpty());
    EXPECT_THAT(Record(HL_PORT_BLUETOOTH), IsEmpty());
}

TEST_F(HlctlTest, HelpWorksForTheToolAndEveryCommand)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"-h"},
        {"version", "--help"},
        {"alive", "--help"},
        {"send", "--help"},
        {"listen", "ethernet", "h:7", "--help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        auto run = Hlctl(args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_THAT(run.out, StartsWith(args[0][0] == '-' ? "usage: hlctl COMMAND" : "usage: hlctl " + args[0]));
        EXPECT_THAT(run.err, IsEmpty());
    }
    EXPECT_THAT(Record(HL_PORT_ETHERNET), IsEmpty());
}

// Listen prints the connection's data and status events and the modules'
// own events, whichever thread raises them.
TEST_F(HlctlTest, ListenPrintsEventsOfEveryClass)
{
    Script(HL_PORT_ETHERNET, {"registered 10000002 6869", "registered 40000001 - 7", "registered 80000005 -"});
    auto run = Hlctl({"listen", "ethernet", "127.0.0.1:7", "--count", "3"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre("data 0x10000002 2 bytes: hi", "status 0x40000001 params=7",
                                                       "module 0x80000005"));
    EXPECT_THAT(run.err, HasSubstr("closed after 3 events"));
    EXPECT_EQ(ControlOps().back(), "DeleteControl");
}

// Listen opens with the receive side held and starts it once every
// callback is registered, so nothing the device sends first is lost.
TEST_F(HlctlTest, ListenHoldsReceivingUntilItIsRegistered)
{
    auto run = Hlctl({"listen", "ethernet", "127.0.0.1:7", "--count", "0"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(Record(HL_PORT_ETHERNET, "Open"),
                ElementsAre("Open 00000000 type=4 field0=2147483655 field8=127.0.0.1 field16=0"));
    EXPECT_THAT(Record(HL_PORT_ETHERNET, "SetProperty"), ElementsAre("SetProperty 00000000 0 4096 1"));
    auto ops = ControlOps();
    // The module-level registration runs on a temporary control of its own.
    EXPECT_THAT(ops, ElementsAre("CreateControl", "Open", "CreateControl", "ExtendFunction", "DeleteControl",
                                 "SetProperty", "Close", "DeleteControl"));

    // A module that has no such property reads from the open on: fine. Any
    // other refusal is a failure.
    Script(HL_PORT_ETHERNET, {"result SetProperty 80000008"});
    EXPECT_EQ(Hlctl({"listen", "ethernet", "127.0.0.1:7", "--count", "0"}).exitCode, 0);
    Script(HL_PORT_ETHERNET, {"result SetProperty 8e70000b"});
    auto refused = Hlctl({"listen", "ethernet", "127.0.0.1:7", "--count", "0"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("hlctl: start receiving: HL_ETH_BAD_VALUE (0x8e70000b)"));
}

// A device that closes the connection ends listen: a clear message, exit
// code 1, the connection taken apart.
TEST_F(HlctlTest, ListenEndsWhenTheDeviceClosesTheConnection)
{
    struct Case {
        std::uint32_t portType;
        std::string type;
        std::string address;
        std::string event;
        std::string message;
    } cases[] = {
        {HL_PORT_ETHERNET, "ethernet", "127.0.0.1:7", "registered 40000003 - 3 1",
         "hlctl: listen: the device closed the connection; closed after 1 events.\n"},
        {HL_PORT_ETHERNET, "ethernet", "127.0.0.1:7", "registered 40000003 - 3 2",
         "hlctl: listen: the connection was reset or broke; closed after 1 events.\n"},
        {HL_PORT_SERIAL, "serial", "/dev/ttyX", "registered 40000010 -",
         "hlctl: listen: the device went away or hung up the line; closed after 1 events.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        Script(c.portType, {c.event});
        auto run = Hlctl({"listen", c.type, c.address});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_THAT(run.out, StartsWith("status 0x400000"));
        EXPECT_THAT(run.err, ::testing::EndsWith(c.message));
        EXPECT_EQ(ControlOps(c.portType).back(), "DeleteControl");
    }
}

// Ctrl-C in the middle of a send's wait: said so, exit code 130, and the
// connection is still taken apart.
TEST_F(HlctlTest, CtrlCDuringSendSaysInterrupted)
{
    if (!hublane::test::ChildProcess::CanInterrupt()) {
        GTEST_SKIP() << "no Ctrl-C for one child alone here";
    }
    hublane::test::Watchdog watchdog("send until Ctrl-C");
    hublane::test::ChildProcess child;
    ASSERT_TRUE(child.Start(tool, {"send", "ethernet", "127.0.0.1:7", "hi", "--wait-reply", "600000"}));
    ASSERT_TRUE(child.Err().WaitFor("sent 2 bytes", std::chrono::seconds(20))) << child.Err().Text();
    ASSERT_TRUE(child.Interrupt());
    for (int second = 0; second < 20 && !child.Err().WaitFor("interrupted", std::chrono::seconds(1)); ++second) {
        child.Interrupt();
    }
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 130);
    EXPECT_THAT(child.Err().Text(), HasSubstr("hlctl: send: interrupted.\n"));
    EXPECT_THAT(child.Err().Text(), ::testing::Not(HasSubstr("no reply")));
    auto ops = ControlOps();
    EXPECT_THAT(std::vector<std::string>(ops.end() - 3, ops.end()),
                ElementsAre("Unlock", "Close", "DeleteControl"));
}

// Ctrl-C and SIGTERM end listen alike: the connection closed, Hublane shut
// down, exit code 0.
TEST_F(HlctlTest, CtrlCAndSigtermEndListenWithACleanClose)
{
    if (!hublane::test::ChildProcess::CanInterrupt()) {
        GTEST_SKIP() << "a console Ctrl-C reaches every process on the console, so it cannot be sent to one "
                        "child alone here";
    }
    hublane::test::Watchdog watchdog("listen until Ctrl-C or SIGTERM");
    for (bool bySigterm : {false, true}) {
        SCOPED_TRACE(bySigterm ? "SIGTERM" : "Ctrl-C");
        fs::remove(stage.Path() / (ModuleFileName(HL_PORT_ETHERNET) + ".record"));
        hublane::test::ChildProcess child;
        const auto stop = [&] { return bySigterm ? child.Terminate() : child.Interrupt(); };
        ASSERT_TRUE(child.Start(tool, {"listen", "ethernet", "127.0.0.1:7"}));
        ASSERT_TRUE(child.Err().WaitFor("Ctrl-C stops", std::chrono::seconds(20))) << child.Err().Text();
        ASSERT_TRUE(stop());
        // The signal goes to any thread of the child; under ThreadSanitizer one
        // that sits in a blocking call of the module may hold it back, so
        // the signal is sent again each second, as a user would press Ctrl-C.
        for (int second = 0; second < 20 && !child.Err().WaitFor("closed after", std::chrono::seconds(1));
             ++second) {
            stop();
        }
        EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
        EXPECT_THAT(child.Err().Text(), HasSubstr("closed after 0 events"));
        auto ops = ControlOps();
        ASSERT_GE(ops.size(), 3u);
        EXPECT_THAT(std::vector<std::string>(ops.begin(), ops.begin() + 2), ElementsAre("CreateControl", "Open"));
        EXPECT_THAT(std::vector<std::string>(ops.end() - 2, ops.end()), ElementsAre("Close", "DeleteControl"));
        EXPECT_THAT(Record(HL_PORT_ETHERNET, "Terminate"), ElementsAre("Terminate 0"));
    }
}

}  // namespace
