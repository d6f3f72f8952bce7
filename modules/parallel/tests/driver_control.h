// Test fixture: one HlParallel control whose driver requests go to the
// seam's double, with its events recorded, for the tests of the control
// over each platform's drivers.
#pragma once

#include "fake_device_calls.h"
#include "parallel_control.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace hublane::test {

// The events the control raised, as its sink saw them.
class RecordingSink final : public IPortEvent {
public:
    struct Seen {
        std::uint32_t code;
        std::vector<std::uint32_t> words;
        std::vector<std::uint8_t> data;
    };
    HL_RESULT OnEvent(std::uint32_t code, std::uint32_t count, const std::uint32_t* words, std::uint32_t length,
                      const void* data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        m_seen.push_back({code, std::vector<std::uint32_t>(words, words + count),
                          std::vector<std::uint8_t>(bytes, bytes + length)});
        m_changed.notify_all();
        return HL_OK;
    }
    // Waits (bounded) until count events with the code have come; all of them.
    std::vector<Seen> Wait(std::uint32_t code, std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return Of(code).size() >= count; });
        return Of(code);
    }

private:
    std::vector<Seen> Of(std::uint32_t code) const
    {
        std::vector<Seen> found;
        for (const auto& seen : m_seen) {
            if (seen.code == code) {
                found.push_back(seen);
            }
        }
        return found;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
};

// Whether the calls hold the expected ones in this order (others between).
inline bool InOrder(const std::vector<std::string>& calls, const std::vector<std::string>& expected)
{
    std::size_t next = 0;
    for (const auto& call : calls) {
        if (next < expected.size() && call == expected[next]) {
            ++next;
        }
    }
    return next == expected.size();
}

inline std::size_t CountOf(const std::vector<std::string>& calls, const std::string& call)
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

class DriverControl : public ::testing::Test {
protected:
    // A control whose port, the device at devicePath, is driven as the
    // kind says, with the requests named as names says.
    void Start(parallel::PortKind kind, std::map<std::uint32_t, std::string> names, const WString& devicePath)
    {
        calls = std::make_unique<FakeDeviceCalls>(std::move(names), parallel::DeviceIdentity{kind, false});
        module.UseDeviceCalls(calls.get());
        control = std::make_unique<hlparallel::CParallelControl>(module, &sink);
        path = devicePath;
    }
    void TearDown() override
    {
        if (control) {
            control->Events().Shutdown();
            EXPECT_EQ(control->DoShutdown(), HL_OK);
            control.reset();
        }
        module.DoTerminate();
    }
    // Opens held with a 1 ms poll, then lets the poller go.
    void Open()
    {
        HL_OPEN_PARAM param{HL_PAR_OPEN_HOLD_RECEIVE, HL_PORT_PARALLEL,
                            reinterpret_cast<std::uintptr_t>(path.c_str()), HL_PAR_TIMINGS(0, 1)};
        ASSERT_EQ(control->Open(&param, 1), HL_OK);
        ASSERT_EQ(control->SetProperty(0, HL_PAR_PROP_RECEIVE, 1), HL_OK);
    }
    std::uint64_t Get(std::uint32_t id, HL_RESULT expected = HL_OK)
    {
        std::uint64_t value = 0;
        EXPECT_EQ(control->GetProperty(0, id, &value), expected) << "property " << id;
        return value;
    }
    std::uint64_t Capability(std::uint32_t id)
    {
        std::uint64_t value = 0;
        EXPECT_EQ(control->GetCapability(id, 0, &value), HL_OK) << "capability " << id;
        return value;
    }

    hlparallel::CParallelModule module;
    RecordingSink sink;
    std::unique_ptr<FakeDeviceCalls> calls;
    std::unique_ptr<hlparallel::CParallelControl> control;
    WString path;
};

}  // namespace hublane::test
