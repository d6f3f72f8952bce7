// The example module of the module guide, made with the SDK, loaded by
// Hublane under a module file name: the SDK's slots line up with what
// Hublane calls, hooks the module leaves alone answer "not supported", the
// echo comes from the module's own thread, and a callback on that thread
// may close its own connection.
#include "support/hublane_api.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace hublane::test {
namespace {

constexpr std::uint32_t kEchoEvent = 0x10000001u;

struct Echoed {
    std::mutex mutex;
    std::string bytes;  // guarded by mutex
    Event arrived;
};

HL_RESULT Collect(std::uint32_t code, std::uint32_t, const std::uint32_t*, std::uint32_t length, const void* data,
                  void* userData)
{
    auto* echoed = static_cast<Echoed*>(userData);
    if (code == kEchoEvent) {
        std::lock_guard<std::mutex> lock(echoed->mutex);
        echoed->bytes.append(static_cast<const char*>(data), length);
    }
    echoed->arrived.Set();
    return HL_OK;
}

// Hublane staged with the echo module as its parallel module, initialised.
class EchoModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        hublane.Add(HUBLANE_ECHO_MODULE, LibraryFileName("HlParallel"));
        ASSERT_TRUE(hublane.Load());
        ASSERT_EQ(hublane->Initialize(), HL_OK);
    }

    StagedHublane hublane{"echo-module"};
};

TEST_F(EchoModule, RunsThroughHublaneAsAParallelModule)
{
    HL_OPEN_PARAM refused{0, HL_PORT_PARALLEL, 0, 0};
    HL_HANDLE handle = 0;
    EXPECT_EQ(hublane->Open(&refused, &handle), 0x8E710001u) << "the module's own code comes back";
    EXPECT_EQ(hublane->IsPortAlive(&refused), 0x8E710001u);

    HL_OPEN_PARAM param{1, HL_PORT_PARALLEL, 0, 0};
    ASSERT_EQ(hublane->Open(&param, &handle), HL_OK);
    Echoed echoed;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &Collect, &echoed), HL_OK);
    ASSERT_EQ(hublane->Lock(handle), HL_OK);
    std::uint32_t word = 0;
    ASSERT_EQ(hublane->Send(handle, 0, 0, "abc", 3, &word), HL_OK);
    EXPECT_EQ(word, 3u);
    ASSERT_TRUE(echoed.arrived.Wait());
    {
        std::lock_guard<std::mutex> lock(echoed.mutex);
        EXPECT_EQ(echoed.bytes, "abc");
    }
    std::uint64_t value = 0;
    EXPECT_EQ(hublane->GetProperty(handle, 0, 0x100, &value), HL_OK);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(hublane->ResetDevice(handle), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hublane->GetCapability(handle, 0, 1, &value), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hublane->Unlock(handle), HL_OK);
    EXPECT_EQ(hublane->PortClose(handle), HL_OK);
    EXPECT_EQ(hublane->PortOpen(handle, &param), HL_OK) << "a new echo thread";
    EXPECT_EQ(hublane->Close(handle), HL_OK);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

// The application's data callback closes its own connection: it runs on
// the module's echo thread, which then cannot be joined by the close.
struct SelfClose {
    const HublaneApi* api = nullptr;
    HL_HANDLE handle = 0;
    HL_RESULT closed = HL_ERR_FAILED;
    Event done;
};

HL_RESULT CloseOwnConnection(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                             void* userData)
{
    auto* self = static_cast<SelfClose*>(userData);
    self->closed = self->api->Close(self->handle);
    self->done.Set();
    return HL_OK;
}

TEST_F(EchoModule, CallbackOnTheEchoThreadClosesItsOwnConnection)
{
    HL_OPEN_PARAM param{1, HL_PORT_PARALLEL, 0, 0};
    SelfClose self;
    self.api = &hublane.Api();
    ASSERT_EQ(hublane->Open(&param, &self.handle), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, self.handle, &CloseOwnConnection, &self), HL_OK);
    ASSERT_EQ(hublane->Lock(self.handle), HL_OK);
    std::uint32_t word = 0;
    ASSERT_EQ(hublane->Send(self.handle, 0, 0, "x", 1, &word), HL_OK);
    ASSERT_TRUE(self.done.Wait());
    EXPECT_EQ(self.closed, HL_OK);
    // Terminate waits for the detached echo thread before the unload.
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

}  // namespace
}  // namespace hublane::test
