// The serial layer on the device end of a pseudo-terminal line.
#include "platform/serial.h"
#include "serial_peer.h"
#include "support/staging.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace hublane::test {
namespace {

using serial::CSerialPort;
using serial::LineSettings;
using serial::SerialStatus;

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        peer = SerialPeer::Make(PeerKind::Pty, why);
        if (!peer) {
            GTEST_SKIP() << why;
        }
    }
    std::unique_ptr<SerialPeer> peer;
};

TEST(SerialPortPaths, MissingDeviceAndNonDeviceAreTold)
{
    StagingDir dir("serial");
    const auto file = dir.Path() / "plain-file";
    std::ofstream(file) << "not a device";
    CSerialPort port;
    EXPECT_EQ(port.Open(ToWString(dir.Path() / "no-such-device"), {}), SerialStatus::NotFound);
    EXPECT_EQ(port.Open(ToWString(file), {}), SerialStatus::NotADevice);
    EXPECT_EQ(port.Open(WString(), {}), SerialStatus::InvalidArgument);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(serial::ProbeDevice(ToWString(file)), SerialStatus::NotADevice);
}

TEST_F(SerialPortTest, WritesAndReadsRawBytes)
{
    CSerialPort port;
    ASSERT_EQ(port.Open(peer->Path(),
                        {19200, 7, serial::Parity::Even, serial::StopBits::Two, serial::FlowControl::None}),
              SerialStatus::Ok);
    // Bytes that a cooked line would translate or swallow: CR, LF, ^C, ^D, DEL.
    const std::vector<std::uint8_t> sent = {'\r', '\n', 0x03, 0x04, 0x7F, 0x00, 0xFF};
    std::size_t written = 0;
    ASSERT_EQ(port.Write(sent.data(), sent.size(), written), SerialStatus::Ok);
    EXPECT_EQ(written, sent.size());
    std::vector<std::uint8_t> atPeer;
    ASSERT_TRUE(peer->Read(sent.size(), atPeer));
    EXPECT_EQ(atPeer, sent);

    ASSERT_TRUE(peer->Write(sent));
    std::vector<std::uint8_t> received;
    while (received.size() < sent.size()) {
        std::uint8_t buffer[16];
        std::size_t got = 0;
        ASSERT_EQ(port.Read(buffer, sizeof buffer, got, 20000), SerialStatus::Ok);
        received.insert(received.end(), buffer, buffer + got);
    }
    EXPECT_EQ(received, sent);

    std::uint8_t buffer[4];
    std::size_t got = 1;
    EXPECT_EQ(port.Read(buffer, sizeof buffer, got, 0), SerialStatus::TimedOut);
    EXPECT_EQ(got, 0u);
}

TEST_F(SerialPortTest, InterruptEndsAWaitingReadAndWriteAndShutdownEveryLaterOne)
{
    Watchdog watchdog("interrupted serial read and write");
    CSerialPort port;
    ASSERT_EQ(port.Open(peer->Path(), {}), SerialStatus::Ok);

    // The peer never reads, so the write fills the line and waits. The
    // interrupt is repeated until the write is seen to end: whether the
    // first one came before the write started waiting is not known.
    std::vector<std::uint8_t> big(4 << 20, 0x55);
    std::size_t written = 0;
    SerialStatus writeStatus = SerialStatus::Ok;
    Event writeDone;
    std::thread writer([&] {
        writeStatus = port.Write(big.data(), big.size(), written);
        writeDone.Set();
    });
    while (!writeDone.Wait(std::chrono::milliseconds(20))) {
        port.InterruptWrite();
    }
    writer.join();
    EXPECT_EQ(writeStatus, SerialStatus::Interrupted);
    EXPECT_LT(written, big.size());

    std::uint8_t buffer[8];
    std::size_t got = 0;
    SerialStatus readStatus = SerialStatus::Ok;
    Event readDone;
    std::thread reader([&] {
        readStatus = port.Read(buffer, sizeof buffer, got, -1);
        readDone.Set();
    });
    while (!readDone.Wait(std::chrono::milliseconds(20))) {
        port.InterruptRead();
    }
    reader.join();
    EXPECT_EQ(readStatus, SerialStatus::Interrupted);

    // An interrupt that came while nothing waited does not end the next read.
    port.InterruptRead();
    ASSERT_TRUE(peer->Write({0x42}));
    ASSERT_EQ(port.Read(buffer, sizeof buffer, got, 20000), SerialStatus::Ok);
    EXPECT_EQ(buffer[0], 0x42);

    // A shutdown also ends the calls that start after it: a close cannot
    // miss a call that was about to begin.
    port.Shutdown();
    ASSERT_TRUE(peer->Write({0x43}));
    EXPECT_EQ(port.Read(buffer, sizeof buffer, got, -1), SerialStatus::Interrupted);
    EXPECT_EQ(port.Write(big.data(), 1, written), SerialStatus::Interrupted);
}

TEST_F(SerialPortTest, ExclusiveUseShutsOutOtherOpenersAndNeedsNoOtherUser)
{
    CSerialPort first;
    CSerialPort second;
    ASSERT_EQ(first.Open(peer->Path(), {}), SerialStatus::Ok);
    ASSERT_EQ(first.AcquireExclusive(), SerialStatus::Ok);
    EXPECT_EQ(second.Open(peer->Path(), {}), SerialStatus::Busy);
    EXPECT_EQ(serial::ProbeDevice(peer->Path()), SerialStatus::Busy);

    ASSERT_EQ(first.ReleaseExclusive(), SerialStatus::Ok);
    ASSERT_EQ(second.Open(peer->Path(), {}), SerialStatus::Ok);
    // While another user has the device open it cannot be taken, and the
    // refusal leaves the first user's shared use in place.
    EXPECT_EQ(first.AcquireExclusive(), SerialStatus::Busy);
    EXPECT_EQ(second.AcquireExclusive(), SerialStatus::Busy);
    second.Close();
    EXPECT_EQ(first.AcquireExclusive(), SerialStatus::Ok);
    first.Close();
    EXPECT_EQ(second.Open(peer->Path(), {}), SerialStatus::Ok) << "closing gives exclusive use back";
}

TEST_F(SerialPortTest, SettingsOutOfRangeAreRefusedBeforeTheDevice)
{
    CSerialPort port;
    EXPECT_EQ(port.Open(peer->Path(), {0, 8}), SerialStatus::InvalidArgument);
    EXPECT_EQ(port.Open(peer->Path(), {9600, 9}), SerialStatus::InvalidArgument);
    EXPECT_FALSE(port.IsOpen());
    ASSERT_EQ(port.Open(peer->Path(), {}), SerialStatus::Ok);
    EXPECT_EQ(port.Configure({9600, 4}), SerialStatus::InvalidArgument);
    EXPECT_EQ(port.Configure({57600, 6, serial::Parity::Mark, serial::StopBits::Two, serial::FlowControl::RtsCts}),
              SerialStatus::Ok);
}

}  // namespace
}  // namespace hublane::test
