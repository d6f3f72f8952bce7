// The trace-log binding that the record fuzz targets write through: the
// capture trace-log library staged as "Tracewell" in a temporary directory,
// and a binding started on it from a module in the same directory, kept for
// the whole fuzzing run.
#pragma once

#include "fuzz/reference_text.h"
#include "log/log_wrapper.h"
#include "support/trace_stage.h"

#include <vector>

namespace hublane::fuzz {

class TracedLogger {
public:
    // Made on first use; LLVMFuzzerInitialize makes it, so that the staged
    // libraries are loaded before the fuzzer starts counting coverage.
    static TracedLogger& Get()
    {
        static TracedLogger instance;
        return instance;
    }

    const CLogWrapper& Logger() const { return m_logger; }
    ModuleHandle Self() const { return m_stage.Self(); }
    // The lines written since the last call, which forgets them: the
    // capture library would otherwise keep every line of the run.
    std::vector<WString> TakeLines()
    {
        std::vector<WString> lines = m_stage.Capture().Texts();
        m_stage.Capture().Clear();
        return lines;
    }

private:
    TracedLogger()
    {
        Expect(m_stage.Self() != nullptr && m_stage.Capture().Loaded(),
               "cannot stage the capture trace-log library");
        Expect(m_logger.Initialize(m_stage.Self(), HL_WTEXT("PORT")) == HL_OK,
               "the trace-log binding does not start on the capture library");
    }

    test::TraceStage m_stage;
    CLogWrapper m_logger;  // after the stage: stopped before the library goes
};

}  // namespace hublane::fuzz
