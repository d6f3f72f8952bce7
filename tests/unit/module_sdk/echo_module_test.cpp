// The example module, made with the SDK, loaded by Hublane under a module
// file name: the SDK's slots line up with what Hublane calls, hooks the
// module leaves alone answer "not supported", and an event raised inside
// HL_Send reaches the application before HL_Send returns.
#include "support/hublane_api.h"

#include <gtest/gtest.h>

#include <string>

namespace hublane::test {
namespace {

HL_RESULT Collect(std::uint32_t code, std::uint32_t, const std::uint32_t*, std::uint32_t length, const void* data,
                  void* userData)
{
    if (code == 0x10000001u) {
        static_cast<std::string*>(userData)->append(static_cast<const char*>(data), length);
    }
    return HL_OK;
}

TEST(EchoModule, RunsThroughHublaneAsAParallelModule)
{
    StagedHublane hublane("echo-module");
    hublane.Add(HUBLANE_ECHO_MODULE, LibraryFileName("HlParallel"));
    ASSERT_TRUE(hublane.Load());
    ASSERT_EQ(hublane->Initialize(), HL_OK);

    HL_OPEN_PARAM refused{0, HL_PORT_PARALLEL, 0, 0};
    HL_HANDLE handle = 0;
    EXPECT_EQ(hublane->Open(&refused, &handle), 0x8E710001u) << "the module's own code comes back";
    EXPECT_EQ(hublane->IsPortAlive(&refused), 0x8E710001u);

    HL_OPEN_PARAM param{1, HL_PORT_PARALLEL, 0, 0};
    ASSERT_EQ(hublane->Open(&param, &handle), HL_OK);
    std::string echoed;
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, handle, &Collect, &echoed), HL_OK);
    ASSERT_EQ(hublane->Lock(handle), HL_OK);
    std::uint32_t word = 0;
    ASSERT_EQ(hublane->Send(handle, 0, 0, "abc", 3, &word), HL_OK);
    EXPECT_EQ(word, 3u);
    EXPECT_EQ(echoed, "abc");
    std::uint64_t value = 0;
    EXPECT_EQ(hublane->GetProperty(handle, 0, 0x100, &value), HL_OK);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(hublane->ResetDevice(handle), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hublane->GetCapability(handle, 0, 1, &value), HL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hublane->Close(handle), HL_OK);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

}  // namespace
}  // namespace hublane::test
