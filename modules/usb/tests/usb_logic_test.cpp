// HlUsb's logic above the USB layer, on the fake of that layer, through the
// module's own entry points: what an unplug, a replug, a held receive, a
// cancel and a callback that closes its own connection do. Runs on every
// platform; the emulated-device tests cover the layer itself on Linux.
#include "fake_usb.h"
#include "support/sync.h"
#include "usb_events.h"
#include "usb_module.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#ifndef _WIN32
#  include <pthread.h>
#endif

namespace hublane::test {
namespace {

using hlusb::CUsbControl;
using hlusb::CUsbModule;

// Drives CUsbModule and CUsbControl through a module host, on fake devices that the tests plug,
// unplug and block by serial number. The fixture starts the module before a test and takes it down
// afterwards. Two recorders keep the events: moduleEvents the hot-plug notices, events what a
// connection raises. Data events come on the connection's reader thread, so a test acts, waits on
// a recorder or an Event, and then asserts.
constexpr std::uint16_t kVendor = 0x1234;
constexpr std::uint16_t kProduct = 0x5678;

// A sink that hands events to a UsbEvents recorder, as Hublane's port
// object hands them to the application, and may run a hook first.
class Sink final : public IPortEvent {
public:
    explicit Sink(UsbEvents& events) : m_events(events) {}
    HL_RESULT OnEvent(std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
                      std::uint32_t dataLength, const void* data) override
    {
        // The hook runs before the event is recorded and before the recorder's mutex is taken. It
        // may therefore call back into the control, and an event whose hook ends the thread leaves
        // no trace in the recorder.
        if (hook) {
            hook(code);
        }
        return UsbEvents::Callback(code, paramCount, params, dataLength, data, &m_events);
    }
    std::function<void(std::uint32_t)> hook;

private:
    UsbEvents& m_events;
};

// Fixture with one initialized module host. Both sinks refer to the recorder declared just above
// them, so that order of the members has to stay.
class UsbLogic : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeusb::Reset();
        ASSERT_EQ(host.Initialize(&moduleSink), HL_OK);
    }
    void TearDown() override
    {
        // Controls go before Terminate, because closing one hands its reader thread to the module,
        // and Terminate joins the threads the module kept. The fake is reset last, when no
        // connection uses it any more.
        for (IPortControl* control : controls) {
            host.DeleteControl(control);
        }
        host.Terminate();
        fakeusb::Reset();
    }

    IPortControl* Create(IPortEvent* sink)
    {
        IPortControl* control = nullptr;
        EXPECT_EQ(host.CreateControl(sink, &control), HL_OK);
        // Remembered so that TearDown can delete it, also when an assertion ends the test early.
        controls.push_back(control);
        return control;
    }
    static HL_OPEN_PARAM Record(std::uint32_t flags = 0, std::uint16_t product = kProduct)
    {
        return HL_OPEN_PARAM{flags, HL_PORT_USB, 0, HL_USB_DEVICE(kVendor, product)};
    }
    static HL_RESULT Send(IPortControl* control, const std::string& text)
    {
        // The count of bytes written lands here and is dropped; these tests look at the result
        // code and at the echoed bytes.
        std::uint32_t word = 0;
        return control->Send(0, 0, text.data(), static_cast<std::uint32_t>(text.size()), &word);
    }

    sdk::CModuleHost<CUsbModule, CUsbControl> host;
    UsbEvents moduleEvents;
    Sink moduleSink{moduleEvents};
    UsbEvents events;
    Sink sink{events};
    std::vector<IPortControl*> controls;
};

TEST_F(UsbLogic, RecordsAreCheckedBeforeAnyDeviceIsAsked)
{
    fakeusb::Plug(kVendor, kProduct, "S1");
    IPortControl* control = Create(&sink);
    const sdk::WideText empty;
    const sdk::WideText serial{'S', '1'};
    const sdk::WideText noPort{'@'};
    struct Case {
        HL_OPEN_PARAM record;
        HL_RESULT expected;
    } cases[] = {
        {Record(), HL_OK},
        {Record(0, 0x9999), HL_USB_ERR_NO_DEVICE},
        {Record(0x00000100u), HL_USB_ERR_BAD_RECORD},
        {Record(3), HL_USB_ERR_NO_INTERFACE},
        {{0, HL_PORT_USB, 0, HL_USB_DEVICE(0, kProduct)}, HL_USB_ERR_BAD_RECORD},
        {{0, HL_PORT_USB, 0, HL_USB_DEVICE(kVendor, kProduct) | (1ull << 40)}, HL_USB_ERR_BAD_RECORD},
        {{0, HL_PORT_USB, reinterpret_cast<std::uintptr_t>(empty.c_str()), HL_USB_DEVICE(kVendor, kProduct)},
         HL_USB_ERR_BAD_RECORD},
        {{0, HL_PORT_USB, reinterpret_cast<std::uintptr_t>(serial.c_str()), HL_USB_DEVICE(kVendor, kProduct)},
         HL_OK},
        {{0, HL_PORT_USB, reinterpret_cast<std::uintptr_t>(noPort.c_str()), HL_USB_DEVICE(kVendor, kProduct)},
         HL_USB_ERR_BAD_RECORD},
    };
    for (const auto& c : cases) {
        // One control serves all the cases, so each is closed before the next. A wrong product id
        // (0x9999) is a good record without a device, whereas a zero vendor id or bit 40 set
        // beside the ids is a bad record, even though a matching device is plugged in.
        EXPECT_EQ(control->Open(&c.record, 1), c.expected);
        control->Close();
    }
    // The control is closed by now: the probe finds the device without a connection.
    const HL_OPEN_PARAM alive = Record();
    EXPECT_EQ(host.IsPortAlive(&alive), HL_OK);
}

TEST_F(UsbLogic, UnplugRaisesOneLostEventAndLockReopensAfterTheReplug)
{
    fakeusb::Plug(kVendor, kProduct, "S1");
    IPortControl* control = Create(&sink);
    const HL_OPEN_PARAM record = Record();
    ASSERT_EQ(control->Open(&record, 1), HL_OK);
    ASSERT_EQ(Send(control, "abc"), HL_OK);
    // The fake echoes what was sent, so three bytes prove that the reader is running before the
    // device is pulled.
    ASSERT_TRUE(events.WaitBytes(3));

    fakeusb::Unplug("S1");
    ASSERT_TRUE(events.WaitStatus());
    // The lost event is raised after the link was marked lost, so once it has been seen the send
    // is refused before it reaches the device. It adds nothing to the sent counter.
    EXPECT_EQ(Send(control, "x"), HL_USB_ERR_DISCONNECTED);
    // The failed reopen leaves the port open in the control's eyes, which is what lets the second
    // Lock below succeed.
    EXPECT_EQ(control->Lock(), HL_USB_ERR_NO_DEVICE);
    std::uint64_t connected = 1;
    EXPECT_EQ(control->GetProperty(0, HL_USB_PROP_CONNECTED, &connected), HL_OK);
    EXPECT_EQ(connected, 0u);

    fakeusb::Plug(kVendor, kProduct, "S1");
    ASSERT_EQ(control->Lock(), HL_OK);
    ASSERT_EQ(Send(control, "def"), HL_OK);
    ASSERT_TRUE(events.WaitBytes(6));
    EXPECT_EQ(events.Bytes(), "abcdef");
    // Exactly one entry: neither the refused send nor the failed Lock reported the loss again.
    EXPECT_EQ(events.StatusParams(), (std::vector<std::vector<std::uint32_t>>{{3, HL_USB_LOST_UNPLUGGED}}));
    std::uint64_t sent = 0;
    EXPECT_EQ(control->GetProperty(0, HL_USB_PROP_BYTES_SENT, &sent), HL_OK);
    // "abc" and "def" make 3 + 3 = 6: the counters belong to the control and outlive the link that
    // was lost.
    EXPECT_EQ(sent, 6u);

    // Hot-plug notices reach the module-level sink: in, out, in.
    ASSERT_TRUE(moduleEvents.WaitModuleEvents(3));
    // The words of a notice are vendor, product, bus and address, so the first device sat on bus 1
    // at address 3.
    const auto notices = moduleEvents.ModuleEvents();
    EXPECT_EQ(notices[0].first, HL_USB_EVENT_ARRIVED);
    EXPECT_EQ(notices[1].first, HL_USB_EVENT_LEFT);
    EXPECT_EQ(notices[1].second, (std::vector<std::uint32_t>{kVendor, kProduct, 1, 3}));
}

TEST_F(UsbLogic, AReleasedReceiveStaysReleasedAcrossAReopen)
{
    fakeusb::Plug(kVendor, kProduct, "S1");
    // The device speaks before the open, so there is data to read from the start, and only the
    // hold keeps the reader from asking for it.
    fakeusb::Speak("S1", {'h', 'i'});
    IPortControl* control = Create(&sink);
    const HL_OPEN_PARAM record = Record(HL_USB_OPEN_HOLD_RECEIVE);
    ASSERT_EQ(control->Open(&record, 1), HL_OK);
    std::uint64_t receiving = 1;
    EXPECT_EQ(control->GetProperty(0, HL_USB_PROP_RECEIVE, &receiving), HL_OK);
    EXPECT_EQ(receiving, 0u);
    // A held reader waits ahead of its first read, so the fake has seen none.
    EXPECT_EQ(fakeusb::ReadsStarted("S1"), 0u);
    // The property takes 0 or 1; the refused 2 must not release the reader.
    EXPECT_EQ(control->SetProperty(0, HL_USB_PROP_RECEIVE, 2), HL_USB_ERR_BAD_VALUE);
    ASSERT_EQ(control->SetProperty(0, HL_USB_PROP_RECEIVE, 1), HL_OK);
    ASSERT_TRUE(events.WaitBytes(2));

    fakeusb::Unplug("S1");
    ASSERT_TRUE(events.WaitStatus());
    fakeusb::Plug(kVendor, kProduct, "S1");
    fakeusb::Speak("S1", {'!'});
    ASSERT_EQ(control->Lock(), HL_OK);
    ASSERT_TRUE(events.WaitBytes(3));  // no second release needed
    EXPECT_EQ(events.Bytes(), "hi!");

    // A new open with the flag starts held again.
    ASSERT_EQ(control->Close(), HL_OK);
    // Close alone does not forget the release; the new open does, and so the same record reads 0
    // again.
    ASSERT_EQ(control->Open(&record, 1), HL_OK);
    EXPECT_EQ(control->GetProperty(0, HL_USB_PROP_RECEIVE, &receiving), HL_OK);
    EXPECT_EQ(receiving, 0u);
}

TEST_F(UsbLogic, CancelEndsAWaitingSendAndTheTimeoutEndsAnother)
{
    Watchdog watchdog("cancel of a waiting USB send");
    fakeusb::Plug(kVendor, kProduct, "S1");
    IPortControl* control = Create(&sink);
    const HL_OPEN_PARAM record = Record();
    ASSERT_EQ(control->Open(&record, 1), HL_OK);
    fakeusb::SetStuck("S1", true);
    HL_RESULT result = HL_OK;
    Event done;
    std::thread sender([&] {
        result = Send(control, "wait");
        done.Set();
    });
    // A cancel that comes before the send has started may find nothing to end, so it is repeated
    // every 20 ms until the sender reports back.
    while (!done.Wait(std::chrono::milliseconds(20))) {
        control->CancelOperation();
    }
    // result is a plain variable written by the sender; the join makes it readable here.
    sender.join();
    EXPECT_EQ(result, HL_USB_ERR_CANCELLED);
    ASSERT_EQ(control->SetProperty(0, HL_USB_PROP_SEND_TIMEOUT, 10), HL_OK);
    // The device is still stuck, so this send can end only by its 10 ms timeout. That it gets this
    // far shows that the cancel did not count as a loss.
    EXPECT_EQ(Send(control, "late"), HL_USB_ERR_TIMEOUT);
    EXPECT_EQ(control->SetProperty(0, HL_USB_PROP_ENDPOINT_IN, 1), HL_USB_ERR_READ_ONLY);
    EXPECT_EQ(control->SetProperty(0, HL_USB_PROP_CONTROL_TIMEOUT, 0), HL_USB_ERR_BAD_VALUE);
}

TEST_F(UsbLogic, ACallbackMayCloseItsOwnConnectionOnTheReaderThread)
{
    Watchdog watchdog("a USB connection closed from its own data event");
    fakeusb::Plug(kVendor, kProduct, "S1");
    IPortControl* control = Create(&sink);
    Event closed;
    sink.hook = [&](std::uint32_t code) {
        // The check of closed keeps a second data event from closing the connection again.
        if (code == HL_USB_EVENT_DATA && !closed.IsSet()) {
            EXPECT_EQ(control->Close(), HL_OK);
            closed.Set();
        }
    };
    const HL_OPEN_PARAM record = Record();
    ASSERT_EQ(control->Open(&record, 1), HL_OK);
    ASSERT_EQ(Send(control, "bye"), HL_OK);
    // The event is set after Close returned, so the test cannot reopen while that close is still
    // under way.
    ASSERT_TRUE(closed.Wait());
    // A close the application asked for is no loss, although it ends the reader.
    EXPECT_TRUE(events.StatusParams().empty());
    // Open again at once: the device was given back.
    ASSERT_EQ(control->Open(&record, 1), HL_OK);
}

#ifndef _WIN32
// glibc ends a thread by unwinding it: through Raise and the reader's loop,
// which let it pass. The connection then closes and opens as ever.
TEST_F(UsbLogic, ACallbackMayEndTheReaderThread)
{
    Watchdog watchdog("a USB reader thread ended by its callback");
    fakeusb::Plug(kVendor, kProduct, "S1");
    IPortControl* control = Create(&sink);
    Event ending;
    sink.hook = [&](std::uint32_t code) {
        if (code == HL_USB_EVENT_DATA && !ending.IsSet()) {
            // Set first, since pthread_exit does not return. Later data events find it set and are
            // recorded as usual.
            ending.Set();
            pthread_exit(nullptr);
        }
    };
    const HL_OPEN_PARAM record = Record();
    ASSERT_EQ(control->Open(&record, 1), HL_OK);
    ASSERT_EQ(Send(control, "end"), HL_OK);
    ASSERT_TRUE(ending.Wait());
    // The ended thread still has to be joined; Close does that and drops the link, which nobody
    // reads any more.
    EXPECT_EQ(control->Close(), HL_OK);
    ASSERT_EQ(control->Open(&record, 1), HL_OK);
    ASSERT_EQ(Send(control, "on"), HL_OK);
    ASSERT_TRUE(events.WaitBytes(2));
    // "end" is missing because its hook ended the thread before the event was recorded.
    EXPECT_EQ(events.Bytes(), "on");
}
#endif

TEST_F(UsbLogic, ControlTransfersAndStringsReachTheDevice)
{
    fakeusb::Plug(kVendor, kProduct, "S1");
    IPortControl* control = Create(&sink);
    const HL_OPEN_PARAM record = Record();
    ASSERT_EQ(control->Open(&record, 1), HL_OK);
    // A setup packet of 8 bytes, then its data: 0x40 is a vendor request to the device, and the
    // last two setup bytes are the length, low byte first, here 2 for "ok".
    const std::uint8_t store[] = {0x40, 1, 0, 0, 0, 0, 2, 0, 'o', 'k'};
    ASSERT_EQ(control->ExtendFunction(HL_USB_FN_CONTROL, 0, store, sizeof store, nullptr, 0, nullptr), HL_OK);
    // 0xC0 turns the direction round. It asks for up to 8 bytes, and the device answers with the 2
    // it stored, so word says 2.
    const std::uint8_t fetch[] = {0xC0, 1, 0, 0, 0, 0, 8, 0};
    char reply[8] = {};
    std::uint32_t word = 0;
    ASSERT_EQ(control->ExtendFunction(HL_USB_FN_CONTROL, 0, fetch, sizeof fetch, reply, sizeof reply, &word),
              HL_OK);
    EXPECT_EQ(std::string(reply, word), "ok");
    const std::uint8_t unknown[] = {0xC0, 9, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(control->ExtendFunction(HL_USB_FN_CONTROL, 0, unknown, 8, reply, sizeof reply, &word),
              HL_USB_ERR_STALL);
    char text[4] = {};
    // "S1" and its zero take 3 of the 4 bytes.
    EXPECT_EQ(control->ExtendFunction(HL_USB_FN_STRING, HL_USB_STRING_SERIAL, fetch, 0, text, sizeof text, &word),
              HL_OK);
    EXPECT_STREQ(text, "S1");
    EXPECT_EQ(control->ExtendFunction(HL_USB_FN_STRING, HL_USB_STRING_PRODUCT, fetch, 0, text, 4, &word),
              HL_USB_ERR_BAD_VALUE);  // "Echo" and its zero need 5
    EXPECT_EQ(word, 4u);
    EXPECT_EQ(control->ExtendFunction(0, 0xFFFF0000u, nullptr, 0, nullptr, 0, nullptr), HL_OK);
    EXPECT_EQ(control->ExtendFunction(7, 0, fetch, 8, nullptr, 0, nullptr), HL_ERR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace hublane::test
