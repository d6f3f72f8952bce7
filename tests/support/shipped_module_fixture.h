// Test support: Hublane staged with one shipped IO module, under the file
// name Hublane looks for, and the capture trace-log library; initialised
// before each test and terminated after it.
#pragma once

#include "fixtures/capture_tracelog/capture_log.h"
#include "support/hublane_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace hublane::test {

class ShippedModuleFixture : public ::testing::Test {
protected:
    // moduleFile: the built module; baseName: the name Hublane loads it by,
    // without the platform's suffix ("HlSerial"); label names the staging
    // directory.
    ShippedModuleFixture(const std::string& label, std::filesystem::path moduleFile, std::string baseName)
        : hublane(label), m_moduleFile(std::move(moduleFile)), m_baseName(std::move(baseName))
    {
    }
    void SetUp() override
    {
        hublane.Add(m_moduleFile, LibraryFileName(m_baseName));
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
    std::filesystem::path m_moduleFile;
    std::string m_baseName;
};

}  // namespace hublane::test
