// The control object over the Windows LPT driver, with the driver requests
// answered by the seam's double and the bytes going to NUL: the poller's
// status events on a change and only then, the reset, the reverse channel,
// and a driver that stops answering the status query.
#include "driver_control.h"

#include <windows.h>
#include <ntddpar.h>

namespace hublane::test {
namespace {

class WindowsDriverControl : public DriverControl {
protected:
    void SetUp() override
    {
        Start(parallel::PortKind::Windows,
              {{IOCTL_PAR_QUERY_INFORMATION, "QUERY_INFORMATION"}, {IOCTL_PAR_SET_INFORMATION, "SET_INFORMATION"}},
              L"NUL");
    }
};

TEST_F(WindowsDriverControl, LptRaisesStatusOnAChangeResetsAndReadsBack)
{
    Watchdog watchdog("LPT control");
    calls->Script(IOCTL_PAR_QUERY_INFORMATION, {0, PARALLEL_SELECTED});
    calls->ScriptRead(0, {0x10, 0x20});
    Open();
    auto status = sink.Wait(HL_PAR_EVENT_STATUS, 1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].words, (std::vector<std::uint32_t>{0, 0, 1, 0}));
    const auto data = sink.Wait(HL_PAR_EVENT_DATA, 1);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, (std::vector<std::uint8_t>{0x10, 0x20}));

    calls->Script(IOCTL_PAR_QUERY_INFORMATION, {0, PARALLEL_SELECTED | PARALLEL_BUSY});
    status = sink.Wait(HL_PAR_EVENT_STATUS, 2);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].words, (std::vector<std::uint32_t>{1, 0, 1, 0}));
    ASSERT_TRUE(calls->WaitCalls(calls->Calls().size() + 20));
    EXPECT_EQ(sink.Wait(HL_PAR_EVENT_STATUS, 2).size(), 2u) << "unchanged lines raise nothing";
    EXPECT_EQ(Get(HL_PAR_PROP_STATUS), HL_PAR_LINE_BUSY | HL_PAR_LINE_SELECTED);
    EXPECT_EQ(Get(HL_PAR_PROP_DRIVER), HL_PAR_DRIVER_WINDOWS);

    ASSERT_EQ(control->Lock(), HL_OK);
    const std::uint8_t job[] = {'J', 'O', 'B'};
    std::uint32_t word = 0;
    EXPECT_EQ(control->Send(0, 0, job, sizeof job, &word), HL_OK);
    EXPECT_EQ(word, sizeof job);
    ASSERT_EQ(control->ResetDevice(), HL_OK);
    EXPECT_EQ(CountOf(calls->Calls(), "SET_INFORMATION 01"), 1u);

    // A driver that stops answering: said once, and the port goes on sending.
    calls->Script(IOCTL_PAR_QUERY_INFORMATION, {ERROR_TIMEOUT, 0});
    const auto limits = sink.Wait(HL_PAR_EVENT_LIMIT, 1);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].words, std::vector<std::uint32_t>{HL_PAR_ERR_NO_STATUS});
    EXPECT_EQ(control->Send(0, 0, job, sizeof job, &word), HL_OK);
}

}  // namespace
}  // namespace hublane::test
