// Shared pieces of the logging tests: text helpers and a staging directory
// with a capture trace-log library next to a module that stands for the
// library's own file.
#pragma once

#include "fixtures/capture_tracelog/capture_log.h"
#include "log/log_wrapper.h"
#include "support/staging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace hublane::test {

// ASCII text as wide text.
inline WString Wide(std::string_view ascii) { return WString(ascii.begin(), ascii.end()); }

// An address in lowercase hexadecimal, worked out apart from the library.
inline WString HexOf(const void* address)
{
    std::ostringstream out;
    out << std::hex << reinterpret_cast<std::uintptr_t>(address);
    return Wide(out.str());
}

inline const void* AddressOf(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

// A staging directory holding a copy of a capture library as "Tracewell"
// (none for an empty target) and a module loaded from the same directory,
// whose handle plays the library's own module handle.
class TraceStage {
public:
    explicit TraceStage(const std::string& captureTarget = "capture_tracelog") : m_dir("log")
    {
        m_selfLibrary.Load(m_dir.Add(CaptureLog::Library(), LibraryFileName("SelfModule")));
        m_self = ModuleOfAddress(m_selfLibrary.Entry("TWCapture_LineCount"));
        if (!captureTarget.empty()) {
            m_tracePath =
                m_dir.Add(CaptureLog::Library(captureTarget), LibraryFileName("Tracewell"));
            m_capture.Load(m_tracePath);
        }
    }

    // Null if staging failed; the tests assert on it.
    ModuleHandle Self() const { return m_self; }
    CaptureLog& Capture() { return m_capture; }

private:
    StagingDir m_dir;
    LoadedLibrary m_selfLibrary;
    ModuleHandle m_self = nullptr;
    std::filesystem::path m_tracePath;
    CaptureLog m_capture;
};

// A binding started on the normal capture library with the category "PORT".
class TracedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(m_stage.Self(), nullptr);
        ASSERT_TRUE(m_stage.Capture().Loaded());
        ASSERT_EQ(m_logger.Initialize(m_stage.Self(), HL_WTEXT("PORT")), HL_OK);
    }

    CaptureLog& Capture() { return m_stage.Capture(); }
    std::vector<WString> Texts() { return Capture().Texts(); }

    TraceStage m_stage;
    CLogWrapper m_logger;  // after the stage: released before the library copies go
};

}  // namespace hublane::test
