// Shared pieces of the logging tests: text helpers and a fixture with a
// binding started on the capture trace-log library.
#pragma once

#include "log/log_wrapper.h"
#include "support/trace_stage.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace hublane::test {

// An address in lowercase hexadecimal, worked out apart from the library.
inline WString HexOf(const void* address)
{
    std::ostringstream out;
    out << std::hex << reinterpret_cast<std::uintptr_t>(address);
    return Wide(out.str());
}

inline const void* AddressOf(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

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
