// What HlParallel reads from open records, and the names and sentences of
// its result codes.
#include "parallel_record.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace hublane::test {
namespace {

using hlparallel::DecodeRecord;
using hlparallel::ParallelOpenRequest;

TEST(ParallelRecord, DecodesPathNumberHoldAndTimings)
{
    const WString lp = Wide("/dev/parport1");
    // No terminator within HL_PAR_MAX_PATH characters, so the decoder has to stop at the limit.
    std::vector<HL_WCHAR> unterminated(HL_PAR_MAX_PATH + 4, HL_WCHAR('x'));
    const WString empty;
    struct Case {
        const char* what;
        std::uint32_t value0;
        const HL_WCHAR* path;
        std::uint64_t timings;
        HL_RESULT expected;
        WString wantPath;
        bool hold;
        std::uint32_t sendTimeoutMs;
        std::uint16_t pollMs;
    };
    // Rows that expect a refusal carry fillers in the last four fields. The hold flag shares
    // value0 with the port number: HL_PAR_OPEN_HOLD_RECEIVE | 2 has to give port 2 with the hold
    // set, and the flag alone leaves port 0, which is refused. An interval of 0 in the timings
    // selects HL_PAR_DEFAULT_POLL_MS.
    const Case cases[] = {
        {"a path", 0, lp.c_str(), 0, HL_OK, lp, false, 0, HL_PAR_DEFAULT_POLL_MS},
        {"the first port", 1, nullptr, 0, HL_OK, parallel::DevicePathForPort(1), false, 0, HL_PAR_DEFAULT_POLL_MS},
        {"hold, masked off the number", HL_PAR_OPEN_HOLD_RECEIVE | 2, nullptr, HL_PAR_TIMINGS(1500, 20), HL_OK,
         parallel::DevicePathForPort(2), true, 1500, 20},
        {"hold with a path", HL_PAR_OPEN_HOLD_RECEIVE, lp.c_str(), 0, HL_OK, lp, true, 0, HL_PAR_DEFAULT_POLL_MS},
        {"port 0 without a path", 0, nullptr, 0, HL_ERR_INVALID_PARAMETER, {}, false, 0, 0},
        {"hold alone", HL_PAR_OPEN_HOLD_RECEIVE, nullptr, 0, HL_ERR_INVALID_PARAMETER, {}, false, 0, 0},
        {"unterminated path", 0, unterminated.data(), 0, HL_ERR_INVALID_PARAMETER, {}, false, 0, 0},
        {"empty path", 0, empty.c_str(), 0, HL_ERR_INVALID_PARAMETER, {}, false, 0, 0},
        {"bits above the timings", 1, nullptr, 1ull << 48, HL_ERR_INVALID_PARAMETER, {}, false, 0, 0},
        {"send timeout too long",
         1,
         nullptr,
         HL_PAR_TIMINGS(0x80000000u, 0),
         HL_ERR_INVALID_PARAMETER,
         {},
         false,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HL_OPEN_PARAM param{c.value0, HL_PORT_PARALLEL, reinterpret_cast<std::uintptr_t>(c.path), c.timings};
        // A new request for every row, so no field can pass on a value left by the row before.
        ParallelOpenRequest request;
        ASSERT_EQ(DecodeRecord(param, request), c.expected);
        // The fields are compared only after a success; for a refused record the result code is
        // all that is checked.
        if (c.expected == HL_OK) {
            EXPECT_EQ(request.path, c.wantPath);
            EXPECT_EQ(request.holdReceive, c.hold);
            EXPECT_EQ(request.sendTimeoutMs, c.sendTimeoutMs);
            EXPECT_EQ(request.pollMs, c.pollMs);
        }
    }
}

TEST(ParallelRecord, NumberNamesTheNthPort)
{
#ifdef _WIN32
    // Windows counts its ports from 1, so the number goes into the name unchanged.
    EXPECT_EQ(parallel::DevicePathForPort(1), Wide("\\\\.\\LPT1"));
    EXPECT_EQ(parallel::DevicePathForPort(12), Wide("\\\\.\\LPT12"));
#else
    // The lp devices count from 0, so the name carries the number less one: port 12 is lp11.
    EXPECT_EQ(parallel::DevicePathForPort(1), Wide("/dev/lp0"));
    EXPECT_EQ(parallel::DevicePathForPort(12), Wide("/dev/lp11"));
#endif
}

TEST(ParallelRecord, EveryCodeHasANameAndASentence)
{
    // Relies on the codes being consecutive. A code added after HL_PAR_ERR_BAD_VALUE is not
    // covered until this bound and the check just past the end move with it.
    for (HL_RESULT code = HL_PAR_ERR_NO_PORT; code <= HL_PAR_ERR_BAD_VALUE; ++code) {
        SCOPED_TRACE(code);
        // These two stop the test on a null, because building a std::string from one below would
        // be undefined.
        ASSERT_NE(HL_ParallelResultName(code), nullptr);
        ASSERT_NE(HL_ParallelResultSentence(code), nullptr);
        // rfind with position 0 matches at the very start only, so this asks for the prefix.
        EXPECT_EQ(std::string(HL_ParallelResultName(code)).rfind("HL_PAR_ERR_", 0), 0u);
    }
    EXPECT_EQ(HL_ParallelResultName(HL_PAR_ERR_BAD_VALUE + 1), nullptr);
    EXPECT_EQ(HL_ParallelResultName(HL_ERR_FAILED), nullptr);
    // The sentence for a denied access has to name the group whose members may use the port.
    EXPECT_NE(std::string(HL_ParallelResultSentence(HL_PAR_ERR_ACCESS_DENIED)).find("lp group"),
              std::string::npos);
}

}  // namespace
}  // namespace hublane::test
