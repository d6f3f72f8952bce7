// The 1 MiB echo through Hublane and HlEthernet against socat as the echo
// server, a TCP peer that is no code of ours. with-socat.sh starts socat
// and names its port in HL_SOCAT_PORT; without it the test is skipped.
#include "ethernet_fixture.h"

#include <cstdlib>

namespace hublane::test {
namespace {

TEST_F(EthernetModuleTest, SocatEchoesOneMebibyteByteForByte)
{
    const char* port = std::getenv("HL_SOCAT_PORT");
    if (port == nullptr) {
        GTEST_SKIP() << "HL_SOCAT_PORT is not set (run through with-socat.sh)";
    }
    HL_HANDLE handle = Connect(static_cast<std::uint16_t>(std::atoi(port)));
    std::string payload(1u << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    }
    for (std::size_t offset = 0; offset < payload.size(); offset += 4096) {
        ASSERT_EQ(Send(handle, payload.substr(offset, 4096)), HL_OK) << "at " << offset;
    }
    ASSERT_TRUE(events.WaitBytes(payload.size()));
    EXPECT_TRUE(events.Bytes() == payload) << "the echo differs from what was sent";
}

}  // namespace
}  // namespace hublane::test
