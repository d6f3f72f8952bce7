// HlEthernet and HlEthernetDhcp through Hublane's exports, against the
// device simulator on loopback and the kernel's own answers (refused
// connections, resets).
#include "ethernet_fixture.h"

#include "support/sync.h"

#include <atomic>
#include <cstdlib>
#include <ostream>

namespace hublane::test {
namespace {

// ---- Connecting and echoing, for both modules and every kind of host ----

struct HostCase {
    const char* name;  // the test's name
    std::uint32_t portType;
    const char* host;
    // Chooses the loopback family of the simulator; for an address literal it must agree with the
    // family of host.
    bool ipv6Listener;
};

// A case is listed by its name: GoogleTest would print the struct's bytes.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class EthernetHosts : public EthernetModuleTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(EthernetHosts, OpenSendAndEchoArriveAsDataEvents)
{
    const HostCase& c = GetParam();
    devsim::Options options;
    options.ipv6 = c.ipv6Listener;
    SimThread sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    HL_HANDLE handle = Connect(sim.Port(), c.portType, c.host);

    std::uint32_t sent = 0;
    ASSERT_EQ(Send(handle, "hello device", &sent), HL_OK);
    // "hello device" is 5 + 1 + 6 = 12 bytes, and the same 12 must show up in the send count, the
    // echo and both byte counters.
    EXPECT_EQ(sent, 12u);
    ASSERT_TRUE(events.WaitBytes(12));
    EXPECT_EQ(events.Bytes(), "hello device");
    EXPECT_EQ(Property(handle, HL_ETH_PROP_CONNECTED), 1u);
    EXPECT_EQ(Property(handle, HL_ETH_PROP_BYTES_SENT), 12u);
    EXPECT_EQ(Property(handle, HL_ETH_PROP_BYTES_RECEIVED), 12u);
    EXPECT_EQ(Property(handle, HL_ETH_PROP_REMOTE_PORT), sim.Port());
    // Starts at 2, which is neither valid answer, so a call that succeeds without writing the
    // value still fails the test.
    std::uint64_t resolves = 2;
    EXPECT_EQ(hublane->GetCapability(handle, 0, HL_ETH_CAP_RESOLVES_ON_CONNECT, &resolves), HL_OK);
    EXPECT_EQ(resolves, c.portType == HL_PORT_ETHERNET_DHCP ? 1u : 0u);
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

INSTANTIATE_TEST_SUITE_P(Hosts, EthernetHosts,
                         ::testing::Values(HostCase{"Ipv4Literal", HL_PORT_ETHERNET, "127.0.0.1", false},
                                           HostCase{"Ipv6Literal", HL_PORT_ETHERNET, "::1", true},
                                           HostCase{"Name", HL_PORT_ETHERNET, "localhost", false},
                                           HostCase{"DhcpName", HL_PORT_ETHERNET_DHCP, "localhost", false},
                                           HostCase{"DhcpIpv6Literal", HL_PORT_ETHERNET_DHCP, "::1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Bad records: a clear code, no connection, no crash ------------------

TEST_F(EthernetModuleTest, BadRecordsAreRefusedWithClearCodes)
{
    SimThread sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const WString good = Wide("127.0.0.1");
    const WString empty;
    // The spaces are outside the accepted host characters, so ReadTarget answers
    // HL_ETH_UNKNOWN_HOST without a lookup.
    const WString spaced = Wide("no such host");
    // 0xE9 is above the ASCII range and must be refused before the narrowing to char, which would
    // otherwise judge a different value.
    const WString nonAscii = {HL_WCHAR('h'), HL_WCHAR(0xE9), HL_WCHAR('t')};
    // Exactly the bound plus one character, none of them zero: the module
    // must stop reading at the bound (AddressSanitizer watches the end).
    std::vector<HL_WCHAR> unterminated(HL_ETH_MAX_HOST_CHARS + 1, HL_WCHAR('a'));
    // One character shorter than the unterminated text and properly ended, so it passes the length
    // and character checks. Its refusal comes from the resolver, which is why the expected code is
    // HL_ETH_UNKNOWN_HOST and not HL_ETH_BAD_RECORD.
    WString longest(HL_ETH_MAX_HOST_CHARS, HL_WCHAR('a'));

    struct Case {
        const char* what;
        std::uint32_t port;
        const HL_WCHAR* host;
        std::uint64_t timeout;
        HL_RESULT expected;
    };
    const std::vector<Case> cases = {
        {"null host", sim.Port(), nullptr, 0, HL_ETH_BAD_RECORD},
        {"empty host", sim.Port(), empty.c_str(), 0, HL_ETH_BAD_RECORD},
        {"unterminated host", sim.Port(), unterminated.data(), 0, HL_ETH_BAD_RECORD},
        {"port 0", 0, good.c_str(), 0, HL_ETH_BAD_RECORD},
        {"port above 65535", 65536, good.c_str(), 0, HL_ETH_BAD_RECORD},
        {"timeout above the limit", sim.Port(), good.c_str(), HL_ETH_MAX_TIMEOUT_MS + 1, HL_ETH_BAD_RECORD},
        {"no host name", sim.Port(), spaced.c_str(), 0, HL_ETH_UNKNOWN_HOST},
        {"non-ASCII host", sim.Port(), nonAscii.c_str(), 0, HL_ETH_UNKNOWN_HOST},
        {"longest host, not a name", sim.Port(), longest.c_str(), 0, HL_ETH_UNKNOWN_HOST},
    };
    // Both modules share ReadTarget, so one table of expected codes holds for both port types.
    for (std::uint32_t type : {HL_PORT_ETHERNET, HL_PORT_ETHERNET_DHCP}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", port type " + std::to_string(type));
            HL_OPEN_PARAM param = EthernetParam(type, c.port, c.host, c.timeout);
            // A nonzero start shows that a failed Open writes 0 to the handle and does not merely
            // leave it alone.
            HL_HANDLE handle = 7;
            EXPECT_EQ(hublane->Open(&param, &handle), c.expected);
            EXPECT_EQ(handle, 0u);
            // The probe checks the record with the same function as Open and so must give the same
            // code for each case.
            EXPECT_EQ(hublane->IsPortAlive(&param), c.expected);
        }
    }
}

TEST_F(EthernetModuleTest, RefusedConnectionsAndProbes)
{
    // A port that was just free: the kernel refuses at once.
    std::uint16_t closedPort = 0;
    {
        // The inner scope closes the listener before the port is dialled; its number has to be
        // read while the socket is still open.
        net::CSocket listener;
        ASSERT_EQ(net::Listen(net::LoopbackEndpoint(false, 0), 1, listener), net::NetStatus::Ok);
        closedPort = listener.LocalPort();
    }
    const WString host = Wide("127.0.0.1");
    HL_OPEN_PARAM refused = EthernetParam(HL_PORT_ETHERNET, closedPort, host.c_str(), 2000);
    HL_HANDLE handle = 0;
    EXPECT_EQ(hublane->Open(&refused, &handle), HL_ETH_REFUSED);
    EXPECT_EQ(hublane->IsPortAlive(&refused), HL_ETH_REFUSED);

    SimThread sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    // The DHCP module accepts an address literal as well as a name; the policy changes when the
    // host is resolved, not what may be written there.
    HL_OPEN_PARAM alive = EthernetParam(HL_PORT_ETHERNET_DHCP, sim.Port(), host.c_str(), 2000);
    EXPECT_EQ(hublane->IsPortAlive(&alive), HL_OK);
}

// ---- Sending ------------------------------------------------------------

TEST_F(EthernetModuleTest, SendOfNothingIsRefusedAndPropertiesAnswerClearly)
{
    SimThread sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    HL_HANDLE handle = Connect(sim.Port());
    // Nonzero at first, so the 0 expected below must have been written by the refused send.
    std::uint32_t sent = 0xFFFF;
    EXPECT_EQ(Send(handle, "", &sent), HL_ETH_EMPTY_SEND);
    EXPECT_EQ(sent, 0u);

    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_ETH_PROP_SEND_TIMEOUT, 250), HL_OK);
    EXPECT_EQ(Property(handle, HL_ETH_PROP_SEND_TIMEOUT), 250u);
    // 0x100000000 is 2^32, one more than a 32-bit value can hold. It must be refused, because
    // cutting it to 32 bits would leave a timeout of 0.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_ETH_PROP_SEND_TIMEOUT, 0x100000000u), HL_ETH_BAD_VALUE);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_ETH_PROP_BYTES_SENT, 0), HL_ETH_READ_ONLY);
    std::uint64_t value = 0;
    EXPECT_EQ(hublane->GetProperty(handle, 0, 0x7777, &value), HL_ERR_NOT_SUPPORTED);
    // DoGetCapability answers an unknown id with HL_MODULE_NOT_SUPPORTED; the application sees
    // Hublane's own code for it.
    EXPECT_EQ(hublane->GetCapability(handle, 0, 0x7777, &value), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hublane->ExtendFunction(handle, 0, 0, "x", 1, nullptr, 0, nullptr), HL_ERR_NOT_SUPPORTED);
}

TEST_F(EthernetModuleTest, OneMebibyteInFourKibibyteSendsEchoesByteForByte)
{
    SimThread sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    HL_HANDLE handle = Connect(sim.Port());
    // 1 << 20 is 1048576 bytes, sent below as 256 blocks of 4096.
    std::string payload(1u << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Within a block i * 131 varies the bytes, and i / 4096 shifts the whole block by its
        // index. Byte 0 of block 0 is 0 and byte 0 of block 1 is (4096 * 131 + 1) & 0xFF = 1. No
        // two of the 256 blocks are equal, so a lost, doubled or swapped block changes the
        // comparison.
        payload[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    }
    for (std::size_t offset = 0; offset < payload.size(); offset += 4096) {
        std::uint32_t sent = 0;
        ASSERT_EQ(Send(handle, payload.substr(offset, 4096), &sent), HL_OK) << "at " << offset;
        ASSERT_EQ(sent, 4096u);
    }
    ASSERT_TRUE(events.WaitBytes(payload.size()));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of a mebibyte on a
    // failure.
    EXPECT_TRUE(events.Bytes() == payload) << "the echo differs from what was sent";
    EXPECT_EQ(Property(handle, HL_ETH_PROP_BYTES_RECEIVED), payload.size());
}

// ---- Losing the connection --------------------------------------------

struct DropCase {
    // Selects between an abortive close, which the other end sees as a reset, and an orderly one;
    // reason is the word that must then follow HL_ETH_STATUS_LOST in the status event.
    bool reset;
    std::uint32_t reason;
};

const char* DropName(const DropCase& c) { return c.reset ? "Reset" : "OrderlyClose"; }
void PrintTo(const DropCase& c, std::ostream* os) { *os << DropName(c); }

class EthernetDrops : public EthernetModuleTest, public ::testing::WithParamInterface<DropCase> {};

// Walks through a whole loss: the device drops the connection on "BYE", the status event arrives,
// the lock is gone, and the next Lock dials again on the same handle. The callbacks registered by
// Connect stay in force for the second connection.
TEST_P(EthernetDrops, LostConnectionRaisesStatusClearsTheLockAndLockReconnects)
{
    // Only the reset case depends on the socket stack; the orderly close is tested everywhere.
    if (GetParam().reset && !AbortiveCloseResets()) {
        GTEST_SKIP() << "this socket stack turns an abortive close into an orderly one";
    }
    devsim::Options options;
    options.dropOn = "BYE";
    options.reset = GetParam().reset;
    SimThread sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    HL_HANDLE handle = Connect(sim.Port());
    ASSERT_EQ(Send(handle, "ping BYE"), HL_OK);
    // The event has to come before the checks below, since the loss is noticed on another thread
    // and the property and lock change with it.
    ASSERT_TRUE(events.WaitStatus());
    const auto status = events.StatusParams();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], (std::vector<std::uint32_t>{HL_ETH_STATUS_LOST, GetParam().reason}));
    EXPECT_EQ(Property(handle, HL_ETH_PROP_CONNECTED), 0u);
    EXPECT_EQ(Send(handle, "more"), HL_ERR_NOT_LOCKED) << "Hublane released the lock on the event";

    ASSERT_EQ(hublane->Lock(handle), HL_OK) << "Lock connects again";
    // One connect from Open and one from this Lock.
    EXPECT_EQ(Property(handle, HL_ETH_PROP_CONNECTS), 2u);
    ASSERT_EQ(Send(handle, "again"), HL_OK);
    // The recorder still holds "ping ", the 5 bytes echoed ahead of "BYE". With the 5 of "again"
    // the total to wait for is 10.
    ASSERT_TRUE(events.WaitBytes(std::string("ping again").size()));
    EXPECT_EQ(events.Bytes(), "ping again");
}

INSTANTIATE_TEST_SUITE_P(Drops, EthernetDrops,
                         ::testing::Values(DropCase{false, HL_ETH_LOST_CLOSED}, DropCase{true, HL_ETH_LOST_RESET}),
                         [](const auto& info) { return std::string(DropName(info.param)); });

TEST_F(EthernetModuleTest, PeerThatResetsInTheMiddleOfASendFailsThatSend)
{
    devsim::Options options;
    options.discard = true;
    options.dropAfter = 4096;
    options.reset = true;
    SimThread sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    HL_HANDLE handle = Connect(sim.Port());
    // Far more than the socket buffers hold, so the reset lands mid-send.
    const std::string big(64u << 20, 'z');
    std::uint32_t sent = 0;
    const HL_RESULT result = Send(handle, big, &sent);
    // Either code is right, as the test does not control at which point of the send the loss is
    // noticed.
    EXPECT_TRUE(result == HL_ETH_CONNECTION_LOST || result == HL_ETH_NOT_CONNECTED)
        << "result " << std::hex << result;
    // A failed send still reports how much it passed on, which must be less than the 67108864
    // bytes offered.
    EXPECT_LT(sent, big.size());
    ASSERT_TRUE(events.WaitStatus());
    EXPECT_EQ(events.StatusParams().size(), 1u) << "the loss is reported once";
}

// ---- Cancelling, closing ----------------------------------------------

TEST_F(EthernetModuleTest, CancelOperationEndsASendThatBlocks)
{
    Watchdog watchdog("cancel of a blocked send");
    // A peer that accepts and never reads: the send blocks once the
    // socket buffers are full.
    net::CSocket listener;
    net::CSocket peer;
    HL_HANDLE handle = 0;
    // A failed ASSERT in ConnectToPeer returns from that helper only, so the macro is needed to
    // end the test here as well.
    ASSERT_NO_FATAL_FAILURE(ConnectToPeer(listener, peer, handle));

    const std::string big(64u << 20, 'q');
    Event done;
    HL_RESULT result = 0;
    std::uint32_t sent = 0;
    // result and sent belong to this thread until the join; the test reads them only after it.
    std::thread sender([&] {
        result = Send(handle, big, &sent);
        done.Set();
    });
    // A cancel ends the send that runs; one that comes before the send has
    // started is reset by it, so cancel until it ends (bounded by the watchdog).
    while (!done.Wait(std::chrono::milliseconds(20))) {
        // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable,
        // which ends the whole process through std::terminate.
        EXPECT_EQ(hublane->CancelOperation(handle), HL_OK);
    }
    sender.join();
    EXPECT_EQ(result, HL_ETH_CANCELLED);
    EXPECT_LT(sent, big.size());
    // The counter includes the part of a cancelled send that went out, so it must equal the word
    // that Send returned.
    EXPECT_EQ(Property(handle, HL_ETH_PROP_BYTES_SENT), sent);
}

// A listener whose backlog is full holds new connects unanswered: the way
// to make a connect block on loopback. Returns false when this socket
// stack answers them anyway.
bool FillBacklog(net::CSocket& listener, std::vector<net::CSocket>& fillers)
{
    // At most 16 connects of up to 200 ms each, so a stack that never leaves one unanswered costs
    // a bounded wait.
    for (int i = 0; i < 16; ++i) {
        net::CSocket filler;
        const auto status = net::Connect(net::LoopbackEndpoint(false, listener.LocalPort()), 200, nullptr, filler);
        if (status == net::NetStatus::Timeout) {
            return true;
        }
        // Handed to the caller, who must keep the sockets open for as long as the backlog is to
        // stay full.
        fillers.push_back(std::move(filler));
    }
    return false;
}

TEST_F(EthernetModuleTest, ConnectTimesOutAndCancelEndsAReconnectThatBlocks)
{
    Watchdog watchdog("blocked connect");
    net::CSocket listener;
    // A backlog of 0 asks for the shortest queue, so that few connects are needed to fill it.
    ASSERT_EQ(net::Listen(net::LoopbackEndpoint(false, 0), 0, listener), net::NetStatus::Ok);
    // The first connection gets in and is accepted; then the backlog fills.
    const WString host = Wide("127.0.0.1");
    hosts.push_back(host);
    // The 30000 ms carry over to the reconnect. They are far longer than the 20 ms between
    // cancels, so the blocked Lock ends by the cancel and not by HL_ETH_TIMEOUT.
    HL_OPEN_PARAM param = EthernetParam(HL_PORT_ETHERNET, listener.LocalPort(), hosts.back().c_str(), 30000);
    HL_HANDLE handle = 0;
    ASSERT_EQ(hublane->Open(&param, &handle), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, &EventRecorder::Callback, &events), HL_OK);
    net::CSocket peer;
    // Accepting takes the connection out of the queue, and leaves the test holding the end it
    // closes later to cause the loss.
    ASSERT_EQ(listener.Accept(peer, 10000, nullptr), net::NetStatus::Ok);
    std::vector<net::CSocket> fillers;
    if (!FillBacklog(listener, fillers)) {
        GTEST_SKIP() << "this socket stack answers connects beyond the backlog";
    }

    // A separate record with a 300 ms limit, so the timeouts of Open and of the probe are seen
    // quickly.
    HL_OPEN_PARAM quick = EthernetParam(HL_PORT_ETHERNET, listener.LocalPort(), host.c_str(), 300);
    HL_HANDLE none = 0;
    EXPECT_EQ(hublane->Open(&quick, &none), HL_ETH_TIMEOUT);
    EXPECT_EQ(hublane->IsPortAlive(&quick), HL_ETH_TIMEOUT);

    // Lose the first connection; the reconnect of HL_Lock then blocks.
    peer.Close();
    // Lock dials only once the loss is known; called earlier it could still find the old
    // connection up and return without blocking.
    ASSERT_TRUE(events.WaitStatus());
    Event done;
    HL_RESULT result = 0;
    std::thread locker([&] {
        result = hublane->Lock(handle);
        done.Set();
    });
    while (!done.Wait(std::chrono::milliseconds(20))) {
        // Repeated, since a cancel may come before Lock has started its connect. A failed check
        // must not leave the test before the join.
        EXPECT_EQ(hublane->CancelOperation(handle), HL_OK);
    }
    locker.join();
    EXPECT_EQ(result, HL_ETH_CANCELLED);
}

// The callback runs on the connection's reader thread, and a thread cannot join itself. Such a
// reader goes to the module's late threads, which DoTerminate joins, so Close can return inside
// the callback.
TEST_F(EthernetModuleTest, CloseFromInsideADataCallbackDoesNotHang)
{
    Watchdog watchdog("close from a data callback");
    SimThread sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    HL_HANDLE handle = Connect(sim.Port());
    struct Closer {
        const HublaneApi* api = nullptr;
        HL_HANDLE handle = 0;
        HL_RESULT result = 1;
        Event done;
    } closer;
    closer.api = &hublane.Api();
    closer.handle = handle;
    // Captures nothing, which lets it convert to the plain function pointer of the API; its state
    // travels through userData.
    auto callback = [](std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                       void* userData) -> HL_RESULT {
        auto* self = static_cast<Closer*>(userData);
        // TCP may deliver the echo in several pieces, each with its own event, but the handle may
        // be closed only once.
        if (!self->done.IsSet()) {
            self->result = self->api->Close(self->handle);
            // Set after result is stored, so the test may read result as soon as its wait returns.
            self->done.Set();
        }
        return HL_OK;
    };
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, callback, &closer), HL_OK);
    ASSERT_EQ(Send(handle, "close me"), HL_OK);
    ASSERT_TRUE(closer.done.Wait());
    EXPECT_EQ(closer.result, HL_OK);
    EXPECT_EQ(hublane->Lock(handle), HL_ERR_INVALID_HANDLE);
}

TEST_F(EthernetModuleTest, PortCloseAndPortOpenConnectAgain)
{
    SimThread sim;
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    HL_HANDLE handle = Connect(sim.Port());
    // Unlike Close, this keeps the handle, which PortOpen below connects again with a new record.
    ASSERT_EQ(hublane->PortClose(handle), HL_OK);
    const WString host = Wide("localhost");
    HL_OPEN_PARAM param = EthernetParam(HL_PORT_ETHERNET, sim.Port(), host.c_str());
    ASSERT_EQ(hublane->PortOpen(handle, &param), HL_OK);
    ASSERT_EQ(hublane->Lock(handle), HL_OK);
    ASSERT_EQ(Send(handle, "reopened"), HL_OK);
    // No callback is registered after the reopening, so the 8 bytes of "reopened" also show that
    // the registration outlived PortClose.
    ASSERT_TRUE(events.WaitBytes(8));
    EXPECT_EQ(events.Bytes(), "reopened");
    EXPECT_TRUE(events.StatusParams().empty()) << "an orderly close is no lost connection";
    EXPECT_EQ(hublane->ResetDevice(handle), HL_OK) << "reset connects afresh";
    // Open, PortOpen and ResetDevice each connected once, and the count runs on across the
    // PortClose.
    EXPECT_EQ(Property(handle, HL_ETH_PROP_CONNECTS), 3u);
}

// ---- A device that speaks first ------------------------------------------

// The device greets every connection at once. With the hold flag nothing is
// read until the application has registered and written the receive
// property, so the whole greeting arrives; a reconnect receives at once.
class EthernetHold : public EthernetModuleTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    HL_HANDLE OpenHeld(std::uint16_t port)
    {
        hosts.push_back(Wide("localhost"));
        // The flag shares the record's first value with the port. ReadTarget masks it off before
        // the range check, so it does not push the port above 65535.
        HL_OPEN_PARAM param = EthernetParam(GetParam(), port | HL_ETH_OPEN_HOLD_RECEIVE, hosts.back().c_str());
        HL_HANDLE handle = 0;
        EXPECT_EQ(hublane->Open(&param, &handle), HL_OK);
        return handle;
    }
    void Register(HL_HANDLE handle)
    {
        for (std::uint32_t eventClass : {HL_EVENT_CLASS_DATA, HL_EVENT_CLASS_STATUS}) {
            ASSERT_EQ(hublane->RegisterCallback(eventClass, handle, &EventRecorder::Callback, &events), HL_OK);
        }
    }
};

const std::string kGreeting = "SCALE-7 READY 0000.00 kg\r\nST\r\n";

TEST_P(EthernetHold, HeldReceiveDeliversTheGreetingFromItsFirstByte)
{
    devsim::Options options;
    options.greeting = kGreeting;
    options.dropOn = "BYE";
    SimThread sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const HL_HANDLE handle = OpenHeld(sim.Port());
    // ReadTarget separates flag and port, and the dialer reports only the port.
    EXPECT_EQ(Property(handle, HL_ETH_PROP_REMOTE_PORT), sim.Port()) << "the flag is no part of the port";
    EXPECT_EQ(Property(handle, HL_ETH_PROP_RECEIVE), 0u);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_ETH_PROP_RECEIVE, 0), HL_OK) << "still held";
    // Registered while the receive is held; after the release the first bytes could arrive before
    // there is a callback to take them.
    Register(handle);
    ASSERT_EQ(hublane->Lock(handle), HL_OK);
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_ETH_PROP_RECEIVE, 1), HL_OK);
    ASSERT_TRUE(events.WaitBytes(kGreeting.size()));
    EXPECT_EQ(events.Bytes(), kGreeting);
    EXPECT_EQ(Property(handle, HL_ETH_PROP_RECEIVE), 1u);
    // The release is one way for a connection: 0 was accepted while held but is refused from here
    // on, and 2 is no valid state at any time.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_ETH_PROP_RECEIVE, 0), HL_ETH_BAD_VALUE);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_ETH_PROP_RECEIVE, 2), HL_ETH_BAD_VALUE);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_ETH_PROP_RECEIVE, 1), HL_OK) << "idempotent";

    // Lost and connected again: the released state stays.
    ASSERT_EQ(Send(handle, "BYE"), HL_OK);
    ASSERT_TRUE(events.WaitStatus());
    ASSERT_EQ(hublane->Lock(handle), HL_OK);
    // The greeting is 30 bytes long and the recorder keeps the first one, so the second is
    // complete at 60.
    ASSERT_TRUE(events.WaitBytes(2 * kGreeting.size()));
    EXPECT_EQ(events.Bytes(), kGreeting + kGreeting);
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

TEST_P(EthernetHold, HeldConnectionStaysHeldOverAResetAndClosesWithoutReceiving)
{
    devsim::Options options;
    options.greeting = kGreeting;
    SimThread sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const HL_HANDLE handle = OpenHeld(sim.Port());
    Register(handle);
    ASSERT_EQ(hublane->Lock(handle), HL_OK);
    // The reset replaces the connection while its greeting is still unread, and the new connection
    // must take over the held state.
    ASSERT_EQ(hublane->ResetDevice(handle), HL_OK);
    EXPECT_EQ(Property(handle, HL_ETH_PROP_CONNECTS), 2u);
    EXPECT_EQ(Property(handle, HL_ETH_PROP_RECEIVE), 0u);
    EXPECT_EQ(Property(handle, HL_ETH_PROP_BYTES_RECEIVED), 0u);
    EXPECT_EQ(events.DataEvents(), 0u);
    // A second connection closed while held: its reader ends without reading.
    const HL_HANDLE other = OpenHeld(sim.Port());
    // Nothing ever releases this connection, so Close itself has to end the reader's wait.
    EXPECT_EQ(hublane->Close(other), HL_OK);

    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_ETH_PROP_RECEIVE, 1), HL_OK);
    ASSERT_TRUE(events.WaitBytes(kGreeting.size()));
    // 30 bytes and not 60: the greeting of the first connection went with it, unread.
    EXPECT_EQ(events.Bytes(), kGreeting) << "the greeting of the connection that the reset made";
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

INSTANTIATE_TEST_SUITE_P(Modules, EthernetHold, ::testing::Values(HL_PORT_ETHERNET, HL_PORT_ETHERNET_DHCP),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and they must differ within the suite.
                             return std::string(info.param == HL_PORT_ETHERNET ? "HlEthernet" : "HlEthernetDhcp");
                         });

}  // namespace
}  // namespace hublane::test
