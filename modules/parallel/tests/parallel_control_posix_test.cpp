// The control object over Linux's lp and ppdev drivers, with the driver
// requests answered by the seam's double and the bytes written to a
// pseudo-terminal: the poller's status events on a change and only then,
// the claim around status, writes and reset, the reverse channel, and the
// notices of what a port lacks.
#include "fake_device_calls.h"
#include "linux_request_names.h"
#include "parallel_control.h"
#include "parallel_peer.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <linux/lp.h>
#include <linux/ppdev.h>
#include <mutex>

namespace hublane::test {
namespace {

using hlparallel::CParallelControl;
using hlparallel::CParallelModule;
using parallel::PortKind;

// The events the control raised, as its sink saw them.
class RecordingSink final : public IPortEvent {
public:
    struct Seen {
        std::uint32_t code;
        std::vector<std::uint32_t> words;
        std::vector<std::uint8_t> data;
    };
    HL_RESULT OnEvent(std::uint32_t code, std::uint32_t count, const std::uint32_t* words, std::uint32_t length,
                      const void* data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        m_seen.push_back({code, std::vector<std::uint32_t>(words, words + count),
                          std::vector<std::uint8_t>(bytes, bytes + length)});
        m_changed.notify_all();
        return HL_OK;
    }
    // Waits (bounded) until count events with the code have come; all of them.
    std::vector<Seen> Wait(std::uint32_t code, std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return Of(code).size() >= count; });
        return Of(code);
    }

private:
    std::vector<Seen> Of(std::uint32_t code) const
    {
        std::vector<Seen> found;
        for (const auto& seen : m_seen) {
            if (seen.code == code) {
                found.push_back(seen);
            }
        }
        return found;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
};

// Whether the calls hold the expected ones in this order (others between).
bool InOrder(const std::vector<std::string>& calls, const std::vector<std::string>& expected)
{
    std::size_t next = 0;
    for (const auto& call : calls) {
        if (next < expected.size() && call == expected[next]) {
            ++next;
        }
    }
    return next == expected.size();
}

std::size_t CountOf(const std::vector<std::string>& calls, const std::string& call)
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

class DriverControl : public ::testing::Test {
protected:
    // A control whose port is the pseudo-terminal, driven as the kind says.
    bool Start(PortKind kind)
    {
        std::string why;
        peer = ParallelPeer::Make(PeerKind::Pty, why);
        if (!peer) {
            std::fprintf(stderr, "skipped: %s\n", why.c_str());
            return false;
        }
        calls = std::make_unique<FakeDeviceCalls>(
            LinuxRequestNames(), parallel::DeviceIdentity{kind, false});
        module.UseDeviceCalls(calls.get());
        control = std::make_unique<CParallelControl>(module, &sink);
        return true;
    }
    void TearDown() override
    {
        if (control) {
            control->Events().Shutdown();
            EXPECT_EQ(control->DoShutdown(), HL_OK);
            control.reset();
        }
        module.DoTerminate();
    }
    // Opens held with a 1 ms poll, then lets the poller go.
    void Open()
    {
        path = peer->Path();
        HL_OPEN_PARAM param{HL_PAR_OPEN_HOLD_RECEIVE, HL_PORT_PARALLEL, reinterpret_cast<std::uintptr_t>(path.c_str()),
                            HL_PAR_TIMINGS(0, 1)};
        ASSERT_EQ(control->Open(&param, 1), HL_OK);
        ASSERT_EQ(control->SetProperty(0, HL_PAR_PROP_RECEIVE, 1), HL_OK);
    }
    std::uint64_t Get(std::uint32_t id, HL_RESULT expected = HL_OK)
    {
        std::uint64_t value = 0;
        EXPECT_EQ(control->GetProperty(0, id, &value), expected) << "property " << id;
        return value;
    }
    std::uint64_t Capability(std::uint32_t id)
    {
        std::uint64_t value = 0;
        EXPECT_EQ(control->GetCapability(id, 0, &value), HL_OK) << "capability " << id;
        return value;
    }

    CParallelModule module;
    RecordingSink sink;
    std::unique_ptr<ParallelPeer> peer;
    std::unique_ptr<FakeDeviceCalls> calls;
    std::unique_ptr<CParallelControl> control;
    WString path;
};

TEST_F(DriverControl, LinePrinterRaisesStatusOnAChangeAndOnlyThen)
{
    if (!Start(PortKind::LinePrinter)) {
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

TEST_F(DriverControl, PpdevClaimGuardsStatusWritesResetAndTheReverseChannel)
{
    if (!Start(PortKind::Ppdev)) {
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
