// The trace writer over scripted files: failed writes, opens and renames at
// chosen moments, group commit, and stopping while a write hangs.
#include "support/sync.h"
#include "trace_test_support.h"
#include "trace_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace hublane::tracewell {
namespace {

using test::Event;
using test::ParseTraceText;
using test::TraceRecord;
using test::W;
using test::Watchdog;

// Files in memory, failing on request. The writer calls in from whichever
// thread holds its writing turn; the test reads from its own.
class ScriptedFiles final : public ITraceFiles {
public:
    bool Open(const WString& path, std::uint64_t& size) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (failOpens) {
            return false;
        }
        m_open = path;
        m_isOpen = true;
        size = m_files[path].size();
        return true;
    }
    bool Write(const char* data, std::size_t size) override
    {
        if (onWrite) {
            onWrite();  // on the writing thread, before the write
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        writes.emplace_back(data, size);
        writingThreads.push_back(std::this_thread::get_id());
        if (m_blockNext) {
            m_blockNext = false;
            lock.unlock();
            entered.Set();
            release.Wait();
            lock.lock();
        }
        std::string& file = m_files[m_open];
        if (failWrites) {
            return false;
        }
        if (partialNext) {
            partialNext = false;
            file.append(data, size / 2);  // half of it reached the disk
            return false;
        }
        file.append(data, size);
        return true;
    }
    bool Truncate(std::uint64_t size) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files[m_open].resize(size);
        return true;
    }
    void Close() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_isOpen = false;
    }
    bool Rename(const WString& from, const WString& to) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++renameCalls;
        if (!m_blockRenameTo.empty() && to == m_blockRenameTo) {
            m_blockRenameTo.clear();
            lock.unlock();
            renameEntered.Set();
            renameRelease.Wait();
            lock.lock();
        }
        auto it = m_files.find(from);
        if (failRenames || it == m_files.end()) {
            return false;
        }
        m_files[to] = std::move(it->second);
        m_files.erase(from);
        return true;
    }
    bool Remove(const WString& path) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_files.erase(path) == 1;
    }

    // The next write waits inside until `release` is set, after setting
    // `entered`.
    void BlockNextWrite()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blockNext = true;
    }
    // The next rename onto the path waits inside until `renameRelease`
    // is set, after setting `renameEntered`.
    void BlockRenameTo(const WString& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blockRenameTo = path;
    }
    std::string Content(const WString& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_files.find(path);
        return it != m_files.end() ? it->second : std::string();
    }
    std::vector<TraceRecord> Records(const WString& path)
    {
        auto records = ParseTraceText(Content(path));
        EXPECT_TRUE(records.has_value()) << "not valid CSV";
        return records.value_or(std::vector<TraceRecord>{});
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_isOpen;
    }

    // Set by the test while no write is in progress.
    std::atomic<bool> failOpens{false};
    std::atomic<bool> failWrites{false};
    std::atomic<bool> failRenames{false};
    std::atomic<bool> partialNext{false};
    std::atomic<int> renameCalls{0};
    std::vector<std::string> writes;              // every write's bytes, read after the writers are done
    std::vector<std::thread::id> writingThreads;  // the thread of each write, likewise
    std::function<void()> onWrite;                // set while no write is in progress
    Event entered;
    Event release;
    Event renameEntered;
    Event renameRelease;

private:
    std::mutex m_mutex;
    std::map<WString, std::string> m_files;
    WString m_open;
    bool m_isOpen = false;
    bool m_blockNext = false;
    WString m_blockRenameTo;
};

TraceConfig Config(std::uint64_t maxBytes = kDefaultMaxBytes, std::uint32_t keptFiles = 2)
{
    TraceConfig config;
    config.directory = W("dir");
    config.baseName = W("app-42");
    config.processId = 42;
    config.maxBytes = maxBytes;
    config.keptFiles = keptFiles;
    return config;
}

std::string Body(const std::string& fields) { return ",42,7,PORT," + fields + "\r\n"; }

std::vector<std::string> Tails(const std::vector<TraceRecord>& records)
{
    std::vector<std::string> tails;
    for (const auto& record : records) {
        tails.push_back(record.Tail());
    }
    return tails;
}

class Writer : public ::testing::Test {
protected:
    WString Current() const { return config.CurrentFile(); }
    // A thread whose line is held inside its write until files.release.
    std::thread HeldWrite(const std::string& line)
    {
        files.BlockNextWrite();
        std::thread writing([this, line] { EXPECT_EQ(writer.Write(Body(line)), TRACEWELL_OK); });
        EXPECT_TRUE(files.entered.Wait());
        return writing;
    }
    ScriptedFiles files;
    TraceConfig config = Config();
    CTraceWriter writer{files};
};

TEST_F(Writer, FailedWritesDropTheirLinesLeaveNoPartAndAreCountedAtTheEnd)
{
    ASSERT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
    EXPECT_EQ(writer.Write(Body("a")), TRACEWELL_OK);
    files.partialNext = true;
    EXPECT_EQ(writer.Write(Body("half")), TRACEWELL_ERR_WRITE);
    files.failWrites = true;  // the disk is full
    EXPECT_EQ(writer.Write(Body("b")), TRACEWELL_ERR_WRITE);
    EXPECT_EQ(writer.Write(Body("c")), TRACEWELL_ERR_WRITE);
    files.failWrites = false;  // room again
    EXPECT_EQ(writer.Write(Body("d")), TRACEWELL_OK);
    writer.CountDropped();  // a line lost before it reached the writer
    writer.Stop();
    EXPECT_EQ(Tails(files.Records(Current())), (std::vector<std::string>{"#,start,1.0", "a", "d", "#,dropped,4"}));
    EXPECT_FALSE(files.IsOpen());
}

TEST_F(Writer, StartFailsWhenTheFileDoesNotOpenOrTakeTheStartRecord)
{
    files.failOpens = true;
    EXPECT_EQ(writer.Start(config, "1.0"), TRACEWELL_ERR_OPEN);
    files.failOpens = false;
    files.failWrites = true;
    EXPECT_EQ(writer.Start(config, "1.0"), TRACEWELL_ERR_WRITE);
    EXPECT_FALSE(files.IsOpen());
    EXPECT_FALSE(writer.Running());
    EXPECT_EQ(writer.Write(Body("a")), TRACEWELL_ERR_NOT_STARTED);

    files.failWrites = false;
    EXPECT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
    EXPECT_TRUE(writer.Running());
}

TEST_F(Writer, FailedRotationKeepsWritingToTheCurrentFileAndRetriesAfterAnotherFullSize)
{
    config = Config(300, 2);
    ASSERT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
    files.failRenames = true;  // as when a reader on Windows holds the file
    const std::string line(40, 'x');
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(writer.Write(Body(line)), TRACEWELL_OK);
    }
    // About 800 bytes went to the current file, with one try per full
    // size (two renames each), not one per record.
    EXPECT_EQ(files.Records(Current()).size(), 11u);
    EXPECT_LE(files.renameCalls.load(), 2 * 3);

    files.failRenames = false;
    int more = 0;
    while (files.Content(config.RotatedFile(1)).empty() && more < 10) {
        ASSERT_EQ(writer.Write(Body("more")), TRACEWELL_OK);
        ++more;
    }
    ASSERT_LT(more, 10) << "the rotation was never tried again";
    writer.Stop();
    // Everything before the rotating line is in .1, nothing is lost.
    EXPECT_EQ(files.Records(config.RotatedFile(1)).size(), static_cast<std::size_t>(11 + more - 1));
    EXPECT_EQ(Tails(files.Records(Current())), (std::vector<std::string>{"#,rotated,1", "more", "#,dropped,0"}));
}

// The kept files move up after the writing turn is freed: a writer does
// not wait for those renames, only for the one of the current file.
TEST_F(Writer, OtherWritersDoNotWaitForTheRenamesOfARotation)
{
    Watchdog watchdog("a write during the renames of a rotation");
    config = Config(300, 2);
    ASSERT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
    const std::string line(40, 'x');
    while (files.Content(config.RotatedFile(1)).empty()) {
        ASSERT_EQ(writer.Write(Body(line)), TRACEWELL_OK);
    }
    // The next rotation's first rename, ".1" to ".2", is held.
    files.BlockRenameTo(config.RotatedFile(2));
    std::thread rotating([&] {
        while (!files.renameEntered.IsSet()) {
            ASSERT_EQ(writer.Write(Body(line)), TRACEWELL_OK);
        }
    });
    ASSERT_TRUE(files.renameEntered.Wait());
    Event written;
    std::thread other([&] {
        EXPECT_EQ(writer.Write(Body("meanwhile")), TRACEWELL_OK);
        written.Set();
    });
    EXPECT_TRUE(written.Wait(std::chrono::seconds(5)));
    files.renameRelease.Set();
    other.join();
    rotating.join();
    writer.Stop();
    EXPECT_FALSE(files.Content(config.RotatedFile(2)).empty());
    const auto tails = Tails(files.Records(Current()));
    EXPECT_NE(std::find(tails.begin(), tails.end(), "meanwhile"), tails.end());
    EXPECT_TRUE(files.Content(config.RotatingFile()).empty());
}

TEST_F(Writer, AFileThatDoesNotReopenAfterRotationDropsLinesUntilItDoes)
{
    config = Config(150, 1);
    ASSERT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
    ASSERT_EQ(writer.Write(Body(std::string(60, 'a'))), TRACEWELL_OK);
    files.failOpens = true;
    EXPECT_EQ(writer.Write(Body(std::string(60, 'b'))), TRACEWELL_ERR_WRITE);  // rotates, cannot reopen
    EXPECT_EQ(writer.Write(Body("c")), TRACEWELL_ERR_WRITE);
    files.failOpens = false;
    EXPECT_EQ(writer.Write(Body("d")), TRACEWELL_OK);
    writer.Stop();
    EXPECT_EQ(Tails(files.Records(Current())), (std::vector<std::string>{"d", "#,dropped,2"}));
}

// Waits until the writer has the number of records queued; the watchdog
// of the test catches a count that never comes.
void AwaitQueued(CTraceWriter& writer, std::size_t count)
{
    while (writer.QueuedCount() != count) {
        std::this_thread::yield();
    }
}

TEST_F(Writer, LinesQueuedDuringAWriteGoOutTogetherInTheNextOne)
{
    Watchdog watchdog("group commit");
    ASSERT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
    std::thread first = HeldWrite("first");
    std::vector<std::thread> others;
    for (const char* name : {"b", "c", "d"}) {
        others.emplace_back([&, name] { EXPECT_EQ(writer.Write(Body(name)), TRACEWELL_OK); });
    }
    AwaitQueued(writer, 3);
    files.release.Set();
    first.join();
    for (auto& other : others) {
        other.join();
    }
    // The start record, the first line, then the three in one write.
    ASSERT_EQ(files.writes.size(), 3u);
    auto batch = ParseTraceText(files.writes[2]);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->size(), 3u);
}

// A turn that has written its share of batches while records keep coming
// hands the turn to the oldest waiting caller and lets its own caller go.
TEST_F(Writer, ATurnHandsOnTheQueueAfterItsShareOfBatches)
{
    Watchdog watchdog("hand-over of the writing turn");
    ASSERT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
    // Every write but the last sees one more record queued behind it.
    constexpr int kRecords = CTraceWriter::kMaxBatchesPerTurn + 2;
    std::vector<std::thread> callers;
    std::vector<std::thread::id> callerIds;
    std::mutex idsMutex;
    Event allQueued;
    files.onWrite = [&] {
        if (callers.size() + 1 >= kRecords) {
            return;  // (and for the writes of the test's end)
        }
        const std::size_t index = callers.size();
        callers.emplace_back([&, index] {
            {
                std::lock_guard<std::mutex> lock(idsMutex);
                callerIds[index] = std::this_thread::get_id();
            }
            EXPECT_EQ(writer.Write(Body("t" + std::to_string(index))), TRACEWELL_OK);
        });
        AwaitQueued(writer, 1);
        if (callers.size() + 1 == kRecords) {
            allQueued.Set();
        }
    };
    callerIds.resize(kRecords);
    const std::thread::id first = std::this_thread::get_id();
    EXPECT_EQ(writer.Write(Body("first")), TRACEWELL_OK);
    ASSERT_TRUE(allQueued.Wait());  // the callers are all made: the list stays as it is
    for (auto& caller : callers) {
        caller.join();
    }
    writer.Stop();
    // The start record, then one line per write: the first caller's turn
    // writes its share, and the caller it hands on to the rest.
    const std::size_t share = CTraceWriter::kMaxBatchesPerTurn;
    ASSERT_EQ(files.writingThreads.size(), 1 + kRecords + 1);  // and the dropped record
    for (std::size_t i = 1; i <= share; ++i) {
        EXPECT_EQ(files.writingThreads[i], first) << "write " << i;
    }
    const std::thread::id heir = callerIds[share - 1];
    for (std::size_t i = share + 1; i <= kRecords; ++i) {
        EXPECT_EQ(files.writingThreads[i], heir) << "write " << i;
    }
    const auto tails = Tails(files.Records(Current()));
    ASSERT_EQ(tails.size(), 2 + kRecords);
    EXPECT_EQ(tails[1], "first");
    for (std::size_t i = 0; i + 1 < kRecords; ++i) {
        EXPECT_EQ(tails[2 + i], "t" + std::to_string(i));
    }
}

TEST_F(Writer, StopWritesTheQueuedLinesBeforeTheDroppedRecord)
{
    Watchdog watchdog("stop with a queue");
    ASSERT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
    std::thread first = HeldWrite("first");
    std::thread queued([&] { EXPECT_EQ(writer.Write(Body("queued")), TRACEWELL_OK); });
    AwaitQueued(writer, 1);
    std::thread stopper([&] { writer.Stop(); });
    while (writer.Running()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(writer.Write(Body("late")), TRACEWELL_ERR_NOT_STARTED);
    files.release.Set();
    first.join();
    queued.join();
    stopper.join();
    EXPECT_EQ(Tails(files.Records(Current())),
              (std::vector<std::string>{"#,start,1.0", "first", "queued", "#,dropped,0"}));
}

TEST_F(Writer, StopGivesUpOnAHungWriteWhoseThreadThenClosesTheFile)
{
    Watchdog watchdog("stop during a hung write");
    ASSERT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
    std::thread first = HeldWrite("first");
    writer.Stop();  // returns although the write still hangs
    EXPECT_FALSE(writer.Running());
    EXPECT_TRUE(files.IsOpen());
    files.release.Set();
    first.join();
    EXPECT_FALSE(files.IsOpen());
    EXPECT_EQ(Tails(files.Records(Current())), (std::vector<std::string>{"#,start,1.0", "first"}));
    // A new start takes the file over again.
    EXPECT_EQ(writer.Start(config, "1.0"), TRACEWELL_OK);
}

}  // namespace
}  // namespace hublane::tracewell
