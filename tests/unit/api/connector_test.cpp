// The connector's call frame without any library loaded: every method, on
// every path, leaves the count of calls in flight at 0.
#include "api/connector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hublane {
namespace {

struct Case {
    const char* name;
    std::function<HL_RESULT(CHublane&)> call;
};

std::vector<Case> EveryMethodOnItsPaths()
{
    static HL_OPEN_PARAM good{0, HL_PORT_USB, 0, 0};
    static HL_OPEN_PARAM badType{0, 7, 0, 0};
    static HL_HANDLE handle = 0;
    static std::uint32_t word = 0;
    static std::uint64_t value = 0;
    static std::uint8_t buffer[2] = {};
    static auto callback = +[](std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t,
                               const void*, void*) -> HL_RESULT { return HL_OK; };
    return {
        {"Open", [](CHublane& c) { return c.Open(&good, &handle); }},
        {"Open bad type", [](CHublane& c) { return c.Open(&badType, &handle); }},
        {"Open null", [](CHublane& c) { return c.Open(nullptr, nullptr); }},
        {"Close 0", [](CHublane& c) { return c.Close(0); }},
        {"Close unknown", [](CHublane& c) { return c.Close(5); }},
        {"PortOpen null", [](CHublane& c) { return c.PortOpen(5, nullptr); }},
        {"PortClose", [](CHublane& c) { return c.PortClose(5); }},
        {"Lock", [](CHublane& c) { return c.Lock(5); }},
        {"Unlock", [](CHublane& c) { return c.Unlock(0); }},
        {"Send", [](CHublane& c) { return c.Send(5, 1, 2, buffer, 2, &word); }},
        {"Send null word", [](CHublane& c) { return c.Send(5, 1, 2, buffer, 2, nullptr); }},
        {"CancelOperation", [](CHublane& c) { return c.CancelOperation(5); }},
        {"ResetDevice", [](CHublane& c) { return c.ResetDevice(5); }},
        {"ExtendFunction", [](CHublane& c) { return c.ExtendFunction(5, 0, 0, buffer, 0, buffer, 0, nullptr); }},
        {"GetProperty", [](CHublane& c) { return c.GetProperty(5, 0, 6, &value); }},
        {"SetProperty", [](CHublane& c) { return c.SetProperty(5, 0, 6, 1); }},
        {"GetCapability", [](CHublane& c) { return c.GetCapability(5, 0, 0, &value); }},
        {"RegisterCallback", [](CHublane& c) { return c.RegisterCallback(0, 5, callback, nullptr); }},
        {"RegisterCallback module", [](CHublane& c) { return c.RegisterCallback(3, 0, callback, nullptr); }},
        {"RegisterCallback class 1", [](CHublane& c) { return c.RegisterCallback(1, 5, callback, nullptr); }},
        {"UnRegisterCallback", [](CHublane& c) { return c.UnRegisterCallback(2, 0); }},
        {"IsPortAlive", [](CHublane& c) { return c.IsPortAlive(&good); }},
        {"IsPortAlive bad type", [](CHublane& c) { return c.IsPortAlive(&badType); }},
        {"Terminate", [](CHublane& c) { return c.Terminate(); }},
    };
}

TEST(Connector, CallsInFlightAreBackAtZeroAfterEveryPath)
{
    CHublane connector(nullptr);
    for (bool initialised : {false, true}) {
        if (initialised) {
            ASSERT_EQ(connector.Initialize(nullptr), HL_OK);
        }
        for (const auto& c : EveryMethodOnItsPaths()) {
            c.call(connector);
            EXPECT_EQ(connector.ActiveCalls(), 0) << c.name << (initialised ? " (initialised)" : "");
            if (initialised && std::string(c.name) == "Terminate") {
                ASSERT_EQ(connector.Initialize(nullptr), HL_OK);
            }
        }
    }
    EXPECT_EQ(connector.Terminate(), HL_OK);
    EXPECT_EQ(connector.ActiveCalls(), 0);
}

}  // namespace
}  // namespace hublane
