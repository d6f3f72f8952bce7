// The connection table on its own: handles, look-ups under the shard lock,
// and the order of opening.
#include "api/handle_table.h"
#include "unit/api/handle_counter_seam.h"
#include "port/io_module.h"
#include "port/port.h"
#include "support/stub_control.h"

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
}  // namespace hublane
