// The control object over Linux's lp and ppdev drivers, with the driver
// requests answered by the seam's double and the bytes written to a
// pseudo-terminal: the poller's status events on a change and only then,
// the claim around status, writes and reset, the reverse channel, and the
// notices of what a port lacks.
#include "driver_control.h"
#include "linux_request_names.h"
#include "parallel_peer.h"

#include <cerrno>
#include <linux/lp.h>
#include <linux/ppdev.h>

namespace hublane::test {
namespace {

using parallel::PortKind;

// The device the control writes to: a pseudo-terminal, read at the far end.
class LinuxDriverControl : public DriverControl {
protected:
    bool StartOver(PortKind kind)
    {
        std::string why;
        peer = ParallelPeer::Make(PeerKind::Pty, why);
        if (!peer) {
            std::fprintf(stderr, "skipped: %s\n", why.c_str());
            return false;
        }
        Start(kind, LinuxRequestNames(), peer->Path());
        return true;
    }
    std::unique_ptr<ParallelPeer> peer;
};

TEST_F(LinuxDriverControl, LinePrinterRaisesStatusOnAChangeAndOnlyThen)
{
    if (!StartOver(PortKind::LinePrinter)) {
        GTEST_SKIP();
    }
    Watchdog watchdog("lp control");
    calls->Script(LPGETSTATUS, {0, 0xD8});  // ready
    calls->ScriptRead(EIO);                 // the printer does not negotiate nibble mode
    Open();
    auto status = sink.Wait(HL_PAR_EVENT_STATUS, 1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].words, (std::vector<std::uint32_t>{0, 0, 1, 0}));

    calls->Script(LPGETSTATUS, {0, 0xF8});  // paper end
    status = sink.Wait(HL_PAR_EVENT_STATUS, 2);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].words, (std::vector<std::uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(Get(HL_PAR_PROP_STATUS), HL_PAR_LINE_PAPER_OUT | HL_PAR_LINE_SELECTED);

    // Many more readings of the same lines raise nothing more, and the
    // reverse channel is tried once and then said to be missing, once.
    ASSERT_TRUE(calls->WaitCalls(calls->Calls().size() + 20));
    EXPECT_EQ(sink.Wait(HL_PAR_EVENT_STATUS, 2).size(), 2u);
    const auto limits = sink.Wait(HL_PAR_EVENT_LIMIT, 1);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].words, std::vector<std::uint32_t>{HL_PAR_ERR_OUTPUT_ONLY});
    EXPECT_EQ(CountOf(calls->Calls(), "read"), 1u);
    EXPECT_EQ(Capability(HL_PAR_CAP_REVERSE), 0u);
    EXPECT_EQ(Capability(HL_PAR_CAP_STATUS), 1u);
    EXPECT_EQ(Capability(HL_PAR_CAP_CLAIM), 0u);

    // Lock claims nothing on lp; the bytes go to the device; reset is LPRESET.
    ASSERT_EQ(control->Lock(), HL_OK);
    const std::uint8_t job[] = {0x1B, 0x40, 'X'};
    std::uint32_t word = 0;
    ASSERT_EQ(control->Send(0, 0, job, sizeof job, &word), HL_OK);
    std::vector<std::uint8_t> atPeer;
    ASSERT_TRUE(peer->Read(sizeof job, atPeer));
    EXPECT_EQ(atPeer, std::vector<std::uint8_t>(job, job + sizeof job));
    ASSERT_EQ(control->ResetDevice(), HL_OK);
    EXPECT_EQ(CountOf(calls->Calls(), "LPRESET"), 1u);
    EXPECT_EQ(CountOf(calls->Calls(), "PPCLAIM"), 0u);

    // The adapter goes away: one lost event, and the poller stops.
    calls->Script(LPGETSTATUS, {ENODEV, 0});
    const auto lost = sink.Wait(HL_PAR_EVENT_LOST, 1);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].words, std::vector<std::uint32_t>{HL_PAR_ERR_IO});
}

TEST_F(LinuxDriverControl, PpdevClaimGuardsStatusWritesResetAndTheReverseChannel)
{
    if (!StartOver(PortKind::Ppdev)) {
        GTEST_SKIP();
    }
    Watchdog watchdog("ppdev control");
    calls->Script(PPRSTATUS, {0, 0x58});  // busy
    calls->Script(PPRCONTROL, {0, 0x0C});
    Open();
    // Unclaimed: the port is another program's to use.
    Get(HL_PAR_PROP_STATUS, HL_PAR_ERR_NOT_CLAIMED);
    const std::uint8_t byte = 'a';
    std::uint32_t word = 0;
    EXPECT_EQ(control->Send(0, 0, &byte, 1, &word), HL_PAR_ERR_NOT_CLAIMED);
    EXPECT_EQ(control->ResetDevice(), HL_PAR_ERR_NOT_CLAIMED);
    EXPECT_EQ(Capability(HL_PAR_CAP_CLAIM), 1u);

    calls->ScriptRead(0, {'O', 'K'});
    ASSERT_EQ(control->Lock(), HL_OK);
    const auto status = sink.Wait(HL_PAR_EVENT_STATUS, 1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].words, (std::vector<std::uint32_t>{1, 0, 1, 0}));
    const auto data = sink.Wait(HL_PAR_EVENT_DATA, 1);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, (std::vector<std::uint8_t>{'O', 'K'}));
    EXPECT_EQ(Capability(HL_PAR_CAP_REVERSE), 1u);
    EXPECT_EQ(Get(HL_PAR_PROP_BYTES_RECEIVED), 2u);

    ASSERT_EQ(control->Send(0, 0, &byte, 1, &word), HL_OK);
    std::vector<std::uint8_t> atPeer;
    ASSERT_TRUE(peer->Read(1, atPeer));
    ASSERT_EQ(control->ResetDevice(), HL_OK);
    ASSERT_EQ(control->Unlock(), HL_OK);
    ASSERT_EQ(control->Lock(), HL_OK);
    ASSERT_EQ(control->Close(), HL_OK);

    const auto made = calls->Calls();
    // Status and reverse reads only inside a claim; nibble mode around each
    // read; INIT pulsed low and back; the claim given back by the close.
    EXPECT_TRUE(InOrder(made, {"PPCLAIM", "PPRSTATUS 00", "PPNEGOT 00", "read", "PPNEGOT 100", "PPRCONTROL 00",
                               "PPWCONTROL 08", "pause", "PPWCONTROL 0c", "PPRELEASE", "PPCLAIM", "PPRELEASE"}));
    EXPECT_EQ(CountOf(made, "PPCLAIM"), 2u);
    EXPECT_EQ(CountOf(made, "PPRELEASE"), 2u);
    const auto firstClaim = std::find(made.begin(), made.end(), "PPCLAIM");
    EXPECT_EQ(std::find(made.begin(), firstClaim, "PPRSTATUS 00"), firstClaim) << "status read before the claim";
    EXPECT_EQ(std::find(made.begin(), firstClaim, "read"), firstClaim) << "reverse read before the claim";
}

}  // namespace
}  // namespace hublane::test
