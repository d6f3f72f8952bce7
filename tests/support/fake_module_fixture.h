// Test support for integration tests with IO modules: the library under
// test staged with fake modules (and the capture trace-log library), the
// fakes loaded by the test itself to script and inspect them.
#pragma once

#include "fixtures/capture_tracelog/capture_log.h"
#include "fixtures/fake_module/fake_module_api.h"
#include "support/hublane_api.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hublane::test {

// A pointer as trace records show it, formatted here independently of the
// library: the upper half only when it is positive as a signed number.
inline std::string Hex(std::uint64_t value)
{
    char text[32];
    auto upper = static_cast<std::int32_t>(value >> 32);
    auto lower = static_cast<std::uint32_t>(value);
    if (upper > 0) {
        std::snprintf(text, sizeof text, "%x%08x", static_cast<unsigned>(upper), lower);
    } else {
        std::snprintf(text, sizeof text, "%x", lower);
    }
    return text;
}
inline std::string Hex(const void* pointer) { return Hex(reinterpret_cast<std::uintptr_t>(pointer)); }

inline HL_OPEN_PARAM Param(std::uint32_t portType) { return HL_OPEN_PARAM{0x11, portType, 0x22, 0x33}; }

class FakeModuleFixture : public ::testing::Test {
protected:
    // Stages the chosen modules (default: all six healthy) and the capture
    // trace-log library, loads the library and initialises it.
    void Start(const std::vector<ModuleChoice>& choices = AllHealthy(), bool initialise = true)
    {
        modules = StageModules(hublane, choices);
        auto tracePath = hublane.Add(CaptureLog::Library(), LibraryFileName("Tracewell"));
        ASSERT_TRUE(capture.Load(tracePath));
        for (const auto& [type, path] : modules) {
            fakes[type] = std::make_unique<FakeModule>(path);
        }
        ASSERT_TRUE(hublane.Load());
        if (initialise) {
            ASSERT_EQ(hublane->Initialize(), HL_OK);
        }
    }

    void TearDown() override
    {
        if (hublane->Terminate != nullptr) {
            hublane->Terminate();
        }
    }

    static std::vector<ModuleChoice> AllHealthy()
    {
        std::vector<ModuleChoice> all;
        for (std::uint32_t type = 1; type <= 6; ++type) {
            all.push_back({type, FakeVariant::Healthy});
        }
        return all;
    }

    FakeModule& Fake(std::uint32_t portType) { return *fakes.at(portType); }

    // Opens a connection of the type and expects success.
    HL_HANDLE OpenOk(std::uint32_t portType = HL_PORT_SERIAL)
    {
        HL_OPEN_PARAM param = Param(portType);
        HL_HANDLE handle = 0;
        EXPECT_EQ(hublane->Open(&param, &handle), HL_OK);
        return handle;
    }

    StagedHublane hublane{"fakes"};
    StagedModules modules;
    std::map<std::uint32_t, std::unique_ptr<FakeModule>> fakes;
    CaptureLog capture;
};

}  // namespace hublane::test
