// Test double of the parallel layer's seam over the driver requests: it
// answers each request from a script and writes down every call in order,
// so that a test reads the sequence an operation made.
#pragma once

#include "platform/parallel.h"

#include <cstdint>
#include <cstring>
#include <map>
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
    explicit FakeDeviceCalls(std::map<std::uint32_t, std::string> names) : m_names(std::move(names)) {}

    void Script(std::uint32_t request, Answer answer) { m_answers[request] = answer; }
    void ScriptRead(int error, std::vector<std::uint8_t> bytes = {})
    {
        m_readError = error;
        m_readBytes = std::move(bytes);
    }

    // Each call as "NAME" or "NAME xx" with the byte the caller passed in
    // (hex), "read", and "pause".
    const std::vector<std::string>& Calls() const { return m_calls; }

    int Control(std::intptr_t, std::uint32_t request, void* arg, std::size_t argSize) noexcept override
    {
        auto name = m_names.find(request);
        std::string call = name != m_names.end() ? name->second : "request " + std::to_string(request);
        if (arg != nullptr && argSize > 0) {
            std::uint32_t given = 0;
            std::memcpy(&given, arg, argSize < sizeof given ? argSize : sizeof given);
            char hex[16];
            std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned>(given & 0xFFFFu));
            call += hex;
        }
        m_calls.push_back(call);
        const Answer answer = m_answers.count(request) != 0 ? m_answers[request] : Answer{};
        if (answer.error == 0 && arg != nullptr && argSize > 0) {
            std::memcpy(arg, &answer.value, argSize < sizeof answer.value ? argSize : sizeof answer.value);
        }
        return answer.error;
    }
    int ReadNow(std::intptr_t, void* buffer, std::size_t capacity, std::size_t& received) noexcept override
    {
        m_calls.push_back("read");
        received = m_readBytes.size() < capacity ? m_readBytes.size() : capacity;
        if (received > 0) {
            std::memcpy(buffer, m_readBytes.data(), received);
        }
        return m_readError;
    }
    void Pause(std::uint32_t) noexcept override { m_calls.push_back("pause"); }

private:
    std::map<std::uint32_t, std::string> m_names;
    std::map<std::uint32_t, Answer> m_answers;
    int m_readError = 0;
    std::vector<std::uint8_t> m_readBytes;
    std::vector<std::string> m_calls;
};

}  // namespace hublane::test
