// Test support for the logging tests and the fuzz targets: a staging
// directory with a capture trace-log library next to a module that stands
// for the library's own file.
#pragma once

#include "fixtures/capture_tracelog/capture_log.h"
#include "support/staging.h"

#include <filesystem>
#include <string>

namespace hublane::test {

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
            m_tracePath = m_dir.Add(CaptureLog::Library(captureTarget), LibraryFileName("Tracewell"));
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

}  // namespace hublane::test
