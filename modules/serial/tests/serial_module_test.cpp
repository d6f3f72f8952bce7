// HlSerial through Hublane's exports: the library staged with the module
// under its file name and the capture trace-log library, the far end of the
// line held by the test.
#include <hublane/hl_serial.h>
#include "serial_peer.h"
#include "support/shipped_module_fixture.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace hublane::test {
namespace {

// The events of one connection, as its callbacks received them.
class EventSink {
public:
    // Runs on the module's reader thread while the test thread waits in the methods below, hence
    // the mutex. self is the sink given at registration. Every code is recorded, but only data
    // events add bytes, so m_data is the received stream in order, however it was cut into events.
    static HL_RESULT Callback(std::uint32_t code, std::uint32_t, const std::uint32_t*, std::uint32_t length,
                              const void* data, void* self)
    {
        auto* sink = static_cast<EventSink*>(self);
        std::lock_guard<std::mutex> lock(sink->m_mutex);
        sink->m_codes.push_back(code);
        if (code == HL_SERIAL_EVENT_DATA) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            sink->m_data.insert(sink->m_data.end(), bytes, bytes + length);
            sink->m_largest = std::max<std::size_t>(sink->m_largest, length);
        }
        sink->m_changed.notify_all();
        return HL_OK;
    }
    // Waits (bounded) until count data bytes arrived; returns them.
    std::vector<std::uint8_t> WaitData(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The result of the wait is ignored: after a timeout the caller gets what did arrive, and
        // its comparison with the expected bytes fails and shows the difference.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_data.size() >= count; });
        return m_data;
    }
    bool WaitCode(std::uint32_t code)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Searches the whole history, so an event raised before this call is found as well.
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(m_codes.begin(), m_codes.end(), code) != m_codes.end();
        });
    }
    // The most bytes one data event carried.
    std::size_t Largest()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_largest;
    }
    std::vector<std::uint32_t> Codes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::uint32_t> m_codes;
    std::vector<std::uint8_t> m_data;
    std::size_t m_largest = 0;
};

class SerialModuleTest : public ShippedModuleFixture {
protected:
    SerialModuleTest() : ShippedModuleFixture("hlserial", HLSERIAL_FILE, "HlSerial") {}

    // Needs a far end; skips the test when there is none.
    bool StartPeer(PeerKind kind = PeerKind::Pty)
    {
        // GTEST_SKIP leaves just the function it stands in, so this reports false and the test has
        // to skip itself.
        std::string why;
        peer = SerialPeer::Make(kind, why);
        if (!peer) {
            std::fprintf(stderr, "skipped: %s\n", why.c_str());
        }
        return peer != nullptr;
    }

    HL_RESULT Open(const WString& path, std::uint64_t settings, HL_HANDLE& handle)
    {
        m_paths.push_back(path);
        HL_OPEN_PARAM param{0, HL_PORT_SERIAL, reinterpret_cast<std::uintptr_t>(m_paths.back().c_str()), settings};
        handle = 0;
        return hublane->Open(&param, &handle);
    }
    // Opens the peer's device, locks it, and registers sink for data and
    // status events.
    HL_HANDLE OpenLocked(EventSink& sink, std::uint64_t settings = 0)
    {
        HL_HANDLE handle = 0;
        // Expectations rather than assertions, because an ASSERT macro cannot be used in a
        // function that returns a value. Both callbacks are in place when this returns, so what
        // the peer writes afterwards cannot arrive before the sink is registered.
        EXPECT_EQ(Open(peer->Path(), settings, handle), HL_OK);
        EXPECT_EQ(hublane->Lock(handle), HL_OK);
        EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &EventSink::Callback, &sink), HL_OK);
        EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, &EventSink::Callback, &sink), HL_OK);
        return handle;
    }
    HL_RESULT Send(HL_HANDLE handle, const std::vector<std::uint8_t>& bytes, std::uint32_t& word)
    {
        return hublane->Send(handle, 0, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &word);
    }
    std::uint64_t Property(HL_HANDLE handle, std::uint32_t id)
    {
        std::uint64_t value = 0;
        EXPECT_EQ(hublane->GetProperty(handle, 0, id, &value), HL_OK) << "property " << id;
        return value;
    }

    std::unique_ptr<SerialPeer> peer;

private:
    std::vector<WString> m_paths;  // kept alive: the record points to them
};

std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // i * 7 alone would repeat every 256 bytes; adding i / 256 shifts each block by one, so a
        // lost or doubled block shows. Byte 0 is 0, and byte 256 is 1792 + 1, which is 1 after the
        // cast.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    return bytes;
}

class SerialLine : public SerialModuleTest, public ::testing::WithParamInterface<PeerKind> {};

TEST_P(SerialLine, SendsAndReceivesByteForByte)
{
    if (!StartPeer(GetParam())) {
        GTEST_SKIP();
    }
    EventSink sink;
    const HL_HANDLE handle =
        OpenLocked(sink, HL_SERIAL_SETTINGS(115200, 8, HL_SERIAL_PARITY_NONE, HL_SERIAL_STOP_1, 0, 0));

    const auto out = Pattern(10000);
    std::uint32_t word = 0;
    ASSERT_EQ(Send(handle, out, word), HL_OK);
    EXPECT_EQ(word, out.size());
    std::vector<std::uint8_t> atPeer;
    ASSERT_TRUE(peer->Read(out.size(), atPeer));
    EXPECT_EQ(atPeer, out);

    // More than two full events can hold (2 * 4096 = 8192), so the sink has to put the stream
    // together from at least three.
    const auto in = Pattern(9000);
    ASSERT_TRUE(peer->Write(in));
    EXPECT_EQ(sink.WaitData(in.size()), in);
    // A status event such as a lost line would show up here as a foreign code.
    for (auto code : sink.Codes()) {
        EXPECT_EQ(code, HL_SERIAL_EVENT_DATA);
    }
    // Neither counter can lag: DoSend adds to the sent count before it returns, and the reader
    // adds to the received count before it raises the event the sink waited for.
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_BYTES_SENT), out.size());
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_BYTES_RECEIVED), in.size());
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

// The bytes that flow control, C strings and sign extension trip over, and a
// burst longer than one event, both ways; with and without a read gap,
// events never exceed the documented size.
TEST_P(SerialLine, SpecialBytesAndABurstPassBothWays)
{
    if (!StartPeer(GetParam())) {
        GTEST_SKIP();
    }
    const std::vector<std::uint8_t> special = {0x00, 0x11, 0x13, 0xff, 0x11, 0x11, 0x13, 0x00,
                                               0xff, 0xff, 0x13, 0x13, 0x00, 0x00, 0x11, 0xff};
    const auto burst = Pattern(5000);
    // The two gaps take different paths through the reader. With 0 the bytes of a read go out at
    // once. With 20 they are gathered, so a burst of 5000 without a pause would fill one event of
    // 4096 and leave 904 for the timeout to flush. Each pass opens the device anew with a sink of
    // its own.
    for (std::uint16_t gapMs : {0, 20}) {
        SCOPED_TRACE("read gap " + std::to_string(gapMs) + " ms");
        EventSink sink;
        const HL_HANDLE handle =
            OpenLocked(sink, HL_SERIAL_SETTINGS(115200, 8, HL_SERIAL_PARITY_NONE, HL_SERIAL_STOP_1, 0, gapMs));
        // Grows along with the sink, which keeps the bytes of both parts: 16 after the first and
        // 5016 after the second.
        std::vector<std::uint8_t> expected;
        const std::vector<std::uint8_t>* const parts[] = {&special, &burst};
        for (const auto* bytes : parts) {
            std::uint32_t word = 0;
            ASSERT_EQ(Send(handle, *bytes, word), HL_OK);
            EXPECT_EQ(word, bytes->size());
            std::vector<std::uint8_t> atPeer;
            ASSERT_TRUE(peer->Read(bytes->size(), atPeer));
            EXPECT_EQ(atPeer, *bytes);

            ASSERT_TRUE(peer->Write(*bytes));
            expected.insert(expected.end(), bytes->begin(), bytes->end());
            EXPECT_EQ(sink.WaitData(expected.size()), expected);
        }
        EXPECT_LE(sink.Largest(), 4096u);
        EXPECT_EQ(hublane->Close(handle), HL_OK);
    }
}

TEST_P(SerialLine, HangUpOfTheFarEndIsAStatusEvent)
{
    if (!StartPeer(GetParam())) {
        GTEST_SKIP();
    }
    EventSink sink;
    // Settings of 0 are valid and stand for the defaults that UnpackSettings fills in.
    const HL_HANDLE handle = OpenLocked(sink);
    if (!peer->HangUp()) {
        EXPECT_EQ(hublane->Close(handle), HL_OK);
        GTEST_SKIP() << "this far end cannot hang the line up";
    }
    // The reader raises this when a read ends with something other than success, a timeout or an
    // interruption. It then leaves its loop, and the close below still has to join it and succeed.
    EXPECT_TRUE(sink.WaitCode(HL_SERIAL_EVENT_LINE_LOST));
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

// A device that sends on its own: with the hold flag, what it sent before
// the application registered waits in the line's buffer and arrives whole
// once the receive property is written.
TEST_P(SerialLine, HeldReceiveDeliversWhatCameBeforeRegistration)
{
    if (!StartPeer(GetParam())) {
        GTEST_SKIP();
    }
    // Held in a local for the whole test, because param points into it and is used for two opens.
    const WString path = peer->Path();
    HL_OPEN_PARAM param{HL_SERIAL_OPEN_HOLD_RECEIVE, HL_PORT_SERIAL,
                        reinterpret_cast<std::uintptr_t>(path.c_str()),
                        HL_SERIAL_SETTINGS(115200, 8, HL_SERIAL_PARITY_NONE, HL_SERIAL_STOP_1, 0, 0)};
    HL_HANDLE handle = 0;
    ASSERT_EQ(hublane->Open(&param, &handle), HL_OK);
    const auto first = Pattern(3000);
    ASSERT_TRUE(peer->Write(first));
    // 0 means that receiving is held, so the bytes just written have not been read by the module.
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_RECEIVE), 0u);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_SERIAL_PROP_RECEIVE, 0), HL_OK) << "still held";

    EventSink sink;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &EventSink::Callback, &sink), HL_OK);
    // Still 0 although a callback is registered: registering does not release the hold, only
    // writing 1 to the property does.
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_BYTES_RECEIVED), 0u);
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_SERIAL_PROP_RECEIVE, 1), HL_OK);
    EXPECT_EQ(sink.WaitData(first.size()), first);
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_RECEIVE), 1u);
    // Once released, the hold cannot be taken back on this connection, so the 0 that was accepted
    // above is now refused. 2 is no value of the property at all.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_SERIAL_PROP_RECEIVE, 0), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_SERIAL_PROP_RECEIVE, 2), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(hublane->Close(handle), HL_OK);

    // Closed while still held: the reader ends without having read.
    ASSERT_EQ(hublane->Open(&param, &handle), HL_OK);
    // The second open starts with fresh shared state, so the release done on the first connection
    // does not carry over. The close then has to wake a reader that is waiting in the hold, or
    // joining it would never end.
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_RECEIVE), 0u);
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

// Runs each SerialLine test once per kind of far end, with the kind's name in the test name
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Peers, SerialLine, ::testing::Values(PeerKind::Pty, PeerKind::Socat),
                         [](const auto& info) { return std::string(PeerName(info.param)); });

TEST_F(SerialModuleTest, BadInputGetsAClearCode)
{
    StagingDir dir("serial");
    const auto file = dir.Path() / "plain-file";
    std::ofstream(file) << "not a device";
    // Eight characters longer than the limit and without a terminator, so reading must stop at
    // HL_SERIAL_MAX_PATH and refuse the text.
    std::vector<HL_WCHAR> unterminated(HL_SERIAL_MAX_PATH + 8, HL_WCHAR('x'));

    struct Case {
        const char* what;
        std::uint32_t portNumber;
        const HL_WCHAR* path;
        std::uint64_t settings;
        HL_RESULT expected;
    };
    const WString missing = ToWString(dir.Path() / "no-such-tty");
    const WString plain = ToWString(file);
    const Case cases[] = {
        {"no path, a port number that names no device", 250, nullptr, 0, HL_SERIAL_ERR_NO_DEVICE},
        {"unterminated path", 0, unterminated.data(), 0, HL_ERR_INVALID_PARAMETER},
        {"missing device", 0, missing.c_str(), 0, HL_SERIAL_ERR_NO_DEVICE},
        {"a plain file", 0, plain.c_str(), 0, HL_SERIAL_ERR_NOT_A_DEVICE},
        {"9 data bits", 0, missing.c_str(), HL_SERIAL_SETTINGS(9600, 9, 0, 0, 0, 0), HL_ERR_INVALID_PARAMETER},
        {"parity 7", 0, missing.c_str(), HL_SERIAL_SETTINGS(9600, 8, 7, 0, 0, 0), HL_ERR_INVALID_PARAMETER},
        {"flow 3", 0, missing.c_str(), HL_SERIAL_SETTINGS(9600, 8, 0, 0, 3, 0), HL_ERR_INVALID_PARAMETER},
    };
    // The cases with bad settings name a missing device on purpose. Open must refuse the settings
    // before it looks for the device, while IsPortAlive never unpacks them and so reports the
    // missing device for the same record.
    for (const auto& c : cases) {
        HL_OPEN_PARAM param{c.portNumber, HL_PORT_SERIAL, reinterpret_cast<std::uintptr_t>(c.path), c.settings};
        HL_HANDLE handle = 0;
        EXPECT_EQ(hublane->Open(&param, &handle), c.expected) << c.what;
        EXPECT_EQ(hublane->IsPortAlive(&param), c.settings == 0 ? c.expected : HL_SERIAL_ERR_NO_DEVICE)
            << c.what << " (alive ignores the settings)";
    }
}

TEST_F(SerialModuleTest, SendOfNothingAndUnknownIdsAreRefused)
{
    if (!StartPeer()) {
        GTEST_SKIP();
    }
    EventSink sink;
    const HL_HANDLE handle = OpenLocked(sink);
    const std::uint8_t byte = 0;
    // Starts at a value other than 0, so the check below proves that the refused send wrote to it.
    std::uint32_t word = 77;
    EXPECT_EQ(hublane->Send(handle, 0, 0, &byte, 0, &word), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(word, 0u);
    std::uint64_t value = 0;
    EXPECT_EQ(hublane->GetProperty(handle, 0, 99, &value), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hublane->GetCapability(handle, 99, 0, &value), HL_ERR_NOT_SUPPORTED);
    // The module accepts an extend function only when its first value is 0, so 1 with 2 is
    // refused.
    EXPECT_EQ(hublane->ExtendFunction(handle, 1, 2, &byte, 1, nullptr, 0, nullptr), HL_ERR_NOT_SUPPORTED);
}

TEST_F(SerialModuleTest, PropertiesReadAndChangeTheLine)
{
    if (!StartPeer()) {
        GTEST_SKIP();
    }
    EventSink sink;
    // Every field but flow differs from its default, so a field lost on the way in or out would
    // show when the packed value is read back.
    const std::uint64_t settings = HL_SERIAL_SETTINGS(19200, 7, HL_SERIAL_PARITY_ODD, HL_SERIAL_STOP_2, 0, 5);
    const HL_HANDLE handle = OpenLocked(sink, settings);
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_BAUD_RATE), 19200u);
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_LINE_SETTINGS), settings);

    // Changes the rate alone: the parity, stop bits, 7 data bits and gap of 5 must survive, as the
    // next check shows.
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_SERIAL_PROP_BAUD_RATE, 38400), HL_OK);
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_LINE_SETTINGS),
              HL_SERIAL_SETTINGS(38400, 7, HL_SERIAL_PARITY_ODD, HL_SERIAL_STOP_2, 0, 5));
    // Refused values leave the line as it was.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_SERIAL_PROP_BAUD_RATE, 0), HL_ERR_INVALID_PARAMETER);
    // The lower 32 bits of this value are 0, so it must be refused before it is narrowed to a
    // 32-bit rate.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_SERIAL_PROP_BAUD_RATE, 1ull << 32), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(
        hublane->SetProperty(handle, 0, HL_SERIAL_PROP_LINE_SETTINGS, HL_SERIAL_SETTINGS(9600, 4, 0, 0, 0, 0)),
        HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_BAUD_RATE), 38400u);
    // In range, but no rate this system can set.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_SERIAL_PROP_BAUD_RATE, 12345), HL_SERIAL_ERR_SETTINGS);
    // This rate passed the range check and was turned down by the port itself. The stored settings
    // must not have taken it over.
    EXPECT_EQ(Property(handle, HL_SERIAL_PROP_BAUD_RATE), 38400u);

    std::uint64_t value = 0;
    ASSERT_EQ(hublane->GetCapability(handle, HL_SERIAL_CAP_MAX_EVENT, 0, &value), HL_OK);
    EXPECT_EQ(value, 4096u);
    ASSERT_EQ(hublane->GetCapability(handle, HL_SERIAL_CAP_PARITY, 0, &value), HL_OK);
    EXPECT_EQ(value & 0x7u, 0x7u) << "none, odd and even everywhere";
}

TEST_F(SerialModuleTest, LockShutsOutASecondConnection)
{
    if (!StartPeer()) {
        GTEST_SKIP();
    }
    HL_HANDLE first = 0;
    HL_HANDLE second = 0;
    ASSERT_EQ(Open(peer->Path(), 0, first), HL_OK);
    ASSERT_EQ(hublane->Lock(first), HL_OK);
    // The device is there, but the first connection holds it exclusively, so a second open and the
    // probe below both get the busy code rather than a missing device.
    EXPECT_EQ(Open(peer->Path(), 0, second), HL_SERIAL_ERR_BUSY);
    HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
    const WString path = peer->Path();
    param.moduleValue8 = reinterpret_cast<std::uintptr_t>(path.c_str());
    EXPECT_EQ(hublane->IsPortAlive(&param), HL_SERIAL_ERR_BUSY);

    ASSERT_EQ(hublane->Unlock(first), HL_OK);
    ASSERT_EQ(Open(peer->Path(), 0, second), HL_OK);
    EXPECT_EQ(hublane->IsPortAlive(&param), HL_OK);
    // Exclusive access is refused while the second connection is open, and works again once that
    // one is closed.
    EXPECT_EQ(hublane->Lock(first), HL_SERIAL_ERR_BUSY) << "another connection has the device open";
    ASSERT_EQ(hublane->Close(second), HL_OK);
    EXPECT_EQ(hublane->Lock(first), HL_OK);
    // Closing the port gives the lock up with it.
    ASSERT_EQ(hublane->PortClose(first), HL_OK);
    EXPECT_EQ(Open(peer->Path(), 0, second), HL_OK);
}

TEST_F(SerialModuleTest, CancelAndCloseEndABlockedSend)
{
    if (!StartPeer()) {
        GTEST_SKIP();
    }
    Watchdog watchdog("blocked serial send");
    EventSink sink;
    const HL_HANDLE handle = OpenLocked(sink);
    // 4 << 20 is 4194304 bytes.
    const auto big = Pattern(4 << 20);  // the peer never reads: the line fills up

    // The cancel is repeated until the send is seen to end: whether it came
    // before the send started waiting is not known.
    for (bool byClose : {false, true}) {
        std::uint32_t word = 0;
        HL_RESULT result = HL_OK;
        Event done;
        // Writes result and word on its own thread; the test reads them after the join, so they
        // need no lock.
        std::thread sender([&] {
            result = Send(handle, big, word);
            done.Set();
        });
        // Each round gives the send 20 ms to end before it is cancelled or closed again. Further
        // calls after the port is closed do no harm, as CloseDevice then returns without doing
        // anything.
        while (!done.Wait(std::chrono::milliseconds(20))) {
            if (byClose) {
                hublane->PortClose(handle);
            } else {
                hublane->CancelOperation(handle);
            }
        }
        sender.join();
        if (!byClose) {
            EXPECT_EQ(result, HL_SERIAL_ERR_CANCELLED);
        } else {
            // Closed before the send reached the module, or ended by the close.
            EXPECT_TRUE(result == HL_SERIAL_ERR_CANCELLED || result == HL_ERR_PORT_CLOSED) << std::hex << result;
        }
        // Some bytes may have gone out before the send was ended, so word need not be 0, but it
        // cannot be the full size.
        EXPECT_LT(word, big.size());
    }
    // The port is closed already, yet the handle is still open and closing it must succeed.
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

// An application callback that closes its own connection runs on the
// module's reader thread, which the close must neither join nor outlive.
TEST_F(SerialModuleTest, CallbackMayCloseItsOwnConnection)
{
    if (!StartPeer()) {
        GTEST_SKIP();
    }
    struct Closer {
        const HublaneApi* api = nullptr;
        HL_HANDLE handle = 0;
        HL_RESULT result = 1;
        Event done;
        static HL_RESULT Callback(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                                  void* self)
        {
            auto* closer = static_cast<Closer*>(self);
            // Closes on the first event and not again. result is stored before done is set, so the
            // test thread reads it after waiting for done.
            if (!closer->done.IsSet()) {
                closer->result = closer->api->Close(closer->handle);
                closer->done.Set();
            }
            return HL_OK;
        }
    } closer;
    closer.api = &hublane.Api();
    ASSERT_EQ(Open(peer->Path(), 0, closer.handle), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, closer.handle, &Closer::Callback, &closer), HL_OK);
    // The connection was opened with a read gap of 0, so the first bytes read are raised at once
    // and bring the callback up on the reader thread.
    ASSERT_TRUE(peer->Write({1, 2, 3}));
    ASSERT_TRUE(closer.done.Wait());
    EXPECT_EQ(closer.result, HL_OK);
    // Shutting the module down waits for the reader thread to end.
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

}  // namespace
}  // namespace hublane::test
