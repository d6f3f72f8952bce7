// The connection table on its own: handles, look-ups under the shard lock,
// and the order of opening.
#include "api/handle_table.h"
#include "unit/api/handle_counter_seam.h"
#include "port/io_module.h"
#include "port/port.h"
#include "support/stub_control.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace hublane {
namespace {

class HandleTable : public ::testing::Test {
protected:
    ~HandleTable() override
    {
        for (CPort* port : ports) {
            table.Remove(port);
            port->Discard();  // never used by a call here: freed at once
        }
    }
    // A connection with a new handle, listed.
    std::uint32_t AddPort()
    {
        const std::uint32_t handle = table.NewHandle();
        auto* port = new CPort(&binding);
        const HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
        EXPECT_EQ(port->Open(&param, &control, handle), HL_OK);
        table.Add(port);
        ports.push_back(port);
        return handle;
    }

    test::StubControl control;
    CIOModule binding{nullptr, nullptr};
    CHandleTable table;
    std::vector<CPort*> ports;
};

TEST_F(HandleTable, TheCounterWrapsToOneSkippingZeroAndListedHandles)
{
    EXPECT_EQ(AddPort(), 1u);
    EXPECT_EQ(AddPort(), 2u);
    CHandleCounterSeam::Set(table, 0xFFFFFFFEu);
    EXPECT_EQ(table.NewHandle(), 0xFFFFFFFFu);
    EXPECT_EQ(table.NewHandle(), 3u);
}

TEST_F(HandleTable, FindUsesOnlyListedConnectionsAndRemoveTakesThemOut)
{
    const std::uint32_t first = AddPort();
    const std::uint32_t second = AddPort();
    int uses = 0;
    auto use = [&](CPort&) { ++uses; };
    EXPECT_EQ(table.Find(first, use), ports[0]);
    EXPECT_EQ(table.Find(std::uint64_t{first} | (std::uint64_t{1} << 32), use), nullptr);
    EXPECT_EQ(table.Find(99, use), nullptr);
    EXPECT_EQ(table.Find(0, use), nullptr);  // 0 marks the index's free slots
    EXPECT_EQ(uses, 1);
    table.Remove(ports[0]);
    table.Remove(ports[0]);  // not listed: nothing happens
    EXPECT_EQ(table.Find(first, use), nullptr);
    std::uint64_t handle = 0;
    ASSERT_TRUE(table.First(handle));
    EXPECT_EQ(handle, second);
}

TEST_F(HandleTable, HandlesComeInTheOrderOfOpening)
{
    CHandleCounterSeam::Set(table, 40);
    const std::uint32_t a = AddPort();
    CHandleCounterSeam::Set(table, 10);
    const std::uint32_t b = AddPort();
    EXPECT_EQ(table.Handles(), (std::vector<std::uint64_t>{a, b}));
}

// Enough connections for every shard's index to grow several times, half of
// them in one shard, taken out in random order (so that probe runs close
// over their gaps and the order of opening is compacted), then more, and
// finally all from the front, as HL_Terminate does.
TEST_F(HandleTable, ManyConnectionsStayFoundAndInOrderThroughGrowthAndRemoval)
{
    std::vector<std::pair<std::uint64_t, CPort*>> listed;  // in the order of opening
    std::vector<std::pair<std::uint64_t, CPort*>> removed;
    auto open = [&](int count, std::uint32_t stride) {
        for (int i = 0; i < count; ++i) {
            if (stride > 1) {
                CHandleCounterSeam::Set(table, 100000 + static_cast<std::uint32_t>(listed.size()) * stride);
            }
            const std::uint64_t handle = AddPort();
            listed.emplace_back(handle, ports.back());
        }
    };
    auto check = [&] {
        auto use = [](CPort&) {};
        std::vector<std::uint64_t> handles;
        for (const auto& [handle, port] : listed) {
            ASSERT_EQ(table.Find(handle, use), port) << handle;
            handles.push_back(handle);
        }
        for (const auto& entry : removed) {
            ASSERT_EQ(table.Find(entry.first, use), nullptr) << entry.first;
        }
        EXPECT_EQ(table.Handles(), handles);
        std::uint64_t first = 0;
        ASSERT_EQ(table.First(first), !listed.empty());
        if (!listed.empty()) {
            EXPECT_EQ(first, listed.front().first);
        }
    };
    std::mt19937 random(17);
    auto removeSome = [&](std::size_t keep) {
        while (listed.size() > keep) {
            const std::size_t at = random() % listed.size();
            table.Remove(listed[at].second);
            removed.push_back(listed[at]);
            listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(at));
        }
    };
    open(700, 1);
    open(700, 64);  // all in one shard
    check();
    removeSome(300);
    check();
    open(400, 1);
    check();
    while (!listed.empty()) {
        std::uint64_t first = 0;
        ASSERT_TRUE(table.First(first));
        ASSERT_EQ(first, listed.front().first);
        table.Remove(listed.front().second);
        removed.push_back(listed.front());
        listed.erase(listed.begin());
    }
    check();
}

// A shard grows and shrinks (a new array each time) under the shard lock,
// so a look-up in that shard meanwhile always finds its connection.
TEST_F(HandleTable, LookupsFindTheirConnectionWhileItsShardGrowsAndShrinks)
{
    const std::uint32_t watched = AddPort();
    CPort* const port = ports.back();
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    test::Event running;
    std::thread reader([&] {
        auto use = [](CPort&) {};
        running.Set();
        while (!stop.load()) {
            if (table.Find(watched, use) != port) {
                ++misses;
            }
        }
    });
    EXPECT_TRUE(running.Wait());
    std::vector<CPort*> added;
    for (std::uint32_t i = 1; i <= 300; ++i) {
        CHandleCounterSeam::Set(table, watched + i * 64 - 1);  // the watched one's shard
        AddPort();
        added.push_back(ports.back());
    }
    for (CPort* other : added) {
        table.Remove(other);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace hublane
