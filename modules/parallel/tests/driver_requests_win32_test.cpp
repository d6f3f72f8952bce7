// The request sequences of the Windows LPT driver through the seam: the
// query and set requests, how the status byte reads, and what a path that
// is no LPT port answers.
#include "fake_device_calls.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <ntddpar.h>

namespace hublane::test {
namespace {

using parallel::DeviceRef;
using parallel::ParallelStatus;
using parallel::PortKind;
using parallel::StatusLines;

// Requests missing from this map would be recorded by number, and the exact comparisons below
// would then fail.
FakeDeviceCalls MakeCalls()
{
    return FakeDeviceCalls(
        {{IOCTL_PAR_QUERY_INFORMATION, "QUERY_INFORMATION"}, {IOCTL_PAR_SET_INFORMATION, "SET_INFORMATION"}});
}

// Both share a placeholder handle that the double ignores, so only the port kind decides how each
// operation behaves.
const DeviceRef kLpt{3, PortKind::Windows, false, false};
const DeviceRef kOther{3, PortKind::Other, false, false};

TEST(ParallelDriverRequests, StatusByteDecodes)
{
    // Here a set flag means that the condition holds, with no inverted lines. Off line, powered
    // off and not connected all fold into the error line. Selected is reported only from its own
    // flag, so paper end alone gives paper out without selected or error.
    struct Case {
        const char* what;
        std::uint8_t status;
        StatusLines lines;  // busy, paper out, selected, error
    } cases[] = {
        {"ready", PARALLEL_SELECTED, {false, false, true, false}},
        {"busy", PARALLEL_SELECTED | PARALLEL_BUSY, {true, false, true, false}},
        {"paper end", PARALLEL_PAPER_EMPTY, {false, true, false, false}},
        {"off line", PARALLEL_OFF_LINE, {false, false, false, true}},
        {"powered off", PARALLEL_POWER_OFF, {false, false, false, true}},
        {"nothing attached", PARALLEL_NOT_CONNECTED, {false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto calls = MakeCalls();
        calls.Script(IOCTL_PAR_QUERY_INFORMATION, {0, c.status});
        StatusLines lines;
        ASSERT_EQ(parallel::ReadLines(calls, kLpt, lines), ParallelStatus::Ok);
        EXPECT_EQ(lines, c.lines);
        // One query per reading, with the argument zeroed beforehand, as the 00 shows.
        EXPECT_EQ(calls.Calls(), std::vector<std::string>{"QUERY_INFORMATION 00"});
    }
}

TEST(ParallelDriverRequests, SequencesPerDriver)
{
    enum class Op { Lines, Claim, Reset, Reverse };
    struct Case {
        const char* what;
        Op op;
        DeviceRef ref;
        int controlError;
        int readError;
        ParallelStatus expected;
        std::vector<std::string> calls;
    };
    // Claim succeeds without any request, and reset is a single set request carrying 1, with no
    // read-back and no pause. A path that is no LPT port is turned away before the driver is
    // asked, with NotAPort for reset but Unsupported for status and reverse. ERROR_TIMEOUT on a
    // status query must come out as Unsupported, not as TimedOut, whereas an unplugged adapter
    // must come out as Gone.
    const Case cases[] = {
        {"no status from the driver",
         Op::Lines,
         kLpt,
         ERROR_INVALID_FUNCTION,
         0,
         ParallelStatus::Unsupported,
         {"QUERY_INFORMATION 00"}},
        {"adapter unplugged",
         Op::Lines,
         kLpt,
         ERROR_DEVICE_NOT_CONNECTED,
         0,
         ParallelStatus::Gone,
         {"QUERY_INFORMATION 00"}},
        {"driver did not answer in time",
         Op::Lines,
         kLpt,
         ERROR_TIMEOUT,
         0,
         ParallelStatus::Unsupported,
         {"QUERY_INFORMATION 00"}},
        {"other status", Op::Lines, kOther, 0, 0, ParallelStatus::Unsupported, {}},
        {"claim", Op::Claim, kLpt, 0, 0, ParallelStatus::Ok, {}},
        {"reset", Op::Reset, kLpt, 0, 0, ParallelStatus::Ok, {"SET_INFORMATION 01"}},
        {"reset refused", Op::Reset, kLpt, ERROR_NOT_READY, 0, ParallelStatus::Offline, {"SET_INFORMATION 01"}},
        {"other reset", Op::Reset, kOther, 0, 0, ParallelStatus::NotAPort, {}},
        {"reverse", Op::Reverse, kLpt, 0, 0, ParallelStatus::Ok, {"read"}},
        {"no reverse mode", Op::Reverse, kLpt, 0, ERROR_INVALID_FUNCTION, ParallelStatus::Unsupported, {"read"}},
        {"other reverse", Op::Reverse, kOther, 0, 0, ParallelStatus::Unsupported, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto calls = MakeCalls();
        // Both requests get the same error, which is enough because no row makes more than one of
        // them. With error 0 the query would read back 0.
        calls.Script(IOCTL_PAR_QUERY_INFORMATION, {c.controlError, 0});
        calls.Script(IOCTL_PAR_SET_INFORMATION, {c.controlError, 0});
        calls.ScriptRead(c.readError);
        // Failed is expected by no row, so an operation that never ran cannot pass.
        ParallelStatus status = ParallelStatus::Failed;
        StatusLines lines;
        unsigned char buffer[16];
        std::size_t got = 0;
        switch (c.op) {
        case Op::Lines: status = parallel::ReadLines(calls, c.ref, lines); break;
        case Op::Claim: status = parallel::Claim(calls, c.ref); break;
        case Op::Reset: status = parallel::PulseInit(calls, c.ref); break;
        case Op::Reverse: status = parallel::ReadReverse(calls, c.ref, buffer, sizeof buffer, got); break;
        }
        EXPECT_EQ(status, c.expected);
        // The exact match also catches requests that should not have been made, such as a read on
        // the port of kind Other.
        EXPECT_EQ(calls.Calls(), c.calls);
    }
}

}  // namespace
}  // namespace hublane::test
