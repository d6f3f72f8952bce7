// HlParallel through Hublane's exports: the library staged with the module
// under its file name and the capture trace-log library; a pipe, a
// pseudo-terminal or a file stands in for the printer port.
#include <hublane/hl_parallel.h>
#include "parallel_peer.h"
#include "support/shipped_module_fixture.h"
#include "support/staging.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace hublane::test {
namespace {

// The events of one connection, as its callbacks received them.
class EventSink {
public:
    // One delivered event: its code and a copy of its words, so the record outlives the callback.
    // Payload bytes are not kept here but joined in m_data.
    struct Seen {
        std::uint32_t code;
        std::vector<std::uint32_t> words;
    };

    // Static, so that its address fits RegisterCallback; the sink itself travels as the self
    // pointer and so has to outlive the registration. It runs on the module's thread while the
    // test thread waits.
    static HL_RESULT Callback(std::uint32_t code, std::uint32_t count, const std::uint32_t* words,
                              std::uint32_t length, const void* data, void* self)
    {
        auto* sink = static_cast<EventSink*>(self);
        std::lock_guard<std::mutex> lock(sink->m_mutex);
        sink->m_seen.push_back({code, std::vector<std::uint32_t>(words, words + count)});
        // The bytes are appended without regard to how the module split them. 300 bytes that
        // arrive as 100 and then 200 compare equal to one event of 300.
        if (code == HL_PAR_EVENT_DATA) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            sink->m_data.insert(sink->m_data.end(), bytes, bytes + length);
        }
        sink->m_changed.notify_all();
        return HL_OK;
    }
    // Waits (bounded) until count data bytes arrived; returns them.
    std::vector<std::uint8_t> WaitData(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // On a timeout this returns what has come so far, so the caller's comparison fails and
        // shows the shortfall. It may also return more than count bytes.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_data.size() >= count; });
        return m_data;
    }
    // Waits (bounded) for an event with the code and first word.
    bool WaitFor(std::uint32_t code, std::uint32_t firstWord)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate runs with m_mutex held, so it has to use Count; CountOf would lock the
        // same non-recursive mutex a second time.
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return Count(code, firstWord) > 0; });
    }
    std::size_t CountOf(std::uint32_t code, std::uint32_t firstWord)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Count(code, firstWord);
    }
    std::size_t Total()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen.size();
    }

private:
    // The caller must hold m_mutex. An event without words never matches, which also keeps
    // words[0] from being read on an empty vector.
    std::size_t Count(std::uint32_t code, std::uint32_t firstWord) const
    {
        return static_cast<std::size_t>(std::count_if(m_seen.begin(), m_seen.end(), [&](const Seen& seen) {
            return seen.code == code && !seen.words.empty() && seen.words[0] == firstWord;
        }));
    }

    // Guards m_seen and m_data, which the callback fills on one thread and the test reads on
    // another.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
    std::vector<std::uint8_t> m_data;
};

class ParallelModuleTest : public ShippedModuleFixture {
protected:
    ParallelModuleTest() : ShippedModuleFixture("hlparallel", HLPARALLEL_FILE, "HlParallel") {}

    // With value0 left at 0 the record names its port by path and not by number. The same word
    // carries the hold flag.
    HL_OPEN_PARAM Record(const WString& path, std::uint32_t value0 = 0, std::uint64_t timings = 0)
    {
        // The record stores the address of the text as an integer, so it has to point into this
        // stored copy. That lets a caller pass a temporary such as peer->Path() and use the record
        // in a later statement.
        m_paths.push_back(path);
        return HL_OPEN_PARAM{value0, HL_PORT_PARALLEL, reinterpret_cast<std::uintptr_t>(m_paths.back().c_str()),
                             timings};
    }
    // Opens the path held, locks it, registers sink for data and status
    // events and releases the hold, so that sink sees every event.
    HL_HANDLE OpenLocked(const WString& path, EventSink& sink, std::uint64_t timings = HL_PAR_TIMINGS(0, 5))
    {
        // The default timings, HL_PAR_TIMINGS(0, 5), mean no send timeout and a poll every 5 ms,
        // which keeps the waits for poller events short.
        HL_OPEN_PARAM param = Record(path, HL_PAR_OPEN_HOLD_RECEIVE, timings);
        HL_HANDLE handle = 0;
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void and this one
        // returns the handle.
        EXPECT_EQ(hublane->Open(&param, &handle), HL_OK);
        EXPECT_EQ(hublane->Lock(handle), HL_OK);
        EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &EventSink::Callback, &sink), HL_OK);
        EXPECT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, &EventSink::Callback, &sink), HL_OK);
        // This has to stay the last step. Released any earlier, the poller could raise its
        // one-time notices before the callbacks are in place, and tests that wait for them would
        // time out.
        EXPECT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_RECEIVE, 1), HL_OK);
        return handle;
    }
    // word receives the number of bytes taken, which has a meaning on a timeout too: it then tells
    // how far the send came.
    HL_RESULT Send(HL_HANDLE handle, const std::vector<std::uint8_t>& bytes, std::uint32_t& word)
    {
        return hublane->Send(handle, 0, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &word);
    }
    // Callers that expect a refusal pass its code as expected and drop the value returned.
    std::uint64_t Property(HL_HANDLE handle, std::uint32_t id, HL_RESULT expected = HL_OK)
    {
        std::uint64_t value = 0;
        EXPECT_EQ(hublane->GetProperty(handle, 0, id, &value), expected) << "property " << id;
        return value;
    }
    std::uint64_t Capability(HL_HANDLE handle, std::uint32_t id)
    {
        std::uint64_t value = 0;
        EXPECT_EQ(hublane->GetCapability(handle, id, 0, &value), HL_OK) << "capability " << id;
        return value;
    }

private:
    std::vector<WString> m_paths;  // kept alive: the records point to them
};

// Test bytes in which a loss or a swap shows. The factor 7 is odd, so 256 bytes in a row are all
// different, and i / 256 shifts each following block by one. With seed 0, byte 0 is 0, byte 1 is 7
// and byte 256 is 1792 + 1, which is 1 after the cast, so a dropped block of 256 does not go
// unnoticed.
std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed = 0)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256 + seed);
    }
    return bytes;
}

class ParallelPath : public ParallelModuleTest, public ::testing::WithParamInterface<PeerKind> {
protected:
    // Returns false when the kind cannot be set up here. The test body has to call GTEST_SKIP
    // itself, because that macro only returns from the function it stands in.
    bool StartPeer()
    {
        std::string why;
        peer = ParallelPeer::Make(GetParam(), why);
        if (!peer) {
            std::fprintf(stderr, "skipped: %s\n", why.c_str());
        }
        return peer != nullptr;
    }
    // Owned by the fixture, so the far end stays open until the test body has returned.
    std::unique_ptr<ParallelPeer> peer;
};

TEST_P(ParallelPath, WrittenBytesArriveIntactAndInOrder)
{
    if (!StartPeer()) {
        GTEST_SKIP();
    }
    Watchdog watchdog("parallel data path");
    EventSink sink;
    const HL_HANDLE handle = OpenLocked(peer->Path(), sink);

    // Sends of several sizes, one larger than any pipe buffer, read at the
    // far end while they are written.
    std::vector<std::uint8_t> all;
    std::vector<std::vector<std::uint8_t>> sends;
    for (std::size_t size : {1, 1000, 300000, 5}) {
        // The seed is the index of the send, 0 to 3, so each send starts with a different byte and
        // two swapped sends would not compare equal.
        sends.push_back(Pattern(size, static_cast<unsigned>(sends.size())));
        all.insert(all.end(), sends.back().begin(), sends.back().end());
    }
    std::vector<std::uint8_t> atPeer;
    bool read = false;
    std::thread reader([&] { read = peer->Read(all.size(), atPeer); });
    for (const auto& bytes : sends) {
        std::uint32_t word = 0;
        EXPECT_EQ(Send(handle, bytes, word), HL_OK);
        // A send that succeeds reports its full length, also when the bytes had to go out in
        // several pieces.
        EXPECT_EQ(word, bytes.size());
    }
    reader.join();
    ASSERT_TRUE(read);
    EXPECT_TRUE(atPeer == all) << "the bytes arrived changed or out of order";
    // The counter runs over the whole connection: 1 + 1000 + 300000 + 5 = 301006.
    EXPECT_EQ(Property(handle, HL_PAR_PROP_BYTES_SENT), all.size());
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

TEST_P(ParallelPath, StoppedReaderGivesTheTimeoutAndTheCancel)
{
    if (!StartPeer()) {
        GTEST_SKIP();
    }
    Watchdog watchdog("parallel send held back");
    EventSink sink;
    const HL_HANDLE handle = OpenLocked(peer->Path(), sink);
    const auto big = Pattern(4 << 20);  // the peer never reads: the stand-in fills up

    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_SEND_TIMEOUT, 200), HL_OK);
    std::uint32_t word = 0;
    EXPECT_EQ(Send(handle, big, word), HL_PAR_ERR_TIMEOUT);
    EXPECT_LT(word, big.size());
    // The part that got through before the timeout counts as sent. This is the connection's first
    // send, so the counter equals word exactly.
    EXPECT_EQ(Property(handle, HL_PAR_PROP_BYTES_SENT), word);

    // Without a timeout only the cancel ends it, and then the close. The
    // cancel is repeated until the send is seen to end: whether it came
    // before the send started waiting is not known.
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_SEND_TIMEOUT, 0), HL_OK);
    // The cancel goes first because it leaves the port open for a second send; after the close no
    // further send could start.
    for (bool byClose : {false, true}) {
        // Written by the sender thread and read only after the join, so it needs no lock.
        HL_RESULT result = HL_OK;
        Event done;
        std::thread sender([&] {
            std::uint32_t sent = 0;
            result = Send(handle, big, sent);
            done.Set();
        });
        // Each round gives the send 20 ms to end and then asks again. The results of the repeated
        // calls are ignored, since only the end of the send matters.
        while (!done.Wait(std::chrono::milliseconds(20))) {
            if (byClose) {
                hublane->PortClose(handle);
            } else {
                hublane->CancelOperation(handle);
            }
        }
        sender.join();
        if (byClose) {
            // Closed before the send reached the module, or ended by the close.
            EXPECT_TRUE(result == HL_PAR_ERR_CANCELLED || result == HL_ERR_PORT_CLOSED) << std::hex << result;
        } else {
            // The port is still open in this round, so the cancel is the only way the send can
            // have ended.
            EXPECT_EQ(result, HL_PAR_ERR_CANCELLED);
        }
    }
    // PortClose ended the port but not the handle, which still has to be closed and answers HL_OK.
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

// A stand-in is no parallel port: it says so once, and keeps taking bytes.
TEST_P(ParallelPath, NoStatusIsSaidOnceAndSendingGoesOn)
{
    if (!StartPeer()) {
        GTEST_SKIP();
    }
    Watchdog watchdog("parallel port without status");
    EventSink sink;
    const HL_HANDLE handle = OpenLocked(peer->Path(), sink);
    ASSERT_TRUE(sink.WaitFor(HL_PAR_EVENT_LIMIT, HL_PAR_ERR_NO_STATUS));
    // Only the pseudo-terminal takes this byte; the FIFO and the pipe return false and go the
    // output-only way below.
    const bool talksBack = peer->Write({0x06});
    if (talksBack) {
        // The byte comes in a later pass of the poller than the notice.
        EXPECT_EQ(sink.WaitData(1), std::vector<std::uint8_t>{0x06});
        EXPECT_EQ(Capability(handle, HL_PAR_CAP_REVERSE), 1u);
    } else {
        // The notice has to come before the capability is asked, because only then has the poller
        // settled that nothing can be read.
        ASSERT_TRUE(sink.WaitFor(HL_PAR_EVENT_LIMIT, HL_PAR_ERR_OUTPUT_ONLY));
        EXPECT_EQ(Capability(handle, HL_PAR_CAP_REVERSE), 0u);
    }
    std::uint32_t word = 0;
    std::vector<std::uint8_t> atPeer;
    ASSERT_EQ(Send(handle, {'o', 'k'}, word), HL_OK);
    ASSERT_TRUE(peer->Read(2, atPeer));
    // Counted after the transfer, so that a notice repeated in the meantime would be caught.
    EXPECT_EQ(sink.CountOf(HL_PAR_EVENT_LIMIT, HL_PAR_ERR_NO_STATUS), 1u);
    // The first word of a status event is 0 or 1, so the two counts together cover them all.
    EXPECT_EQ(sink.CountOf(HL_PAR_EVENT_STATUS, 0) + sink.CountOf(HL_PAR_EVENT_STATUS, 1), 0u);
    // Asked for its result code only: without a status there is no value to compare.
    Property(handle, HL_PAR_PROP_STATUS, HL_PAR_ERR_NO_STATUS);
    EXPECT_EQ(hublane->ResetDevice(handle), HL_PAR_ERR_NOT_A_PORT);
    EXPECT_EQ(Capability(handle, HL_PAR_CAP_STATUS), 0u);
    EXPECT_EQ(Property(handle, HL_PAR_PROP_DRIVER), HL_PAR_DRIVER_OTHER);
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

INSTANTIATE_TEST_SUITE_P(StandIns, ParallelPath, ::testing::ValuesIn(PeerKinds()),
                         [](const auto& info) { return std::string(PeerName(info.param)); });

// Needs the way back of a pseudo-terminal; skips elsewhere.
class ReverseChannel : public ParallelModuleTest {
protected:
    // On Windows Make refuses this kind, so the tests of this fixture skip there.
    bool StartPty()
    {
        std::string why;
        peer = ParallelPeer::Make(PeerKind::Pty, why);
        if (!peer) {
            std::fprintf(stderr, "skipped: %s\n", why.c_str());
        }
        return peer != nullptr;
    }
    std::unique_ptr<ParallelPeer> peer;
};

TEST_F(ReverseChannel, HeldReceiverGetsTheFirstBytes)
{
    if (!StartPty()) {
        GTEST_SKIP();
    }
    // Opened by hand and not through OpenLocked, which would release the hold before the device
    // has spoken.
    HL_OPEN_PARAM param = Record(peer->Path(), HL_PAR_OPEN_HOLD_RECEIVE, HL_PAR_TIMINGS(0, 5));
    HL_HANDLE handle = 0;
    ASSERT_EQ(hublane->Open(&param, &handle), HL_OK);
    // The device speaks before anyone listens.
    const auto hello = Pattern(300);
    ASSERT_TRUE(peer->Write(hello));
    EventSink sink;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &EventSink::Callback, &sink), HL_OK);
    // The property reads 0 while receiving is held and 1 once it is released.
    EXPECT_EQ(Property(handle, HL_PAR_PROP_RECEIVE), 0u);
    EXPECT_EQ(Capability(handle, HL_PAR_CAP_REVERSE), 2u) << "not known while held";
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_RECEIVE, 0), HL_OK) << "held, and stays held";
    // Registering a callback does not start the delivery by itself; the 300 bytes still wait for
    // the release.
    EXPECT_EQ(sink.Total(), 0u);

    // The release goes one way. Writing 0 was accepted above because it changed nothing; after
    // this line both 0 and 2 are refused with HL_PAR_ERR_BAD_VALUE.
    ASSERT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_RECEIVE, 1), HL_OK);
    EXPECT_EQ(sink.WaitData(hello.size()), hello);
    EXPECT_EQ(Property(handle, HL_PAR_PROP_RECEIVE), 1u);
    EXPECT_EQ(Property(handle, HL_PAR_PROP_BYTES_RECEIVED), hello.size());
    EXPECT_EQ(Capability(handle, HL_PAR_CAP_REVERSE), 1u);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_RECEIVE, 0), HL_PAR_ERR_BAD_VALUE);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_RECEIVE, 2), HL_PAR_ERR_BAD_VALUE);
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

// An application callback that closes its own connection runs on the
// module's poller thread, which the close must neither join nor outlive.
TEST_F(ReverseChannel, CallbackMayCloseItsOwnConnection)
{
    if (!StartPty()) {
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
            // The three bytes may come in more than one event, and only the first may close the
            // connection.
            if (!closer->done.IsSet()) {
                closer->result = closer->api->Close(closer->handle);
                // Set after result is stored, so the waiting test thread reads the finished value.
                closer->done.Set();
            }
            return HL_OK;
        }
    } closer;
    closer.api = &hublane.Api();
    HL_OPEN_PARAM param = Record(peer->Path(), 0, HL_PAR_TIMINGS(0, 5));
    ASSERT_EQ(hublane->Open(&param, &closer.handle), HL_OK);
    // The handle was filled in by Open before this registration, because the callback uses it as
    // soon as data comes. The peer writes only afterwards, so the first event finds everything
    // ready.
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, closer.handle, &Closer::Callback, &closer), HL_OK);
    ASSERT_TRUE(peer->Write({1, 2, 3}));
    ASSERT_TRUE(closer.done.Wait());
    EXPECT_EQ(closer.result, HL_OK);
    // Shutting the module down waits for the poller thread to end.
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

// A plain file is no parallel port: every request answers its documented
// code at once, and the bytes still land in the file, in order.
TEST_F(ParallelModuleTest, FileTakesTheBytesAndAnswersTheDocumentedCodes)
{
    Watchdog watchdog("parallel port on a file");
    StagingDir dir("parallel-file");
    const auto file = dir.Path() / "print-job";
    // The file has to exist before the open, since a missing path is answered with
    // HL_PAR_ERR_NO_PORT.
    std::ofstream(file) << "";
    EventSink sink;
    const HL_HANDLE handle = OpenLocked(ToWString(file), sink);
    ASSERT_TRUE(sink.WaitFor(HL_PAR_EVENT_LIMIT, HL_PAR_ERR_NO_STATUS));
    ASSERT_TRUE(sink.WaitFor(HL_PAR_EVENT_LIMIT, HL_PAR_ERR_OUTPUT_ONLY));

    std::uint32_t word = 0;
    ASSERT_EQ(Send(handle, {'A', 'B'}, word), HL_OK);
    ASSERT_EQ(Send(handle, {'C'}, word), HL_OK);
    // A real address, so that the length of 0 is the only thing wrong with the send that follows.
    const std::uint8_t byte = 0;
    EXPECT_EQ(hublane->Send(handle, 0, 0, &byte, 0, &word), HL_ERR_INVALID_PARAMETER);
    Property(handle, HL_PAR_PROP_STATUS, HL_PAR_ERR_NO_STATUS);
    EXPECT_EQ(hublane->ResetDevice(handle), HL_PAR_ERR_NOT_A_PORT);
    EXPECT_EQ(Capability(handle, HL_PAR_CAP_STATUS), 0u);
    EXPECT_EQ(Capability(handle, HL_PAR_CAP_REVERSE), 0u);
    EXPECT_EQ(Capability(handle, HL_PAR_CAP_CLAIM), 0u);
    EXPECT_EQ(Capability(handle, HL_PAR_CAP_RESET), 0u);
    EXPECT_EQ(Capability(handle, HL_PAR_CAP_MAX_EVENT), 4096u);
    EXPECT_EQ(Property(handle, HL_PAR_PROP_RECEIVE), 1u) << "nothing to hold, once released";

    // Properties: values in range are taken, others refused and left alone.
    EXPECT_EQ(Property(handle, HL_PAR_PROP_POLL_INTERVAL), 5u);
    // The interval has 16 bits and may not be 0, so 1 to 0xFFFF pass; 0 and 0x10000 are the
    // nearest values outside.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_POLL_INTERVAL, 0), HL_PAR_ERR_BAD_VALUE);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_POLL_INTERVAL, 0x10000), HL_PAR_ERR_BAD_VALUE);
    // The first value that needs more than 31 bits, the same limit that open records have. 0 is
    // allowed and means no timeout.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_SEND_TIMEOUT, 0x80000000ull), HL_PAR_ERR_BAD_VALUE);
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_SEND_TIMEOUT, 750), HL_OK);
    EXPECT_EQ(Property(handle, HL_PAR_PROP_SEND_TIMEOUT), 750u);
    // Still the 5 from the open: neither the refused values nor the new send timeout touched it.
    EXPECT_EQ(Property(handle, HL_PAR_PROP_POLL_INTERVAL), 5u);
    std::uint64_t value = 0;
    EXPECT_EQ(hublane->GetProperty(handle, 0, 0x999, &value), HL_ERR_NOT_SUPPORTED);
    // Writing a counter is answered like an unknown property, not like a bad value.
    EXPECT_EQ(hublane->SetProperty(handle, 0, HL_PAR_PROP_BYTES_SENT, 1), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hublane->GetCapability(handle, 99, 0, &value), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hublane->ExtendFunction(handle, 1, 2, &byte, 1, nullptr, 0, nullptr), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hublane->Unlock(handle), HL_OK);
    EXPECT_EQ(hublane->Close(handle), HL_OK);

    // Read only after the close, when the module is done with the file. Exactly ABC also shows
    // that the refused send left nothing behind.
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "ABC");
    EXPECT_EQ(sink.CountOf(HL_PAR_EVENT_LIMIT, HL_PAR_ERR_NO_STATUS), 1u);
}

// A character device that is no parallel port (the driver's query is
// asked, refused, and never waited on for long).
TEST_F(ParallelModuleTest, NullDeviceIsAPortWithoutStatus)
{
    Watchdog watchdog("parallel port on the null device");
#ifdef _WIN32
    const WString device = L"NUL";
#else
    const WString device = ToWString("/dev/null");
#endif
    EventSink sink;
    const HL_HANDLE handle = OpenLocked(device, sink);
    ASSERT_TRUE(sink.WaitFor(HL_PAR_EVENT_LIMIT, HL_PAR_ERR_NO_STATUS));
    ASSERT_TRUE(sink.WaitFor(HL_PAR_EVENT_LIMIT, HL_PAR_ERR_OUTPUT_ONLY));
    std::uint32_t word = 0;
    EXPECT_EQ(Send(handle, Pattern(70000), word), HL_OK);
    // The null device swallows everything, so even a send of 70000 bytes has to be reported in
    // full.
    EXPECT_EQ(word, 70000u);
    Property(handle, HL_PAR_PROP_STATUS, HL_PAR_ERR_NO_STATUS);
    EXPECT_EQ(Property(handle, HL_PAR_PROP_DRIVER), HL_PAR_DRIVER_OTHER);
    EXPECT_EQ(hublane->ResetDevice(handle), HL_PAR_ERR_NOT_A_PORT);
    EXPECT_EQ(hublane->Close(handle), HL_OK);
}

TEST_F(ParallelModuleTest, MissingPortsAndBadRecordsGetAClearCode)
{
    Watchdog watchdog("parallel open of what is not there");
    StagingDir dir("parallel-missing");
    // Longer than the limit and without a terminator: a scan that stops at HL_PAR_MAX_PATH finds
    // no end, yet stays inside the buffer.
    std::vector<HL_WCHAR> unterminated(HL_PAR_MAX_PATH + 8, HL_WCHAR('x'));
    const WString missing = ToWString(dir.Path() / "no-such-port");
    const WString directory = ToWString(dir.Path());
    struct Case {
        const char* what;
        std::uint32_t value0;
        const HL_WCHAR* path;
        std::uint64_t timings;
        HL_RESULT expected;
    };
    // The paths are bare pointers into the strings above, which therefore have to outlive the
    // table. The timings take 48 bits, 32 for the timeout and 16 for the interval, so 1ull << 50
    // sets a bit outside them.
    const Case cases[] = {
        {"the ninth port, which this machine lacks", 9, nullptr, 0, HL_PAR_ERR_NO_PORT},
        {"a missing path", 0, missing.c_str(), 0, HL_PAR_ERR_NO_PORT},
        {"a directory", 0, directory.c_str(), 0, HL_PAR_ERR_NOT_A_PORT},
        {"port number 0", 0, nullptr, 0, HL_ERR_INVALID_PARAMETER},
        {"an unterminated path", 0, unterminated.data(), 0, HL_ERR_INVALID_PARAMETER},
        {"timings out of range", 0, missing.c_str(), 1ull << 50, HL_ERR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HL_OPEN_PARAM param{c.value0, HL_PORT_PARALLEL, reinterpret_cast<std::uintptr_t>(c.path), c.timings};
        HL_HANDLE handle = 0;
        EXPECT_EQ(hublane->Open(&param, &handle), c.expected);
        // Only the last case has timings. Open refuses that record as invalid, while IsPortAlive
        // passes over the timings, looks at the path and finds no port.
        EXPECT_EQ(hublane->IsPortAlive(&param), c.timings == 0 ? c.expected : HL_PAR_ERR_NO_PORT)
            << "alive ignores the timings";
    }
}

}  // namespace
}  // namespace hublane::test
