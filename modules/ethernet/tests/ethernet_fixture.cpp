/*
 * Opens connections through Hublane's API and collects what the modules call back. Connect
 * registers one recorder for data and status events; Callback stores each event under the mutex
 * and wakes the waits, after which a test reads copies through the getters. The recorder
 * accumulates over the whole test, across reconnects and handles.
 */
#include "ethernet_fixture.h"

namespace hublane::test {

std::filesystem::path EthernetModuleFile(const std::string& baseName)
{
    return std::filesystem::path(HUBLANE_MODULES_DIR) / LibraryFileName(baseName);
}

// Static, because the API takes a plain function pointer; userData must be a recorder that
// outlives the registration.
HL_RESULT EventRecorder::Callback(std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
                                  std::uint32_t dataLength, const void* data, void* userData)
{
    auto* self = static_cast<EventRecorder*>(userData);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_codes.push_back(code);
    // Any other code is filed as status, by its parameters only; the code itself stays in m_codes.
    if (code == HL_ETH_EVENT_DATA) {
        self->m_bytes.append(static_cast<const char*>(data), dataLength);
        ++self->m_dataEvents;
    } else {
        self->m_status.emplace_back(params, params + paramCount);
    }
    self->m_changed.notify_all();
    return HL_OK;
}

bool EventRecorder::WaitBytes(std::size_t count, std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before sleeping, so bytes that came earlier count. The count is a
    // total: after 5 bytes, waiting for 5 more means passing 10.
    return m_changed.wait_for(lock, limit, [&] { return m_bytes.size() >= count; });
}

bool EventRecorder::WaitStatus(std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return !m_status.empty(); });
}

std::string EventRecorder::Bytes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

std::vector<std::vector<std::uint32_t>> EventRecorder::StatusParams()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

std::size_t EventRecorder::DataEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dataEvents;
}

std::vector<std::uint32_t> EventRecorder::Codes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_codes;
}

EthernetModuleTest::EthernetModuleTest()
    : ShippedModuleFixture("ethernet", {{EthernetModuleFile("HlEthernet"), "HlEthernet"},
                                        {EthernetModuleFile("HlEthernetDhcp"), "HlEthernetDhcp"}})
{
}

void EthernetModuleTest::SetUp()
{
    ASSERT_TRUE(session.Ok());
    ShippedModuleFixture::SetUp();
}

HL_HANDLE EthernetModuleTest::Connect(std::uint16_t port, std::uint32_t portType, const std::string& host)
{
    hosts.push_back(Wide(host));
    HL_OPEN_PARAM param = EthernetParam(portType, port, hosts.back().c_str());
    HL_HANDLE handle = 0;
    // EXPECT, since GoogleTest's ASSERT macros need a function returning void.
    EXPECT_EQ(hublane->Open(&param, &handle), HL_OK);
    EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &EventRecorder::Callback, &events), HL_OK);
    EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, &EventRecorder::Callback, &events), HL_OK);
    EXPECT_EQ(hublane->Lock(handle), HL_OK);
    return handle;
}

void EthernetModuleTest::ConnectToPeer(net::CSocket& listener, net::CSocket& peer, HL_HANDLE& handle)
{
    // Port 0 lets the kernel choose. Listening first lets the connect finish from the backlog
    // before Accept runs, so one thread is enough.
    ASSERT_EQ(net::Listen(net::LoopbackEndpoint(false, 0), 1, listener), net::NetStatus::Ok);
    handle = Connect(listener.LocalPort());
    ASSERT_EQ(listener.Accept(peer, 10000, nullptr), net::NetStatus::Ok);
}

HL_RESULT EthernetModuleTest::Send(HL_HANDLE handle, const std::string& text, std::uint32_t* sent)
{
    // Preset to an unlikely count, so a send that never writes the word is noticed.
    std::uint32_t word = 0xFFFFFFFFu;
    const HL_RESULT result =
        hublane->Send(handle, 0, 0, text.data(), static_cast<std::uint32_t>(text.size()), &word);
    if (sent != nullptr) {
        *sent = word;
    }
    return result;
}

std::uint64_t EthernetModuleTest::Property(HL_HANDLE handle, std::uint32_t id)
{
    std::uint64_t value = 0xFFFFFFFFFFFFFFFFu;
    EXPECT_EQ(hublane->GetProperty(handle, 0, id, &value), HL_OK) << "property " << id;
    return value;
}

}  // namespace hublane::test
