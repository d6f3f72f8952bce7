// Test double of the parallel layer's seam over the driver requests: it
// says which driver serves the device, answers each request from a script
// and writes down every call in order, so that a test reads the sequence
// an operation made. Safe from several threads (a test and a poller).
#pragma once

#include "platform/parallel.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hublane::test {

class FakeDeviceCalls final : public parallel::IDeviceCalls {
public:
    // The script's answer to one request: the error number (0: success)
    // and the value the driver writes into the argument (for reads).
    struct Answer {
        int error = 0;
        std::uint32_t value = 0;
    };

    // names: the requests a test knows, by code, for the record.
    explicit FakeDeviceCalls(std::map<std::uint32_t, std::string> names, parallel::DeviceIdentity identity = {})
        : m_names(std::move(names)), m_identity(identity)
    {
    }

    void Script(std::uint32_t request, Answer answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[request] = answer;
    }
    // The answer of the next reads; bytes are handed out once.
    void ScriptRead(int error, std::vector<std::uint8_t> bytes = {})
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readError = error;
        m_readBytes = std::move(bytes);
    }

    // Each call as "NAME" or "NAME xx" with the value the caller passed in
    // (hex), "read", and "pause".
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Waits (bounded) until count calls have been made since the start.
    bool WaitCalls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_calls.size() >= count; });
    }

    parallel::DeviceIdentity Identify(std::intptr_t) noexcept override { return m_identity; }

    int Control(std::intptr_t, std::uint32_t request, void* arg, std::size_t argSize) noexcept override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto name = m_names.find(request);
        std::string call = name != m_names.end() ? name->second : "request " + std::to_string(request);
        if (arg != nullptr && argSize > 0) {
            std::uint32_t given = 0;
            std::memcpy(&given, arg, argSize < sizeof given ? argSize : sizeof given);
            char hex[16];
            std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned>(given & 0xFFFFu));
            call += hex;
        }
        Record(std::move(call));
        const Answer answer = m_answers.count(request) != 0 ? m_answers[request] : Answer{};
        if (answer.error == 0 && arg != nullptr && argSize > 0) {
            std::memcpy(arg, &answer.value, argSize < sizeof answer.value ? argSize : sizeof answer.value);
        }
        return answer.error;
    }
    int ReadNow(std::intptr_t, void* buffer, std::size_t capacity, std::size_t& received) noexcept override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Record("read");
        received = m_readBytes.size() < capacity ? m_readBytes.size() : capacity;
        if (received > 0) {
            std::memcpy(buffer, m_readBytes.data(), received);
            m_readBytes.erase(m_readBytes.begin(), m_readBytes.begin() + static_cast<std::ptrdiff_t>(received));
        }
        return m_readError;
    }
    void Pause(std::uint32_t) noexcept override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Record("pause");
    }

private:
    void Record(std::string call)
    {
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
    }

    // m_mutex guards every field below m_identity; a leaf lock.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::map<std::uint32_t, std::string> m_names;
    const parallel::DeviceIdentity m_identity;
    std::map<std::uint32_t, Answer> m_answers;
    int m_readError = 0;
    std::vector<std::uint8_t> m_readBytes;
    std::vector<std::string> m_calls;
};

}  // namespace hublane::test
