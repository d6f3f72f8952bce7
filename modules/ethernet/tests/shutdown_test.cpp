// Shutting down with a call that never returns on its own: HL_Terminate
// against a send to a peer that never reads, and the end of the process.
//
// A process that ends while one of its threads is inside a call ends at
// once: the library waits for calls in flight only when it is unloaded
// from a running process (see tests/integration/unload_test.cpp), never
// at process exit, where the thread may never return (blocked sending to a
// peer that never reads) or may already be gone (Windows ends the other
// threads before it detaches the libraries).
#include "ethernet_fixture.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <thread>

namespace hublane::test {
namespace {

using namespace std::chrono_literals;

enum class Inside {
    BlockedSend,                 // sending to a peer that never reads
    LoopingCalls,                // calling HL_GetCapability over and over
    LoopingCallsAfterTerminate,  // the same once HL_Terminate has returned
};

const char* InsideName(Inside inside)
{
    switch (inside) {
    case Inside::BlockedSend: return "BlockedSend";
    case Inside::LoopingCalls: return "LoopingCalls";
    default: return "LoopingCallsAfterTerminate";
    }
}
void PrintTo(Inside inside, std::ostream* os) { *os << InsideName(inside); }

// In the child process: a thread inside the library, then exit. Nothing is
// cleaned up: the process ends with everything loaded and connected.
[[noreturn]] void ExitWithAThreadInside(Inside inside)
{
    auto* session = new net::CNetSession;
    auto* hublane = new StagedHublane("exit");
    hublane->Add(EthernetModuleFile("HlEthernet"), LibraryFileName("HlEthernet"));
    auto* listener = new net::CSocket;
    auto* peer = new net::CSocket;
    if (!session->Ok() || !hublane->Load() || (*hublane)->Initialize() != HL_OK ||
        net::Listen(net::LoopbackEndpoint(false, 0), 1, *listener) != net::NetStatus::Ok) {
        std::_Exit(10);
    }
    const HublaneApi& api = hublane->Api();
    static const HL_WCHAR kHost[] = HL_WTEXT("127.0.0.1");
    HL_OPEN_PARAM param = EthernetParam(HL_PORT_ETHERNET, listener->LocalPort(), kHost);
    HL_HANDLE handle = 0;
    if (api.Open(&param, &handle) != HL_OK || api.Lock(handle) != HL_OK ||
        listener->Accept(*peer, 10000, nullptr) != net::NetStatus::Ok) {
        std::_Exit(11);
    }
    auto* started = new Event;
    if (inside == Inside::LoopingCallsAfterTerminate && api.Terminate() != HL_OK) {
        std::_Exit(12);
    }
    std::thread([&api, handle, inside, started] {
        if (inside == Inside::BlockedSend) {
            const auto* big = new std::string(64u << 20, 'q');
            std::uint32_t word = 0;
            started->Set();
            api.Send(handle, 0, 0, big->data(), static_cast<std::uint32_t>(big->size()), &word);
            std::_Exit(13);  // the peer never reads: the send never ends
        }
        for (;;) {
            std::uint64_t value = 0;
            api.GetCapability(handle, 0, 0, &value);
            started->Set();
        }
    }).detach();
    if (!started->Wait()) {
        std::_Exit(14);
    }
    if (inside == Inside::BlockedSend) {
        // The first bytes at the peer: the send is inside the module, and
        // with the peer reading no more it never ends.
        char first[16];
        std::size_t received = 0;
        if (peer->Receive(first, sizeof first, received, 10000, nullptr) != net::NetStatus::Ok) {
            std::_Exit(15);
        }
    }
    // Where threads go on running at exit, a wait there fails the test
    // instead of hanging it.
    std::thread([] {
        std::this_thread::sleep_for(15s);
        std::_Exit(3);
    }).detach();
    std::exit(0);
}

class ProcessExit : public ::testing::TestWithParam<Inside> {};

TEST_P(ProcessExit, EndsAtOnceWhileAThreadIsInsideACall)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child stages its libraries here; removed by this process.
    StagingDir root("exit-root");
    const WString rootText = ToWString(root.Path());
    ASSERT_TRUE(WriteEnvironment(kStagingRootVariable, &rootText));
    const auto start = std::chrono::steady_clock::now();
    // (A library that waits at exit never ends here.)
    EXPECT_EXIT(ExitWithAThreadInside(GetParam()), ::testing::ExitedWithCode(0), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    WriteEnvironment(kStagingRootVariable, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Threads, ProcessExit,
                         ::testing::Values(Inside::BlockedSend, Inside::LoopingCalls,
                                           Inside::LoopingCallsAfterTerminate),
                         [](const ::testing::TestParamInfo<Inside>& info) {
                             return std::string(InsideName(info.param));
                         });

// With the default send timeout (none) a send to a peer that never reads
// blocks for as long as the peer keeps the connection: HL_Terminate ends it
// (it cancels the operations in flight while it waits for them) and then
// closes the connection.
TEST_F(EthernetModuleTest, TerminateEndsASendToAPeerThatNeverReads)
{
    Watchdog watchdog("terminate against a blocked send");
    net::CSocket listener;
    net::CSocket peer;
    HL_HANDLE handle = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectToPeer(listener, peer, handle));

    const std::string big(64u << 20, 'q');
    HL_RESULT result = 0;
    std::thread sender([&] { result = Send(handle, big); });
    // The first bytes at the peer: the send is inside the module.
    char first[16];
    std::size_t received = 0;
    ASSERT_EQ(peer.Receive(first, sizeof first, received, 10000, nullptr), net::NetStatus::Ok);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    sender.join();
    EXPECT_EQ(result, HL_ETH_CANCELLED);
    std::uint64_t value = 0;
    EXPECT_EQ(hublane->GetProperty(handle, 0, HL_ETH_PROP_BYTES_SENT, &value), HL_ERR_NOT_INITIALIZED);
}

}  // namespace
}  // namespace hublane::test
