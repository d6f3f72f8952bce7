// Test support: Hublane staged with shipped IO modules, under the file
// names Hublane looks for, and the capture trace-log library; initialised
// before each test and terminated after it.
#pragma once

#include "fixtures/capture_tracelog/capture_log.h"
#include "support/hublane_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace hublane::test {

struct ShippedModule {
    std::filesystem::path file;  // the built module
    std::string baseName;        // the name Hublane loads it by, without the platform's suffix ("HlSerial")
};

class ShippedModuleFixture : public ::testing::Test {
protected:
    // label names the staging directory.
    ShippedModuleFixture(const std::string& label, std::vector<ShippedModule> modules)
        : hublane(label), m_modules(std::move(modules))
    {
    }
    ShippedModuleFixture(const std::string& label, std::filesystem::path moduleFile, std::string baseName)
        : ShippedModuleFixture(label, {{std::move(moduleFile), std::move(baseName)}})
    {
    }
    void SetUp() override
    {
        for (const ShippedModule& module : m_modules) {
            hublane.Add(module.file, LibraryFileName(module.baseName));
        }
        ASSERT_TRUE(capture.Load(hublane.Add(CaptureLog::Library(), LibraryFileName("Tracewell"))));
        ASSERT_TRUE(hublane.Load());
        ASSERT_EQ(hublane->Initialize(), HL_OK);
    }
    void TearDown() override
    {
        if (hublane->Terminate != nullptr) {
            hublane->Terminate();
        }
    }

    StagedHublane hublane;
    CaptureLog capture;

private:
    std::vector<ShippedModule> m_modules;
};

}  // namespace hublane::test
