// Test support for the Ethernet modules: Hublane staged with the real
// HlEthernet and HlEthernetDhcp (and the capture trace-log library), a
// device simulator on a thread of the test, and a recorder for the events
// that reach the application's callbacks.
#pragma once

#include <hublane/hl_ethernet.h>
#include "support/devsim_thread.h"
#include "support/shipped_module_fixture.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hublane::test {

// The built module files, staged under the names Hublane looks for.
std::filesystem::path EthernetModuleFile(const std::string& baseName);

// Everything the callbacks of one connection received.
class EventRecorder {
public:
    static HL_RESULT Callback(std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
                              std::uint32_t dataLength, const void* data, void* userData);

    // Waits until at least count data bytes arrived; false on the watchdog.
    bool WaitBytes(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits for a status event; false on the watchdog.
    bool WaitStatus(std::chrono::seconds limit = std::chrono::seconds(30));
    std::string Bytes();
    std::vector<std::vector<std::uint32_t>> StatusParams();
    std::size_t DataEvents();
    std::vector<std::uint32_t> Codes();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_bytes;
    std::size_t m_dataEvents = 0;
    std::vector<std::uint32_t> m_codes;
    std::vector<std::vector<std::uint32_t>> m_status;
};

// The open record for a host text that the test keeps alive.
inline HL_OPEN_PARAM EthernetParam(std::uint32_t portType, std::uint32_t port, const HL_WCHAR* host,
                                   std::uint64_t timeoutMs = 0)
{
    return HL_OPEN_PARAM{port, portType, reinterpret_cast<std::uintptr_t>(host), timeoutMs};
}

class EthernetModuleTest : public ShippedModuleFixture {
protected:
    EthernetModuleTest();
    void SetUp() override;

    // Opens a connection to 127.0.0.1 (or the given host), registers the
    // recorder for data and status events and locks it; expects success.
    HL_HANDLE Connect(std::uint16_t port, std::uint32_t portType = HL_PORT_ETHERNET,
                      const std::string& host = "127.0.0.1");
    // Listens on loopback, connects there as Connect does and accepts: peer
    // is the device's end, which reads only when the test makes it.
    // Fatal failure when any step fails.
    void ConnectToPeer(net::CSocket& listener, net::CSocket& peer, HL_HANDLE& handle);
    // Sends all of text in one HL_Send; returns the result, word in sent.
    HL_RESULT Send(HL_HANDLE handle, const std::string& text, std::uint32_t* sent = nullptr);
    std::uint64_t Property(HL_HANDLE handle, std::uint32_t id);

    EventRecorder events;
    std::list<WString> hosts;  // the texts the records point to; a list keeps them in place
    net::CNetSession session;
};

}  // namespace hublane::test
