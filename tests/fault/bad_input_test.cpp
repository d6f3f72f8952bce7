// Hostile arguments to every export, in one table: null pointers where the
// interface allows none and where it allows them, handles that are 0, have
// upper bits set, are all ones or were just closed, port types, event
// classes and property values out of range, version buffer lengths at and
// around the edge, and an open-parameter record that ends right before an
// inaccessible page, so that a read of any byte past its 24 would fault.
#include "support/fake_module_fixture.h"
#include "support/guard_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace hublane::test {
namespace {

HL_RESULT Ignore(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*, void*)
{
    return HL_OK;
}

class BadInput : public FakeModuleFixture {
protected:
    void SetUp() override
    {
        Start();
        handle = OpenOk();
        ASSERT_EQ(hublane->Lock(handle), HL_OK);
        closed = OpenOk();
        ASSERT_EQ(hublane->Close(closed), HL_OK);
        ASSERT_NE(guarded.Data(), nullptr);
        *static_cast<HL_OPEN_PARAM*>(guarded.Data()) = Param(HL_PORT_SERIAL);
    }
    const HL_OPEN_PARAM* Guarded() const { return static_cast<const HL_OPEN_PARAM*>(guarded.Data()); }

    HL_HANDLE handle = 0;
    HL_HANDLE closed = 0;
    GuardedBlock guarded{sizeof(HL_OPEN_PARAM)};
};

struct Row {
    std::string name;
    std::function<HL_RESULT()> call;
    HL_RESULT expected;
};

// The guard is real: one byte past the record is out of reach.
TEST_F(BadInput, GuardPageFaultsRightAfterTheRecord) { EXPECT_DEATH(static_cast<void>(*guarded.End()), ""); }

TEST_F(BadInput, EveryExportAnswersHostileArgumentsWithItsCode)
{
    const HublaneApi& api = hublane.Api();
    HL_OPEN_PARAM good = Param(HL_PORT_SERIAL);
    unsigned char buffer[4] = {};
    std::uint32_t word = 0;
    std::uint64_t value = 0;
    HL_HANDLE slot = 0;
    HL_WCHAR version[12];
    const HL_HANDLE h = handle;

    std::vector<Row> rows = {
        // Start-up again, and the version buffer.
        {"Initialize twice", [&] { return api.Initialize(); }, HL_OK},
        {"GetVersion null", [&] { return api.GetVersion(nullptr, 9); }, HL_ERR_FAILED},
        {"GetVersion null, huge", [&] { return api.GetVersion(nullptr, 0xFFFFFFFFu); }, HL_ERR_FAILED},
        {"GetVersion 0", [&] { return api.GetVersion(version, 0); }, HL_ERR_FAILED},
        {"GetVersion 8", [&] { return api.GetVersion(version, 8); }, HL_ERR_FAILED},
        {"GetVersion 9", [&] { return api.GetVersion(version, 9); }, HL_OK},
        {"GetVersion 0xFFFFFFFF", [&] { return api.GetVersion(version, 0xFFFFFFFFu); }, HL_OK},

        // Open and IsPortAlive: records, slots and port types.
        {"Open null record", [&] { return api.Open(nullptr, &slot); }, HL_ERR_INVALID_PARAMETER},
        {"Open null slot", [&] { return api.Open(&good, nullptr); }, HL_ERR_INVALID_PARAMETER},
        {"Open both null", [&] { return api.Open(nullptr, nullptr); }, HL_ERR_INVALID_PARAMETER},
        {"IsPortAlive null", [&] { return api.IsPortAlive(nullptr); }, HL_ERR_INVALID_PARAMETER},
        {"PortOpen null record", [&] { return api.PortOpen(h, nullptr); }, HL_ERR_INVALID_PARAMETER},
        {"PortOpen 0, null record", [&] { return api.PortOpen(0, nullptr); }, HL_ERR_INVALID_PARAMETER},

        // Pointers an operation needs, and ones it may go without.
        {"Send null buffer", [&] { return api.Send(h, 0, 0, nullptr, 1, &word); }, HL_ERR_INVALID_PARAMETER},
        {"Send null word", [&] { return api.Send(h, 0, 0, buffer, 1, nullptr); }, HL_ERR_INVALID_PARAMETER},
        {"ExtendFunction null in-buffer",
         [&] { return api.ExtendFunction(h, 0, 0, nullptr, 0, nullptr, 0, nullptr); }, HL_ERR_INVALID_PARAMETER},
        {"ExtendFunction out-buffer, null word",
         [&] { return api.ExtendFunction(h, 0, 0, buffer, 1, buffer, 1, nullptr); }, HL_ERR_INVALID_PARAMETER},
        {"ExtendFunction no out-buffer, no word",
         [&] { return api.ExtendFunction(h, 0, 0, buffer, 1, nullptr, 0, nullptr); }, HL_OK},
        {"GetProperty null value", [&] { return api.GetProperty(h, 0, 1, nullptr); }, HL_ERR_INVALID_PARAMETER},
        {"GetCapability null value", [&] { return api.GetCapability(h, 0, 1, nullptr); },
         HL_ERR_INVALID_PARAMETER},
        {"RegisterCallback null callback",
         [&] { return api.RegisterCallback(HL_EVENT_CLASS_DATA, h, nullptr, buffer); }, HL_ERR_INVALID_PARAMETER},
        {"RegisterCallback module class, null callback",
         [&] { return api.RegisterCallback(HL_EVENT_CLASS_MODULE, 0, nullptr, nullptr); },
         HL_ERR_INVALID_PARAMETER},
        {"RegisterCallback null user data",
         [&] { return api.RegisterCallback(HL_EVENT_CLASS_DATA, h, Ignore, nullptr); }, HL_OK},
        {"RegisterCallback module class, any handle",
         [&] { return api.RegisterCallback(HL_EVENT_CLASS_MODULE, ~0ull, Ignore, nullptr); }, HL_OK},

        // Event classes.
        {"RegisterCallback class 1", [&] { return api.RegisterCallback(1, h, Ignore, nullptr); },
         HL_ERR_INVALID_PARAMETER},
        {"RegisterCallback class 4", [&] { return api.RegisterCallback(4, h, Ignore, nullptr); },
         HL_ERR_INVALID_PARAMETER},
        {"RegisterCallback class ~0", [&] { return api.RegisterCallback(0xFFFFFFFFu, h, Ignore, nullptr); },
         HL_ERR_INVALID_PARAMETER},
        {"UnRegisterCallback class 1", [&] { return api.UnRegisterCallback(1, h); }, HL_ERR_INVALID_PARAMETER},
        {"UnRegisterCallback class ~0", [&] { return api.UnRegisterCallback(0xFFFFFFFFu, h); },
         HL_ERR_INVALID_PARAMETER},
        {"UnRegisterCallback module class, any handle",
         [&] { return api.UnRegisterCallback(HL_EVENT_CLASS_MODULE, 0xDEAD); }, HL_OK},
        {"RegisterCallback handle 0",
         [&] { return api.RegisterCallback(HL_EVENT_CLASS_STATUS, 0, Ignore, nullptr); }, HL_ERR_INVALID_HANDLE},
        {"UnRegisterCallback handle 0", [&] { return api.UnRegisterCallback(HL_EVENT_CLASS_DATA, 0); },
         HL_ERR_INVALID_HANDLE},

        // Property values: the mode takes 0, 1 and 2 only, in all 64 bits.
        {"SetProperty mode 3", [&] { return api.SetProperty(h, 0, HL_PROP_MODE, 3); }, HL_ERR_FAILED},
        {"SetProperty mode 1 + bit 32", [&] { return api.SetProperty(h, 0, HL_PROP_MODE, 0x100000001ull); },
         HL_ERR_FAILED},
        {"SetProperty mode ~0", [&] { return api.SetProperty(h, 0, HL_PROP_MODE, ~0ull); }, HL_ERR_FAILED},
        {"GetProperty mode unchanged",
         [&] {
             value = 0;
             const HL_RESULT result = api.GetProperty(h, 0xFFFFFFFFu, HL_PROP_MODE, &value);
             EXPECT_EQ(value, 3u);
             return result;
         },
         HL_OK},
    };

    // Port types out of range.
    for (std::uint32_t type : {0u, 7u, 0x80000001u, 0xFFFFFFFFu}) {
        const std::string t = std::to_string(type);
        rows.push_back({"Open port type " + t,
                        [&, type] {
                            HL_OPEN_PARAM bad = Param(type);
                            return api.Open(&bad, &slot);
                        },
                        HL_ERR_INVALID_PARAMETER});
        rows.push_back({"IsPortAlive port type " + t,
                        [&, type] {
                            HL_OPEN_PARAM bad = Param(type);
                            return api.IsPortAlive(&bad);
                        },
                        HL_ERR_INVALID_PARAMETER});
    }

    // Every handle-based export with each bad handle. Output values are
    // set to 0 first, and stay 0 when no connection is found.
    const std::vector<std::pair<std::string, std::function<HL_RESULT(HL_HANDLE)>>> byHandle = {
        {"Close", [&](HL_HANDLE x) { return api.Close(x); }},
        {"PortOpen", [&](HL_HANDLE x) { return api.PortOpen(x, &good); }},
        {"PortClose", [&](HL_HANDLE x) { return api.PortClose(x); }},
        {"Lock", [&](HL_HANDLE x) { return api.Lock(x); }},
        {"Unlock", [&](HL_HANDLE x) { return api.Unlock(x); }},
        {"Send", [&](HL_HANDLE x) { return api.Send(x, 0, 0, buffer, 1, &word); }},
        {"CancelOperation", [&](HL_HANDLE x) { return api.CancelOperation(x); }},
        {"ResetDevice", [&](HL_HANDLE x) { return api.ResetDevice(x); }},
        {"ExtendFunction", [&](HL_HANDLE x) { return api.ExtendFunction(x, 0, 0, buffer, 1, buffer, 1, &word); }},
        {"GetProperty",
         [&](HL_HANDLE x) {
             value = 0xAAAA;
             const HL_RESULT result = api.GetProperty(x, 0, 1, &value);
             EXPECT_TRUE(x == 0 || value == 0u) << value;
             return result;
         }},
        {"SetProperty", [&](HL_HANDLE x) { return api.SetProperty(x, 0, HL_PROP_MODE, 1); }},
        {"GetCapability",
         [&](HL_HANDLE x) {
             value = 0xAAAA;
             const HL_RESULT result = api.GetCapability(x, 0, 1, &value);
             EXPECT_TRUE(x == 0 || value == 0u) << value;
             return result;
         }},
        {"RegisterCallback",
         [&](HL_HANDLE x) { return api.RegisterCallback(HL_EVENT_CLASS_DATA, x, Ignore, nullptr); }},
        {"UnRegisterCallback", [&](HL_HANDLE x) { return api.UnRegisterCallback(HL_EVENT_CLASS_STATUS, x); }},
    };
    const std::vector<std::pair<std::string, HL_HANDLE>> badHandles = {
        {"0", 0},
        {"upper bit + live low half", (1ull << 32) | h},
        {"top bit + live low half", (1ull << 63) | h},
        {"all ones", ~0ull},
        {"just closed", closed},
        {"never handed out", 0xFFFFFFFFull},
    };
    for (const auto& [name, call] : byHandle) {
        const bool callback = name.find("Callback") != std::string::npos;
        for (const auto& [what, bad] : badHandles) {
            // A zero handle is an invalid parameter, but for callbacks.
            const HL_RESULT expected = bad == 0 && !callback ? HL_ERR_INVALID_PARAMETER : HL_ERR_INVALID_HANDLE;
            rows.push_back({name + " handle " + what, [call = call, bad = bad] { return call(bad); }, expected});
        }
    }

    // The record ends where the guard page begins.
    rows.push_back({"IsPortAlive record at the page end", [&] { return api.IsPortAlive(Guarded()); }, HL_OK});
    rows.push_back({"Open record at the page end",
                    [&] {
                        HL_HANDLE opened = 0;
                        const HL_RESULT result = api.Open(Guarded(), &opened);
                        EXPECT_EQ(api.Close(opened), HL_OK);
                        return result;
                    },
                    HL_OK});
    rows.push_back({"PortOpen record at the page end",
                    [&] {
                        EXPECT_EQ(api.PortClose(h), HL_OK);  // so that the record is read and copied
                        return api.PortOpen(h, Guarded());
                    },
                    HL_OK});

    for (const Row& row : rows) {
        HL_WCHAR before[12];
        for (auto& c : version) {
            c = static_cast<HL_WCHAR>('#');
        }
        std::memcpy(before, version, sizeof version);
        slot = 0x5107;
        EXPECT_EQ(row.call(), row.expected) << row.name;
        const bool versionRow = row.name.rfind("GetVersion", 0) == 0;
        if (versionRow && row.expected == HL_OK) {
            EXPECT_EQ(WString(version), Wide("3.12.0.0")) << row.name;
            EXPECT_EQ(version[9], static_cast<HL_WCHAR>('#')) << row.name;  // nothing past the text
        } else {
            EXPECT_EQ(std::memcmp(before, version, sizeof version), 0) << row.name;
        }
        if (row.name.rfind("Open ", 0) == 0) {
            EXPECT_EQ(slot, 0x5107u) << row.name;  // a refused record leaves the slot alone
        }
    }

    // Nothing was opened or lost on the way: the fixture's connection still
    // works, every other control went back, and no call reached a control
    // after its deletion.
    EXPECT_EQ(hublane->Lock(handle), HL_OK);
    EXPECT_EQ(hublane->Send(handle, 0, 0, buffer, 1, &word), HL_OK);
    for (const auto& [type, fake] : fakes) {
        EXPECT_EQ(fake->LiveControls(), type == HL_PORT_SERIAL ? 1u : 0u) << type;
        EXPECT_EQ(fake->LateCalls(), 0u) << type;
    }
    const auto opens = Fake(HL_PORT_SERIAL).Calls(FakeOp::Open);
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().args[0], Address(Guarded()));  // the caller's record went on as it was
}

}  // namespace
}  // namespace hublane::test
