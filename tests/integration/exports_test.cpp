// The library's face, through its exports: the version, the answers before
// initialisation, and separate instances per staged copy.
#include "support/hublane_api.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace hublane::test {
namespace {

// Each test gets its own staged copy, loaded but not initialised, so a test that needs the library
// running calls Initialize itself. A failed Load is a fatal failure in SetUp, and the test body
// then does not run.
class Exports : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hublane.Load()); }
    StagedHublane hublane{"exports"};
};

// Twelve '#' marks, three more than the version needs. A write past the given length shows as a
// changed mark, and a refused call must leave a buffer equal to a fresh one.
std::array<HL_WCHAR, 12> Filled()
{
    std::array<HL_WCHAR, 12> buffer;
    buffer.fill(static_cast<HL_WCHAR>('#'));
    return buffer;
}

TEST_F(Exports, VersionFitsExactlyNineWideCharacters)
{
    auto buffer = Filled();
    ASSERT_EQ(hublane->GetVersion(buffer.data(), 9), HL_OK);
    const HL_WCHAR expected[] = HL_WTEXT("3.12.0.0");
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(buffer[i], expected[i]) << i;
    }
    EXPECT_EQ(buffer[8], 0);
    EXPECT_EQ(buffer[9], static_cast<HL_WCHAR>('#'));  // the rest is left as it was
}

TEST_F(Exports, VersionRefusesShortOrNullBuffersAndWritesNothing)
{
    // 8 is the edge case: it would hold the text but not its terminator, and is refused as a whole
    // instead of giving a cut version.
    for (std::uint32_t length : {0u, 1u, 8u}) {
        auto buffer = Filled();
        EXPECT_EQ(hublane->GetVersion(buffer.data(), length), HL_ERR_FAILED) << length;
        EXPECT_EQ(buffer, Filled()) << length;
    }
    // A null buffer is refused whatever the length, even with 9, which is enough for a real
    // buffer.
    for (std::uint32_t length : {0u, 9u, 0xFFFFFFFFu}) {
        EXPECT_EQ(hublane->GetVersion(nullptr, length), HL_ERR_FAILED) << length;
    }
}

TEST_F(Exports, VersionNeedsNoInitialisation)
{
    auto buffer = Filled();
    EXPECT_EQ(hublane->GetVersion(buffer.data(), 12), HL_OK);
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    // Refilled so that the '3' below has to come from the call after Terminate, not from the
    // earlier one.
    buffer = Filled();
    EXPECT_EQ(hublane->GetVersion(buffer.data(), 12), HL_OK);
    EXPECT_EQ(buffer[0], static_cast<HL_WCHAR>('3'));
}

// Every export but HL_Initialize, HL_Terminate and HLS_GetVersion, called
// with arguments that would pass every check.
struct NamedCall {
    const char* name;
    std::function<HL_RESULT(const HublaneApi&)> call;
};

// The arguments are static because the returned lambdas run after this function has ended. Static
// locals also need no capture.
std::vector<NamedCall> GatedCalls()
{
    static HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
    static HL_HANDLE handle = 0;
    static std::uint32_t word = 0;
    static std::uint64_t value = 0;
    static std::uint8_t buffer[4] = {};
    // The unary plus turns the lambda into a plain function pointer, which the HL_RegisterCallback
    // row captures by value.
    auto callback = +[](std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                        void*) -> HL_RESULT { return HL_OK; };
    return {
        {"HL_Open", [](const HublaneApi& a) { return a.Open(&param, &handle); }},
        {"HL_Close", [](const HublaneApi& a) { return a.Close(1); }},
        {"HL_PortOpen", [](const HublaneApi& a) { return a.PortOpen(1, &param); }},
        {"HL_PortClose", [](const HublaneApi& a) { return a.PortClose(1); }},
        {"HL_Lock", [](const HublaneApi& a) { return a.Lock(1); }},
        {"HL_Unlock", [](const HublaneApi& a) { return a.Unlock(1); }},
        {"HL_Send", [](const HublaneApi& a) { return a.Send(1, 0, 0, buffer, 4, &word); }},
        {"HL_CancelOperation", [](const HublaneApi& a) { return a.CancelOperation(1); }},
        {"HL_ResetDevice", [](const HublaneApi& a) { return a.ResetDevice(1); }},
        {"HL_ExtendFunction",
         [](const HublaneApi& a) { return a.ExtendFunction(1, 0, 0, buffer, 4, buffer, 4, &word); }},
        {"HL_RegisterCallback",
         [callback](const HublaneApi& a) {
             return a.RegisterCallback(HL_EVENT_CLASS_MODULE, 0, callback, nullptr);
         }},
        {"HL_UnRegisterCallback",
         [](const HublaneApi& a) { return a.UnRegisterCallback(HL_EVENT_CLASS_MODULE, 0); }},
        {"HL_GetProperty", [](const HublaneApi& a) { return a.GetProperty(1, 0, HL_PROP_MODE, &value); }},
        {"HL_SetProperty", [](const HublaneApi& a) { return a.SetProperty(1, 0, HL_PROP_MODE, 1); }},
        {"HL_GetCapability", [](const HublaneApi& a) { return a.GetCapability(1, 0, 0, &value); }},
        {"HL_IsPortAlive", [](const HublaneApi& a) { return a.IsPortAlive(&param); }},
    };
}

TEST_F(Exports, EveryGatedCallAnswersNotInitializedBeforeInitializeAndAfterTerminate)
{
    auto calls = GatedCalls();
    // Guards the table itself: a row lost from GatedCalls would otherwise just go untested. A new
    // gated export needs a row and a higher count.
    ASSERT_EQ(calls.size(), 16u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.call(hublane.Api()), HL_ERR_NOT_INITIALIZED) << c.name << " before HL_Initialize";
    }
    // One full cycle between the two passes, so the second pass shows that Terminate closes the
    // gate again.
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    for (const auto& c : calls) {
        EXPECT_EQ(c.call(hublane.Api()), HL_ERR_NOT_INITIALIZED) << c.name << " after HL_Terminate";
    }
}

TEST_F(Exports, TerminateBeforeInitializeAndRepeatedCyclesAnswerOk)
{
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    // Three rounds show that Terminate leaves the library ready for another Initialize, and that
    // repeating either call is no error.
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(hublane->Initialize(), HL_OK);
        EXPECT_EQ(hublane->Initialize(), HL_OK);  // a second one changes nothing
        EXPECT_EQ(hublane->Terminate(), HL_OK);
        EXPECT_EQ(hublane->Terminate(), HL_OK);
    }
}

TEST_F(Exports, HandlesWithUpperBitsSetAreNeverFound)
{
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    // The first two values have 1 in their low 32 bits, the third has all 64 bits set. All are
    // nonzero, so they get past the parameter check that stops 0 below and fail in the lookup.
    for (HL_HANDLE handle : {HL_HANDLE{0x100000001}, HL_HANDLE{0xFFFFFFFF00000001}, ~HL_HANDLE{0}}) {
        EXPECT_EQ(hublane->Lock(handle), HL_ERR_INVALID_HANDLE) << std::hex << handle;
        EXPECT_EQ(hublane->Close(handle), HL_ERR_INVALID_HANDLE) << std::hex << handle;
    }
    EXPECT_EQ(hublane->Lock(0), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

TEST(ExportsInstances, EachStagedCopyIsAFreshInstance)
{
    StagedHublane first("instance-a");
    StagedHublane second("instance-b");
    ASSERT_TRUE(first.Load());
    ASSERT_TRUE(second.Load());
    ASSERT_EQ(first->Initialize(), HL_OK);
    // Handle 1 is the probe. An initialised instance gets as far as the lookup and answers
    // HL_ERR_INVALID_HANDLE, while an uninitialised one stops earlier. The two different answers
    // show that initialising first left second alone.
    EXPECT_EQ(first->Lock(1), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(second->Lock(1), HL_ERR_NOT_INITIALIZED);
    EXPECT_EQ(first->Terminate(), HL_OK);
}

TEST(ExportsInstances, ReloadingAfterUnloadStartsFresh)
{
    StagedHublane staged("reload");
    ASSERT_TRUE(staged.Load());
    ASSERT_EQ(staged->Initialize(), HL_OK);
    staged.Unload();  // without HL_Terminate: the next load must not see it
    ASSERT_TRUE(staged.Load());
    // HL_ERR_INVALID_HANDLE here would mean that the initialised state had survived the unload.
    EXPECT_EQ(staged->Lock(1), HL_ERR_NOT_INITIALIZED);
}

}  // namespace
}  // namespace hublane::test
