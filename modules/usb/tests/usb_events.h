// What an application's callbacks received from HlUsb: data (zero-length
// packets counted apart), lost-device status words and module-level notices.
#pragma once

#include <hublane/hl_usb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hublane::test {

// Records the events that a HlUsb callback delivers, so that a test can wait for them and then
// look at them. Callback runs on the thread that raises the event, files it by its code under the
// mutex and wakes the waiters; the Wait methods block until enough has arrived, and the getters
// return copies. Nothing is ever cleared, so counts and bytes run from construction: after "abc",
// a test waits for 6 bytes to see three more.
class UsbEvents {
private:
    template <class Pred>
    bool Wait(Pred pred)
    {
        // wait_for tests pred before it sleeps, so an event that came before the call counts too.
        // After 30 seconds it gives up with false, which fails the test instead of hanging it.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), pred);
    }
    template <class Fn>
    auto Locked(Fn fn)
    {
        // The plain auto return type makes fn's result a copy, taken while the lock is still held.
        std::lock_guard<std::mutex> lock(m_mutex);
        return fn();
    }

public:
    static HL_RESULT Callback(std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
                              std::uint32_t dataLength, const void* data, void* self)
    {
        auto* events = static_cast<UsbEvents*>(self);
        std::lock_guard<std::mutex> lock(events->m_mutex);
        const std::vector<std::uint32_t> words(params, params + paramCount);
        if (code == HL_USB_EVENT_DATA) {
            ++events->m_dataEvents;
            events->m_emptyPackets += dataLength == 0 ? 1 : 0;
            if (dataLength > 0) {
                events->m_bytes.append(static_cast<const char*>(data), dataLength);
            }
        } else if (code == HL_USB_EVENT_STATUS) {
            events->m_status.push_back(words);
        } else {
            events->m_module.emplace_back(code, words);
        }
        events->m_changed.notify_all();
        return HL_OK;
    }

    bool WaitBytes(std::size_t count)
    {
        return Wait([&] { return m_bytes.size() >= count; });
    }
    bool WaitEmptyPacket()
    {
        return Wait([&] { return m_emptyPackets > 0; });
    }
    bool WaitStatus()
    {
        return Wait([&] { return !m_status.empty(); });
    }
    bool WaitModuleEvents(std::size_t count)
    {
        return Wait([&] { return m_module.size() >= count; });
    }

    std::string Bytes()
    {
        return Locked([&] { return m_bytes; });
    }
    std::size_t DataEvents()
    {
        return Locked([&] { return m_dataEvents; });
    }
    std::vector<std::vector<std::uint32_t>> StatusParams()
    {
        return Locked([&] { return m_status; });
    }
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> ModuleEvents()
    {
        return Locked([&] { return m_module; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_bytes;
    std::size_t m_dataEvents = 0;
    std::size_t m_emptyPackets = 0;
    std::vector<std::vector<std::uint32_t>> m_status;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> m_module;
};

}  // namespace hublane::test
