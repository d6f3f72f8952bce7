// HlUsb through Hublane's exports against emulated devices: Hublane staged
// with the real module, libusb below it, and umockdev's test bed in place
// of the kernel's USB stack (the test runs under umockdev-wrapper).
#include <hublane/hl_usb.h>
#include "support/hublane_api.h"
#include "support/child_process.h"
#include "support/sync.h"
#include "usb_emulator.h"
#include "usb_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>
#include <thread>

namespace hublane::test {
namespace {

// Nearly all devices in these tests carry this same pair of ids, so only a serial number or a port
// can tell two of them apart. The hlctl test spells the pair as the text 1234:5678.
constexpr std::uint16_t kVendor = 0x1234;
constexpr std::uint16_t kProduct = 0x5678;

// Gives each test its own bus and its own staged, initialized Hublane. Members are destroyed in
// reverse order, so the staged Hublane goes away while the emulated bus below it still exists;
// keep bus declared first.
class UsbEmulated : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here returns from SetUp before the library is loaded. The test body is then not
        // run, but TearDown still is.
        if (!bus.Usable()) {
            GTEST_SKIP() << "needs umockdev-wrapper";
        }
        hublane.Add(HLUSB_FILE, LibraryFileName("HlUsb"));
        ASSERT_TRUE(hublane.Load());
        ASSERT_EQ(hublane->Initialize(), HL_OK);
    }
    void TearDown() override
    {
        // SetUp may have ended before Load filled in the entry points, so the pointer is tested
        // before the call.
        if (hublane->Terminate != nullptr) {
            hublane->Terminate();
        }
    }

    HL_RESULT Open(HL_HANDLE& handle, const std::string& serial = {}, std::uint32_t flags = 0,
                   std::uint16_t product = kProduct)
    {
        // The record carries the text's bare address as an integer, so the text must outlive the
        // call. A std::list never moves its elements, so addresses handed out earlier stay good as
        // more are added.
        serials.push_back(WString(serial.begin(), serial.end()));
        const HL_OPEN_PARAM param{flags, HL_PORT_USB,
                                  serial.empty() ? 0 : reinterpret_cast<std::uintptr_t>(serials.back().c_str()),
                                  HL_USB_DEVICE(kVendor, product)};
        // Clearing the handle keeps a value left from an earlier open from passing for the result
        // of a failed one.
        handle = 0;
        return hublane->Open(&param, &handle);
    }
    // Opens, registers the recorder for data and status events, and locks.
    HL_HANDLE OpenLocked(UsbEvents& events, const std::string& serial = {})
    {
        HL_HANDLE handle = 0;
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one. After a failed open the later calls therefore still run, with whatever
        // handle Open left.
        EXPECT_EQ(Open(handle, serial), HL_OK);
        EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &UsbEvents::Callback, &events), HL_OK);
        EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, &UsbEvents::Callback, &events), HL_OK);
        EXPECT_EQ(hublane->Lock(handle), HL_OK);
        return handle;
    }
    HL_RESULT Send(HL_HANDLE handle, const std::vector<std::uint8_t>& bytes, std::uint32_t* word = nullptr)
    {
        // The count goes to a local first, so callers that do not care about it can leave word
        // null.
        std::uint32_t sent = 0;
        const std::uint8_t none = 0;  // a zero-length packet still needs a buffer
        const HL_RESULT result = hublane->Send(handle, 0, 0, bytes.empty() ? &none : bytes.data(),
                                               static_cast<std::uint32_t>(bytes.size()), &sent);
        if (word != nullptr) {
            *word = sent;
        }
        return result;
    }
    std::uint64_t Property(HL_HANDLE handle, std::uint32_t id)
    {
        std::uint64_t value = 0;
        // On failure the id is printed in hex and the value, normally still 0, is returned; a test
        // expecting 0 would then fail only through this check.
        EXPECT_EQ(hublane->GetProperty(handle, 0, id, &value), HL_OK) << std::hex << id;
        return value;
    }
    std::string String(HL_HANDLE handle, std::uint32_t which)
    {
        char text[256] = {};
        std::uint32_t length = 0;
        const std::uint8_t unused = 0;  // the function reads no input, but Hublane wants a buffer
        EXPECT_EQ(hublane->ExtendFunction(handle, HL_USB_FN_STRING, which, &unused, 0, text, sizeof text, &length),
                  HL_OK);
        // The text is cut by the returned length and not at a terminating zero, so a wrong length
        // shows up in the comparison.
        return std::string(text, length);
    }

    EmulatedBus bus;
    StagedHublane hublane{"usb"};
    std::list<WString> serials;  // the texts the records point to
};

TEST_F(UsbEmulated, OpensByIdsOrBySerialAndTellsTwoDevicesOfOneModelApart)
{
    // The bus counts addresses up from 2, so FIRST-1 sits at 1-2 and SECOND-2 at 1-3. The lookup
    // by port further down depends on this order.
    bus.Plug(kVendor, kProduct, "FIRST-1");
    bus.Plug(kVendor, kProduct, "SECOND-2");
    UsbEvents first;
    UsbEvents second;
    // By serial number; then by ids alone, which passes over the device in
    // use for the first one it can claim.
    const HL_HANDLE chosen = OpenLocked(second, "SECOND-2");
    const HL_HANDLE any = OpenLocked(first);
    EXPECT_EQ(String(chosen, HL_USB_STRING_SERIAL), "SECOND-2");
    EXPECT_EQ(String(any, HL_USB_STRING_SERIAL), "FIRST-1");
    EXPECT_EQ(String(chosen, HL_USB_STRING_MANUFACTURER), "Hublane");
    EXPECT_EQ(String(chosen, HL_USB_STRING_PRODUCT), "Echo");
    // The endpoint numbers come from the emulator's descriptors, and the high speed from the
    // speed=480 attribute it gives each device.
    EXPECT_EQ(Property(chosen, HL_USB_PROP_ENDPOINT_IN), 0x81u);
    EXPECT_EQ(Property(chosen, HL_USB_PROP_ENDPOINT_OUT), 0x01u);
    EXPECT_EQ(Property(chosen, HL_USB_PROP_SPEED), HL_USB_SPEED_HIGH);
    EXPECT_EQ(Property(chosen, HL_USB_PROP_CONNECTED), 1u);

    // Each echo comes back on its own device only.
    ASSERT_EQ(Send(chosen, {'t', 'w', 'o'}), HL_OK);
    ASSERT_EQ(Send(any, {'o', 'n', 'e'}), HL_OK);
    // Send returns once the OUT transfer is done, while the echo arrives through the callback on
    // its own time, so the bytes have to be waited for.
    ASSERT_TRUE(second.WaitBytes(3));
    ASSERT_TRUE(first.WaitBytes(3));
    EXPECT_EQ(second.Bytes(), "two");
    EXPECT_EQ(first.Bytes(), "one");

    // By the port the device is plugged into: the second device is at 1-3.
    EXPECT_EQ(hublane->Close(chosen), HL_OK);
    UsbEvents third;
    // The "@" makes the text a port and not a serial number. The device can be claimed again
    // because its first handle was closed just above.
    const HL_HANDLE byPort = OpenLocked(third, "@1-3");
    EXPECT_EQ(String(byPort, HL_USB_STRING_SERIAL), "SECOND-2");

    // What no device matches, and records the module refuses.
    HL_HANDLE none = 0;
    EXPECT_EQ(Open(none, "@1-9"), HL_USB_ERR_NO_DEVICE);
    // This device exists but byPort holds it, so the answer is busy, unlike the unknown serial
    // number on the next line.
    EXPECT_EQ(Open(none, "SECOND-2"), HL_USB_ERR_BUSY);
    EXPECT_EQ(Open(none, "THIRD-3"), HL_USB_ERR_NO_DEVICE);
    EXPECT_EQ(Open(none, {}, 0, 0x9999), HL_USB_ERR_NO_DEVICE);
    EXPECT_EQ(Open(none, {}, 0x100), HL_USB_ERR_BAD_RECORD);
    // The emulated configuration has interface 0 alone. The missing interface is reported even
    // though both devices are in use at this point.
    EXPECT_EQ(Open(none, {}, 5), HL_USB_ERR_NO_INTERFACE);

    const HL_OPEN_PARAM alive{0, HL_PORT_USB, 0, HL_USB_DEVICE(kVendor, kProduct)};
    const HL_OPEN_PARAM absent{0, HL_PORT_USB, 0, HL_USB_DEVICE(kVendor, 0x9999)};
    EXPECT_EQ(hublane->IsPortAlive(&alive), HL_USB_ERR_BUSY);  // both are in use
    EXPECT_EQ(hublane->IsPortAlive(&absent), HL_USB_ERR_NO_DEVICE);
    EXPECT_EQ(hublane->Close(any), HL_OK);
    // One free device of the model is enough: FIRST-1 has just been closed while SECOND-2 is still
    // held by byPort.
    EXPECT_EQ(hublane->IsPortAlive(&alive), HL_OK);
    EXPECT_EQ(hublane->Close(byPort), HL_OK);
}

TEST_F(UsbEmulated, EchoesAMebibyteInOrderAndAZeroLengthPacket)
{
    bus.Plug(kVendor, kProduct, "ECHO");
    UsbEvents events;
    const HL_HANDLE handle = OpenLocked(events);
    std::vector<std::uint8_t> big(1 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // i * 7 alone would repeat every 256 bytes, and a lost or swapped block could go unseen.
        // The slow term i / 251 shifts each repeat: byte 0 is 0, while byte 256 is (1792 + 1) &
        // 0xFF = 1.
        big[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    std::uint32_t sent = 0;
    ASSERT_EQ(Send(handle, big, &sent), HL_OK);
    EXPECT_EQ(sent, big.size());
    ASSERT_TRUE(events.WaitBytes(big.size()));
    const std::string received = events.Bytes();
    ASSERT_EQ(received.size(), big.size());
    // The recorder returns char, which may be signed, so each one is cast back before comparing;
    // otherwise values from 0x80 up would differ.
    EXPECT_TRUE(std::equal(big.begin(), big.end(), received.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    // With at most one chunk in each data event, a mebibyte needs at least this many events. Short
    // chunks may make it more, hence the lower bound.
    EXPECT_GE(events.DataEvents(), big.size() / HL_USB_RECEIVE_CHUNK);

    // A zero-length packet comes back as a data event without data.
    ASSERT_EQ(Send(handle, {}), HL_OK);
    ASSERT_TRUE(events.WaitEmptyPacket());
    // Both counters still stand at 1048576: the empty packet was sent and received but adds no
    // bytes.
    EXPECT_EQ(Property(handle, HL_USB_PROP_BYTES_SENT), big.size());
    EXPECT_EQ(Property(handle, HL_USB_PROP_BYTES_RECEIVED), big.size());
}

TEST_F(UsbEmulated, ControlTransfersBothWaysAndAStall)
{
    bus.Plug(kVendor, kProduct, "CTRL");
    HL_HANDLE handle = 0;
    // No Lock is taken in this test; the control requests work on a handle that is merely open.
    ASSERT_EQ(Open(handle), HL_OK);
    // Eight setup bytes, then the data. Two-byte fields have the low byte first: 0x34, 0x12 is the
    // value 0x1234, and 4, 0 is a length of 4, matching the four letters behind it.
    const std::vector<std::uint8_t> store{0x40, kStoreRequest, 0x34, 0x12, 0, 0, 4, 0, 'a', 'b', 'c', 'd'};
    std::uint32_t word = 0;
    ASSERT_EQ(hublane->ExtendFunction(handle, HL_USB_FN_CONTROL, 0, store.data(),
                                      static_cast<std::uint32_t>(store.size()), nullptr, 0, nullptr),
              HL_OK);
    // This asks for up to 16 bytes while the device has stored four, so word must come back as 4,
    // the length actually received.
    const std::uint8_t fetch[8] = {0xC0, kFetchRequest, 0, 0, 0, 0, 16, 0};
    char reply[16] = {};
    ASSERT_EQ(hublane->ExtendFunction(handle, HL_USB_FN_CONTROL, 0, fetch, 8, reply, sizeof reply, &word), HL_OK);
    EXPECT_EQ(std::string(reply, word), "abcd");

    const std::uint8_t stall[8] = {0xC0, kStallRequest, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(hublane->ExtendFunction(handle, HL_USB_FN_CONTROL, 0, stall, 8, reply, sizeof reply, &word),
              HL_USB_ERR_STALL);
    // The pipe works on after the stall; a request that does not fit its buffer is refused.
    EXPECT_EQ(hublane->ExtendFunction(handle, HL_USB_FN_CONTROL, 0, fetch, 8, reply, sizeof reply, &word), HL_OK);
    // The setup packet asks for 16 bytes but the reply buffer is given as 4.
    EXPECT_EQ(hublane->ExtendFunction(handle, HL_USB_FN_CONTROL, 0, fetch, 8, reply, 4, &word),
              HL_USB_ERR_BAD_VALUE);
    // Nine bytes are the setup packet and a single data byte, while its length field promises
    // four.
    EXPECT_EQ(hublane->ExtendFunction(handle, HL_USB_FN_CONTROL, 0, store.data(), 9, nullptr, 0, nullptr),
              HL_USB_ERR_BAD_VALUE);
}

TEST_F(UsbEmulated, SendTimesOutAndCancelEndsAWaitingSend)
{
    Watchdog watchdog("USB send timeout and cancel");
    EmulatedDevice& device = bus.Plug(kVendor, kProduct, "STUCK");
    UsbEvents events;
    const HL_HANDLE handle = OpenLocked(events);
    device.SetStuck(true);
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_USB_PROP_SEND_TIMEOUT, 50), HL_OK);
    // The stuck device takes the transfer but never completes it, so only the timeout can end this
    // send.
    EXPECT_EQ(Send(handle, {1, 2, 3}), HL_USB_ERR_TIMEOUT);

    // From here the send must not end by timeout: the result expected below is the cancel.
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_USB_PROP_SEND_TIMEOUT, 0), HL_OK);
    // Written by the sender thread and read only after join, so it needs no lock of its own.
    HL_RESULT result = HL_OK;
    Event done;
    std::thread sender([&] {
        result = Send(handle, {4, 5, 6});
        done.Set();
    });
    // Whether the first cancel came before the transfer started is not
    // known; the transfer running at a cancel ends.
    while (!done.Wait(std::chrono::milliseconds(20))) {
        hublane->CancelOperation(handle);
    }
    sender.join();
    EXPECT_EQ(result, HL_USB_ERR_CANCELLED);

    // The device recovers; the connection was never lost. The IN endpoint
    // halts first: it is cleared and read again, losing nothing.
    device.SetStuck(false);
    device.StallNextIn();
    // The device never echoed the two sends made while it was stuck, so the bytes received are
    // exactly "ok".
    ASSERT_EQ(Send(handle, {'o', 'k'}), HL_OK);
    ASSERT_TRUE(events.WaitBytes(2));
    EXPECT_EQ(events.Bytes(), "ok");
    // No status event means that neither the timeout, the cancel nor the halted endpoint was taken
    // for a lost connection.
    EXPECT_TRUE(events.StatusParams().empty());
}

TEST_F(UsbEmulated, UnplugDuringATransferReleasesTheLockAndReplugReopens)
{
    Watchdog watchdog("USB unplug and replug");
    UsbEvents module;
    // The recorder is registered before the first plug, so it hears of that arrival too; the count
    // of three events below includes it.
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_MODULE, 0, &UsbEvents::Callback, &module), HL_OK);
    EmulatedDevice& device = bus.Plug(kVendor, kProduct, "PLUG");
    ASSERT_TRUE(module.WaitModuleEvents(1));
    UsbEvents events;
    const HL_HANDLE handle = OpenLocked(events);

    // A send waits on the stuck device while the reader's IN transfer is
    // pending (or about to be); the unplug ends both.
    device.SetStuck(true);
    HL_RESULT sendResult = HL_OK;
    std::thread sender([&] { sendResult = Send(handle, {1, 2, 3}); });
    // The unplug must hit a transfer that is really in flight. Without this wait the device could
    // be gone before the send got to it.
    EXPECT_TRUE(device.WaitOutSubmitted(1));
    bus.Unplug(device);
    sender.join();
    EXPECT_EQ(sendResult, HL_USB_ERR_DISCONNECTED);
    ASSERT_TRUE(events.WaitStatus());
    EXPECT_EQ(events.StatusParams().front(),
              (std::vector<std::uint32_t>{HL_USB_STATUS_LOST, HL_USB_LOST_UNPLUGGED}));
    // Losing the device released the lock, so this send is refused for the missing lock and no
    // longer as disconnected.
    EXPECT_EQ(Send(handle, {1}), HL_ERR_NOT_LOCKED);
    EXPECT_EQ(Property(handle, HL_USB_PROP_CONNECTED), 0u);
    // The handle outlives the device, and Lock tries to open it again, which fails while nothing
    // is plugged in.
    EXPECT_EQ(hublane->Lock(handle), HL_USB_ERR_NO_DEVICE);

    // This makes a new emulated device with the same serial number at the next address. It is not
    // stuck, since that setting belonged to the old one.
    bus.Plug(kVendor, kProduct, "PLUG");
    ASSERT_TRUE(module.WaitModuleEvents(3)) << module.ModuleEvents().size();
    // Locking the old handle finds the replugged device and reconnects; no second Open is needed.
    ASSERT_EQ(hublane->Lock(handle), HL_OK);
    ASSERT_EQ(Send(handle, {'b', 'a', 'c', 'k'}), HL_OK);
    ASSERT_TRUE(events.WaitBytes(4));
    EXPECT_EQ(events.Bytes(), "back");
    // The count is still one: coming back raises no status event on the handle.
    EXPECT_EQ(events.StatusParams().size(), 1u);

    const auto notices = module.ModuleEvents();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].first, HL_USB_EVENT_ARRIVED);
    EXPECT_EQ(notices[1].first, HL_USB_EVENT_LEFT);
    EXPECT_EQ(notices[2].first, HL_USB_EVENT_ARRIVED);
    EXPECT_EQ(notices[0].second, (std::vector<std::uint32_t>{kVendor, kProduct, 1, 2}));
    // The last two numbers are bus and address. The replugged device has moved from address 2 to
    // 3, so it was not recognized by its port.
    EXPECT_EQ(notices[2].second, (std::vector<std::uint32_t>{kVendor, kProduct, 1, 3}));
    std::uint64_t hotplug = 0;
    EXPECT_EQ(hublane->GetCapability(handle, 0, HL_USB_CAP_HOTPLUG, &hotplug), HL_OK);
    EXPECT_EQ(hotplug, 1u);
}

TEST_F(UsbEmulated, HeldReceiveKeepsWhatTheDeviceSaidFirst)
{
    EmulatedDevice& device = bus.Plug(kVendor, kProduct, "TALKER");
    // The bytes are queued before anything is opened, and stay with the device until a read
    // fetches them.
    device.Speak({'h', 'e', 'l', 'l', 'o'});
    HL_HANDLE handle = 0;
    ASSERT_EQ(Open(handle, {}, HL_USB_OPEN_HOLD_RECEIVE), HL_OK);
    EXPECT_EQ(Property(handle, HL_USB_PROP_RECEIVE), 0u);
    // No read has been started at all, so nothing could be fetched and dropped before the callback
    // is registered.
    EXPECT_EQ(device.InSubmitted(), 0u);
    UsbEvents events;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &UsbEvents::Callback, &events), HL_OK);
    // Writing 0 while receiving is still held changes nothing and is accepted. Once receiving has
    // started, the same write is refused, as the last line checks.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_USB_PROP_RECEIVE, 0), HL_OK);
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_USB_PROP_RECEIVE, 1), HL_OK);
    ASSERT_TRUE(events.WaitBytes(5));
    EXPECT_EQ(events.Bytes(), "hello");
    EXPECT_EQ(Property(handle, HL_USB_PROP_RECEIVE), 1u);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_USB_PROP_RECEIVE, 0), HL_USB_ERR_BAD_VALUE);
}

TEST_F(UsbEmulated, AKernelDriverIsDetachedOnlyWhenAskedAndGivenBackAtClose)
{
    EmulatedDevice& device = bus.Plug(kVendor, kProduct, "KERNEL");
    device.BindKernelDriver();
    HL_HANDLE handle = 0;
    // Without the flag the claim fails against the bound driver, and the failed open must leave
    // that driver in place.
    EXPECT_EQ(Open(handle), HL_USB_ERR_BUSY);
    EXPECT_TRUE(device.KernelDriverBound());

    UsbEvents events;
    ASSERT_EQ(Open(handle, {}, HL_USB_OPEN_DETACH_KERNEL_DRIVER), HL_OK);
    EXPECT_FALSE(device.KernelDriverBound());
    EXPECT_EQ(Property(handle, HL_USB_PROP_DETACH_KERNEL_DRIVER), 1u);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &UsbEvents::Callback, &events), HL_OK);
    ASSERT_EQ(hublane->Lock(handle), HL_OK);
    ASSERT_EQ(Send(handle, {'k'}), HL_OK);
    ASSERT_TRUE(events.WaitBytes(1));

    // A reset claims again: with the property cleared, the driver that
    // got the interface back in between keeps it.
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_USB_PROP_DETACH_KERNEL_DRIVER, 0), HL_OK);
    EXPECT_EQ(hublane->ResetDevice(handle), HL_USB_ERR_BUSY);
    EXPECT_TRUE(device.KernelDriverBound());
    // The failed reset leaves the handle usable: with the property set again, the next reset
    // detaches the driver and succeeds.
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_USB_PROP_DETACH_KERNEL_DRIVER, 1), HL_OK);
    ASSERT_EQ(hublane->ResetDevice(handle), HL_OK);
    EXPECT_FALSE(device.KernelDriverBound());
    EXPECT_EQ(hublane->Close(handle), HL_OK);
    EXPECT_TRUE(device.KernelDriverBound());
}

// hlctl in a child process, which sees the same emulated bus: the echo
// device picked out by its serial number among two of one model.
TEST_F(UsbEmulated, HlctlSendsToAnEchoDeviceNamedByIdsAndSerial)
{
    using ::testing::HasSubstr;
    bus.Plug(kVendor, kProduct, "OTHER");
    bus.Plug(kVendor, kProduct, "ECHO-9");
    // The child loads Hublane and the module from its own directory, separate from the fixture's
    // staging. The fixture's Hublane opens no device here, so both are free for the child.
    StagingDir stage("hlctl-usb");
    stage.Add(BuiltLibrary(), HLCTL_HUBLANE_STAGED_NAME);
    stage.Add(HLUSB_FILE, LibraryFileName("HlUsb"));
    const auto tool = stage.Add(HLCTL_FILE, std::filesystem::path(HLCTL_FILE).filename());

    auto run = RunProgram(tool, {"send", "usb", "1234:5678/ECHO-9", "ping", "--wait-reply", "2000"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The reply must be the four bytes just sent, which shows that the tool both wrote to the
    // device and read from it.
    EXPECT_THAT(run.out, HasSubstr("data 0x10000001 4 bytes: ping"));

    run = RunProgram(tool, {"alive", "usb", "1234:5678"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    run = RunProgram(tool, {"alive", "usb", "1234:5678/NOT-HERE"});
    // Exit code 1 stands for a well-formed request that failed; the malformed addresses below must
    // give 2 instead.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("HL_USB_ERR_NO_DEVICE"));
    // In turn: a vendor id that is too short, the wrong separator, a vendor id of zero, and a
    // slash with no serial number after it.
    for (const char* bad : {"12:5678", "1234-5678", "0000:5678", "1234:5678/"}) {
        run = RunProgram(tool, {"alive", "usb", bad});
        EXPECT_EQ(run.exitCode, 2) << bad << ": " << run.err;
    }
}

}  // namespace
}  // namespace hublane::test
