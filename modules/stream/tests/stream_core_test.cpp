// The shared stream connection through its transport seam: a dialer that
// hands out one end of a socket pair per connect, the test holding the
// other end as the device. Everything the socket modules share is here:
// data both ways, bulk transfers, the peer closing and resetting, send
// timeout and cancel, reconnects and the receive hold.
#include "stream_control.h"

#include "support/sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace hublane::test {
namespace {

constexpr stream::StreamCodes kCodes{0x10000001u, 0x40000003u, 0x8F000001u, 0x8F000002u, 0x8F000003u,
                                     0x8F000004u, 0x8F000005u, 0x8F000006u, 0x8F000007u};

// The device ends of the connections that the dialer made, in order.
class PeerQueue {
public:
    void Push(net::CSocket peer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_peers.push_back(std::move(peer));
        m_changed.notify_all();
    }
    // The next device end; an unopened socket on the watchdog.
    net::CSocket Next()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return !m_peers.empty(); })) {
            return net::CSocket();
        }
        net::CSocket peer = std::move(m_peers.front());
        m_peers.pop_front();
        return peer;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<net::CSocket> m_peers;
};

class CPairDialer final : public stream::IDialer {
public:
    explicit CPairDialer(PeerQueue& peers) : m_peers(peers) {}
    HL_RESULT Dial(bool /*reconnect*/, const net::CInterrupt* /*cancel*/, net::CSocket& out) override
    {
        net::CSocket device;
        if (net::SocketPair(out, device) != net::NetStatus::Ok) {
            return HL_ERR_FAILED;
        }
        m_peers.Push(std::move(device));
        return HL_OK;
    }
    std::uint64_t RemotePort() const override { return 7; }

private:
    PeerQueue& m_peers;
};

// A stream control on the pair dialer; bit 31 of moduleValue0 holds the
// receive, as in the shipped modules.
class CPairControl final : public stream::CStreamControl {
public:
    CPairControl(IPortEvent* sink, sdk::CLateThreads& lateThreads, PeerQueue& peers)
        : CStreamControl(sink, kCodes, lateThreads), m_peers(peers)
    {
    }

protected:
    HL_RESULT ReadRecord(const HL_OPEN_PARAM* param, stream::OpenRequest& request) override
    {
        request.holdReceive = (param->moduleValue0 & stream::kOpenHoldReceive) != 0;
        request.dialer = std::make_shared<CPairDialer>(m_peers);
        return HL_OK;
    }

private:
    PeerQueue& m_peers;
};

// What the control raised.
class Recorder final : public IPortEvent {
public:
    HL_RESULT OnEvent(std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
                      std::uint32_t dataLength, const void* data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (code == kCodes.dataEvent) {
            m_bytes.append(static_cast<const char*>(data), dataLength);
        } else {
            m_status.emplace_back(params, params + paramCount);
        }
        m_changed.notify_all();
        return HL_OK;
    }
    bool WaitBytes(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_bytes.size() >= count; });
    }
    // The parameter words of the first status event; empty on the watchdog.
    std::vector<std::uint32_t> WaitStatus()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return !m_status.empty(); });
        return m_status.empty() ? std::vector<std::uint32_t>() : m_status.front();
    }
    std::string Bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    std::size_t StatusCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_status.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_bytes;
    std::vector<std::vector<std::uint32_t>> m_status;
};

std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    return bytes;
}

// Reads exactly count bytes from the device end; what arrived on a failure.
std::string ReadExactly(net::CSocket& peer, std::size_t count)
{
    std::string bytes;
    std::vector<char> buffer(65536);
    while (bytes.size() < count) {
        std::size_t got = 0;
        if (peer.Receive(buffer.data(), std::min(buffer.size(), count - bytes.size()), got, 20000, nullptr) !=
            net::NetStatus::Ok) {
            break;
        }
        bytes.append(buffer.data(), got);
    }
    return bytes;
}

bool WriteAll(net::CSocket& peer, const std::string& bytes)
{
    std::size_t sent = 0;
    return peer.SendAll(bytes.data(), bytes.size(), sent, 20000, nullptr) == net::NetStatus::Ok;
}

// Whether a reset of one end (unread data, abortive close) reaches a
// receive already waiting at the other end as a reset, as the reader's
// would, every time. Wine's loopback delivers it as an orderly end or as a
// reset, by timing, so one probe does not say what the reader will see.
bool PairResets()
{
    for (int probe = 0; probe < 5; ++probe) {
        net::CSocket a;
        net::CSocket b;
        if (net::SocketPair(a, b) != net::NetStatus::Ok || !WriteAll(a, "x")) {
            return false;
        }
        auto waiting = std::async(std::launch::async, [&] {
            char byte = 0;
            std::size_t got = 0;
            return a.Receive(&byte, 1, got, 5000, nullptr);
        });
        b.SetAbortiveClose();
        b.Close();
        if (waiting.get() != net::NetStatus::Reset) {
            return false;
        }
    }
    return true;
}

class StreamCore : public ::testing::Test {
protected:
    void TearDown() override
    {
        control.reset();
        lateThreads.JoinAll();
    }

    // Opens (optionally held) and locks; the device end in peer.
    void Open(bool hold = false)
    {
        HL_OPEN_PARAM param{hold ? stream::kOpenHoldReceive : 0u, 4, 0, 0};
        ASSERT_EQ(control->Open(&param, 1), HL_OK);
        ASSERT_EQ(control->Lock(), HL_OK);
        peer = peers.Next();
        ASSERT_TRUE(peer.IsOpen());
    }
    HL_RESULT Send(const std::string& bytes, std::uint32_t* word = nullptr)
    {
        std::uint32_t ignored = 0;
        return control->Send(0, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                             word != nullptr ? word : &ignored);
    }
    std::uint64_t Property(std::uint32_t id)
    {
        std::uint64_t value = 0;
        EXPECT_EQ(control->GetProperty(0, id, &value), HL_OK) << "property " << id;
        return value;
    }

    net::CNetSession session;
    sdk::CLateThreads lateThreads;
    PeerQueue peers;
    Recorder events;
    std::unique_ptr<CPairControl> control = std::make_unique<CPairControl>(&events, lateThreads, peers);
    net::CSocket peer;
};

TEST_F(StreamCore, CarriesDataBothWays)
{
    Open();
    ASSERT_TRUE(WriteAll(peer, "from the device"));
    ASSERT_TRUE(events.WaitBytes(15));
    EXPECT_EQ(events.Bytes(), "from the device");

    std::uint32_t word = 0;
    EXPECT_EQ(Send("to the device", &word), HL_OK);
    EXPECT_EQ(word, 13u);
    EXPECT_EQ(ReadExactly(peer, 13), "to the device");
    EXPECT_EQ(Property(stream::kPropConnected), 1u);
    EXPECT_EQ(Property(stream::kPropBytesSent), 13u);
    EXPECT_EQ(Property(stream::kPropBytesReceived), 15u);
    EXPECT_EQ(Property(stream::kPropRemotePort), 7u);
    EXPECT_EQ(Property(stream::kPropReceive), 1u);
    EXPECT_EQ(Send(""), kCodes.emptySend);
    EXPECT_EQ(control->SetProperty(0, stream::kPropConnected, 1), kCodes.readOnly);
}

TEST_F(StreamCore, OneMebibyteArrivesIntactEachWay)
{
    Open();
    const std::string bulk = Pattern(1 << 20);
    // The device reads while the control sends, and sends its own.
    auto device = std::async(std::launch::async, [&] {
        std::string got = ReadExactly(peer, bulk.size());
        WriteAll(peer, bulk);
        return got;
    });
    std::uint32_t word = 0;
    EXPECT_EQ(Send(bulk, &word), HL_OK);
    EXPECT_EQ(word, bulk.size());
    EXPECT_TRUE(device.get() == bulk);
    ASSERT_TRUE(events.WaitBytes(bulk.size()));
    EXPECT_TRUE(events.Bytes() == bulk);
}

TEST_F(StreamCore, PeerCloseIsReportedOnceAndLockReconnects)
{
    Open();
    peer.Close();
    EXPECT_EQ(events.WaitStatus(), (std::vector<std::uint32_t>{stream::kStatusLost, stream::kLostClosed}));
    EXPECT_EQ(Property(stream::kPropConnected), 0u);
    EXPECT_EQ(Send("late"), kCodes.notConnected);

    ASSERT_EQ(control->Lock(), HL_OK);
    net::CSocket second = peers.Next();
    ASSERT_TRUE(second.IsOpen());
    EXPECT_EQ(Send("again"), HL_OK);
    EXPECT_EQ(ReadExactly(second, 5), "again");
    EXPECT_EQ(Property(stream::kPropConnects), 2u);
    EXPECT_EQ(events.StatusCount(), 1u);
}

TEST_F(StreamCore, PeerResetIsReportedAsLost)
{
    const bool resets = PairResets();
    Open();
    ASSERT_EQ(Send("unread"), HL_OK);  // unread at the device: its close resets
    peer.SetAbortiveClose();
    peer.Close();
    const std::vector<std::uint32_t> reset{stream::kStatusLost, stream::kLostReset};
    const std::vector<std::uint32_t> status = events.WaitStatus();
    if (resets) {
        EXPECT_EQ(status, reset);
    } else {
        // The reader tells what its receive saw, which may be either.
        const std::vector<std::uint32_t> closed{stream::kStatusLost, stream::kLostClosed};
        EXPECT_TRUE(status == reset || status == closed) << ::testing::PrintToString(status);
    }
    EXPECT_EQ(Send("late"), kCodes.notConnected);
}

TEST_F(StreamCore, SendTimeoutEndsASendTheDeviceDoesNotRead)
{
    Open();
    ASSERT_EQ(control->SetProperty(0, stream::kPropSendTimeout, 200), HL_OK);
    EXPECT_EQ(Property(stream::kPropSendTimeout), 200u);
    EXPECT_EQ(control->SetProperty(0, stream::kPropSendTimeout, 0x80000000ull), kCodes.badValue);
    const std::string bulk = Pattern(64 << 20);
    std::uint32_t word = 0;
    EXPECT_EQ(Send(bulk, &word), kCodes.timeout);
    EXPECT_GT(word, 0u);
    EXPECT_LT(word, bulk.size());
    // The link stays up: what was written arrives in order.
    EXPECT_EQ(ReadExactly(peer, 1024), bulk.substr(0, 1024));
}

TEST_F(StreamCore, CancelEndsASendThatWaits)
{
    Open();
    // A cancel with nothing waiting leaves the next Send alone.
    EXPECT_EQ(control->CancelOperation(), HL_OK);
    EXPECT_EQ(Send("first"), HL_OK);
    EXPECT_EQ(ReadExactly(peer, 5), "first");

    const std::string bulk = Pattern(64 << 20);
    std::uint32_t word = 0;
    auto sending = std::async(std::launch::async, [&] { return Send(bulk, &word); });
    // A byte at the device shows the Send is under way (past its own reset
    // of the cancel); it then waits, as the device reads no more.
    EXPECT_EQ(ReadExactly(peer, 1).size(), 1u);
    EXPECT_EQ(control->CancelOperation(), HL_OK);
    EXPECT_EQ(sending.get(), kCodes.cancelled);
    EXPECT_GT(word, 0u);
    EXPECT_LT(word, bulk.size());
}

TEST_F(StreamCore, ResetDeviceConnectsAfreshWithoutALostEvent)
{
    Open();
    ASSERT_EQ(control->ResetDevice(), HL_OK);
    net::CSocket second = peers.Next();
    ASSERT_TRUE(second.IsOpen());
    char byte = 0;
    std::size_t got = 0;
    EXPECT_EQ(peer.Receive(&byte, 1, got, 20000, nullptr), net::NetStatus::Closed);
    ASSERT_TRUE(WriteAll(second, "fresh"));
    ASSERT_TRUE(events.WaitBytes(5));
    EXPECT_EQ(events.Bytes(), "fresh");
    EXPECT_EQ(Property(stream::kPropConnects), 2u);
    EXPECT_EQ(events.StatusCount(), 0u);
}

TEST_F(StreamCore, HeldReceiveKeepsEarlyBytesUntilReleased)
{
    Open(true);
    ASSERT_TRUE(WriteAll(peer, "banner"));
    EXPECT_EQ(Property(stream::kPropReceive), 0u);
    EXPECT_EQ(control->SetProperty(0, stream::kPropReceive, 0), HL_OK);  // still held
    EXPECT_EQ(control->SetProperty(0, stream::kPropReceive, 2), kCodes.badValue);
    EXPECT_EQ(events.Bytes(), "");

    ASSERT_EQ(control->SetProperty(0, stream::kPropReceive, 1), HL_OK);
    ASSERT_TRUE(events.WaitBytes(6));
    EXPECT_EQ(events.Bytes(), "banner");
    EXPECT_EQ(Property(stream::kPropReceive), 1u);
    EXPECT_EQ(control->SetProperty(0, stream::kPropReceive, 0), kCodes.badValue);

    // A reconnect reads at once: the release outlives the link.
    ASSERT_EQ(control->ResetDevice(), HL_OK);
    net::CSocket second = peers.Next();
    ASSERT_TRUE(WriteAll(second, "+more"));
    ASSERT_TRUE(events.WaitBytes(11));
    EXPECT_EQ(events.Bytes(), "banner+more");
}

TEST_F(StreamCore, CloseEndsAHeldReaderAndAWaitingSend)
{
    Open(true);
    const std::string bulk = Pattern(64 << 20);
    std::uint32_t word = 0;
    auto sending = std::async(std::launch::async, [&] { return Send(bulk, &word); });
    EXPECT_EQ(ReadExactly(peer, 1).size(), 1u);
    EXPECT_EQ(control->Close(), HL_OK);  // joins the held reader
    EXPECT_EQ(sending.get(), kCodes.cancelled);
    EXPECT_EQ(events.StatusCount(), 0u);
    EXPECT_EQ(control->Lock(), kCodes.notConnected);
}

}  // namespace
}  // namespace hublane::test
