// The request sequences of the Linux drivers, lp and ppdev, through the
// seam: what each operation asks the driver, in order, and how it reads
// the answers.
#include "fake_device_calls.h"
#include "linux_request_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <linux/lp.h>
#include <linux/ppdev.h>

namespace hublane::test {
namespace {

using parallel::DeviceRef;
using parallel::ParallelStatus;
using parallel::PortKind;
using parallel::StatusLines;

// The double holds a mutex and so can be neither copied nor moved; returning it by value relies on
// C++17 building it directly in the caller's variable. A new one per case starts with an empty
// call record and no scripted answers.
FakeDeviceCalls MakeCalls() { return FakeDeviceCalls(LinuxRequestNames()); }

// The 3 is only a placeholder handle, since the double ignores it. The third field marks a claimed
// port and the fourth a terminal, which is what separates kPpdev from kPpdevClaimed and kPipe from
// kTerminal.
const DeviceRef kLp{3, PortKind::LinePrinter, false, false};
const DeviceRef kPpdev{3, PortKind::Ppdev, false, false};
const DeviceRef kPpdevClaimed{3, PortKind::Ppdev, true, false};
const DeviceRef kPipe{3, PortKind::Other, false, false};
const DeviceRef kTerminal{3, PortKind::Other, false, true};

// The status register as both drivers report it: BUSY arrives inverted
// (set: the printer takes bytes), the fault line is active low.
TEST(ParallelDriverRequests, StatusRegisterDecodes)
{
    // Worked through for 0xD8: 0x80 is set, so not busy; 0x20 is clear, so paper is present; 0x10
    // is set, so selected; 0x08 is set, so no fault. In 0x30 both 0x80 and 0x08 are clear, which
    // reads as busy and error, so all four lines come out true.
    struct Case {
        const char* what;
        std::uint8_t reg;
        StatusLines lines;  // busy, paper out, selected, error
    } cases[] = {
        {"ready", 0xD8, {false, false, true, false}},    {"busy", 0x58, {true, false, true, false}},
        {"paper end", 0xF8, {false, true, true, false}}, {"off line", 0xC8, {false, false, false, false}},
        {"fault", 0xD0, {false, false, true, true}},     {"all lines up", 0x30, {true, true, true, true}},
    };
    for (const auto& c : cases) {
        // The casts give both tuples the same type, which the braced list needs to be deduced.
        // Running both drivers over one table holds them to the same decoding.
        for (const auto& [ref, request, name] :
             {std::tuple{kLp, std::uint32_t(LPGETSTATUS), "LPGETSTATUS 00"},
              std::tuple{kPpdevClaimed, std::uint32_t(PPRSTATUS), "PPRSTATUS 00"}}) {
            SCOPED_TRACE(std::string(c.what) + " via " + name);
            auto calls = MakeCalls();
            calls.Script(request, {0, c.reg});
            StatusLines lines;
            ASSERT_EQ(parallel::ReadLines(calls, ref, lines), ParallelStatus::Ok);
            EXPECT_EQ(lines, c.lines);
            // The 00 is the argument as passed in, so the status variable must be zeroed before
            // the request.
            EXPECT_EQ(calls.Calls(), std::vector<std::string>{name});
        }
    }
}

// Every operation on every kind: the requests made and the outcome.
TEST(ParallelDriverRequests, SequencesPerDriver)
{
    enum class Op { Lines, Claim, Release, Reset, Reverse };
    struct Case {
        const char* what;
        Op op;
        DeviceRef ref;
        std::vector<std::pair<std::uint32_t, FakeDeviceCalls::Answer>> script;
        int readError;
        ParallelStatus expected;
        std::vector<std::string> calls;
    };
    // An empty script means that each request succeeds and reads back 0. Reset must clear only bit
    // 0x04 and then restore the value it read: 0x0C goes to 0x08 and back, 0x0E to 0x0A and back.
    // If that first read fails, nothing may be written. Reverse must send PPNEGOT 100 even when
    // PPNEGOT 00 was refused, but then without a read. EIO means Offline from the control register
    // but Unsupported from negotiation or an lp read.
    const Case cases[] = {
        {"lp without status",
         Op::Lines,
         kLp,
         {{LPGETSTATUS, {ENOTTY, 0}}},
         0,
         ParallelStatus::Unsupported,
         {"LPGETSTATUS 00"}},
        {"lp unplugged",
         Op::Lines,
         kLp,
         {{LPGETSTATUS, {ENODEV, 0}}},
         0,
         ParallelStatus::Gone,
         {"LPGETSTATUS 00"}},
        {"ppdev status unclaimed", Op::Lines, kPpdev, {}, 0, ParallelStatus::NotClaimed, {}},
        {"pipe status", Op::Lines, kPipe, {}, 0, ParallelStatus::Unsupported, {}},
        {"ppdev claim", Op::Claim, kPpdev, {}, 0, ParallelStatus::Ok, {"PPCLAIM"}},
        {"ppdev claim refused", Op::Claim, kPpdev, {{PPCLAIM, {EBUSY, 0}}}, 0, ParallelStatus::Busy, {"PPCLAIM"}},
        {"ppdev release", Op::Release, kPpdevClaimed, {}, 0, ParallelStatus::Ok, {"PPRELEASE"}},
        {"lp claim", Op::Claim, kLp, {}, 0, ParallelStatus::Ok, {}},
        {"lp release", Op::Release, kLp, {}, 0, ParallelStatus::Ok, {}},
        {"ppdev reset",
         Op::Reset,
         kPpdevClaimed,
         {{PPRCONTROL, {0, 0x0C}}},
         0,
         ParallelStatus::Ok,
         {"PPRCONTROL 00", "PPWCONTROL 08", "pause", "PPWCONTROL 0c"}},
        {"ppdev reset keeps other lines",
         Op::Reset,
         kPpdevClaimed,
         {{PPRCONTROL, {0, 0x0E}}},
         0,
         ParallelStatus::Ok,
         {"PPRCONTROL 00", "PPWCONTROL 0a", "pause", "PPWCONTROL 0e"}},
        {"ppdev reset unclaimed", Op::Reset, kPpdev, {}, 0, ParallelStatus::NotClaimed, {}},
        {"ppdev reset, control unreadable",
         Op::Reset,
         kPpdevClaimed,
         {{PPRCONTROL, {EIO, 0}}},
         0,
         ParallelStatus::Offline,
         {"PPRCONTROL 00"}},
        {"lp reset", Op::Reset, kLp, {}, 0, ParallelStatus::Ok, {"LPRESET"}},
        {"pipe reset", Op::Reset, kPipe, {}, 0, ParallelStatus::NotAPort, {}},
        {"ppdev reverse",
         Op::Reverse,
         kPpdevClaimed,
         {},
         0,
         ParallelStatus::Ok,
         {"PPNEGOT 00", "read", "PPNEGOT 100"}},
        {"ppdev reverse refused",
         Op::Reverse,
         kPpdevClaimed,
         {{PPNEGOT, {EIO, 0}}},
         0,
         ParallelStatus::Unsupported,
         {"PPNEGOT 00", "PPNEGOT 100"}},
        {"ppdev reverse unclaimed", Op::Reverse, kPpdev, {}, 0, ParallelStatus::NotClaimed, {}},
        {"lp reverse", Op::Reverse, kLp, {}, 0, ParallelStatus::Ok, {"read"}},
        {"lp printer without nibble mode", Op::Reverse, kLp, {}, EIO, ParallelStatus::Unsupported, {"read"}},
        {"terminal reverse", Op::Reverse, kTerminal, {}, 0, ParallelStatus::Ok, {"read"}},
        {"pipe reverse", Op::Reverse, kPipe, {}, 0, ParallelStatus::Unsupported, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto calls = MakeCalls();
        for (const auto& [request, answer] : c.script) {
            calls.Script(request, answer);
        }
        // No bytes are scripted, so a read with error 0 delivers nothing and still has to count as
        // Ok.
        calls.ScriptRead(c.readError);
        // No row expects Failed, so an operation left out of the switch below shows up as a failed
        // case.
        ParallelStatus status = ParallelStatus::Failed;
        StatusLines lines;
        unsigned char buffer[16];
        std::size_t got = 0;
        switch (c.op) {
        case Op::Lines: status = parallel::ReadLines(calls, c.ref, lines); break;
        case Op::Claim: status = parallel::Claim(calls, c.ref); break;
        case Op::Release: status = parallel::Release(calls, c.ref); break;
        case Op::Reset: status = parallel::PulseInit(calls, c.ref); break;
        case Op::Reverse: status = parallel::ReadReverse(calls, c.ref, buffer, sizeof buffer, got); break;
        }
        EXPECT_EQ(status, c.expected);
        // Compares the whole list, so an extra or reordered request fails too, and an empty list
        // proves that the operation was settled without asking the driver.
        EXPECT_EQ(calls.Calls(), c.calls);
    }
}

TEST(ParallelDriverRequests, ReverseBytesComeThrough)
{
    auto calls = MakeCalls();
    // One byte more than the buffer takes: the double hands out 0x12 and 0x34 and keeps 0x56 for a
    // later read. PPNEGOT is not scripted and therefore succeeds.
    calls.ScriptRead(0, {0x12, 0x34, 0x56});
    unsigned char buffer[2];
    std::size_t got = 0;
    ASSERT_EQ(parallel::ReadReverse(calls, kPpdevClaimed, buffer, sizeof buffer, got), ParallelStatus::Ok);
    EXPECT_EQ(got, 2u) << "no more than the buffer holds";
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[1], 0x34);
}

}  // namespace
}  // namespace hublane::test
