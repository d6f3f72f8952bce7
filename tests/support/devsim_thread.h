// Support for the tests and benchmarks that run the device simulator
// (hl-devsim's library, hl_devsim_core) in their own process: the simulator
// served on a thread, and what this socket stack makes of an abortive close.
// Free of GoogleTest, so that a benchmark can use it.
#pragma once

#include "devsim.h"
#include "platform/socket.h"

#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace hublane::test {

// Whether an abortive close reaches the peer as a reset on this socket
// stack, every time. (Under Wine it mostly arrives as an orderly close, and
// now and then, by timing, as a reset: one probe is not enough to go by.)
// Probed on loopback.
inline bool AbortiveCloseResets()
{
    for (int probe = 0; probe < 5; ++probe) {
        net::CSocket listener;
        net::CSocket client;
        net::CSocket server;
        if (net::Listen(net::LoopbackEndpoint(false, 0), 1, listener) != net::NetStatus::Ok ||
            net::Connect(net::LoopbackEndpoint(false, listener.LocalPort()), 5000, nullptr, client) !=
                net::NetStatus::Ok ||
            listener.Accept(server, 5000, nullptr) != net::NetStatus::Ok) {
            return false;
        }
        server.SetAbortiveClose();
        server.Close();
        char byte = 0;
        std::size_t got = 0;
        if (client.Receive(&byte, 1, got, 5000, nullptr) != net::NetStatus::Reset) {
            return false;
        }
    }
    return true;
}

// The device simulator, listening from construction, served on a thread.
// Ok() is false, and Error() says why, when it could not listen.
class SimThread {
public:
    explicit SimThread(devsim::Options options = {}) : m_sim(std::move(options))
    {
        m_ok = m_sim.Listen(m_error);
        if (m_ok) {
            m_thread = std::thread([this] { m_sim.Run(); });
        }
    }
    ~SimThread()
    {
        m_sim.Stop();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    SimThread(const SimThread&) = delete;
    SimThread& operator=(const SimThread&) = delete;

    std::uint16_t Port() const { return m_sim.Port(); }
    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }

private:
    devsim::CDeviceSim m_sim;
    bool m_ok = false;
    std::string m_error;
    std::thread m_thread;
};

}  // namespace hublane::test
