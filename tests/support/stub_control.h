// Test support: a module control whose every operation succeeds, for tests
// of the port's own rules (open, locked, events) without a module.
#pragma once

#include <hublane/iomodule.h>

#include <cstdint>

namespace hublane::test {

// A control whose every operation succeeds: enough for the port to be open
// and locked, so that events can take the lock away again.
class StubControl final : public IPortControl {
public:
    void Reserved0() override {}
    HL_RESULT Open(const HL_OPEN_PARAM*, HL_HANDLE) override { return HL_OK; }
    HL_RESULT Close() override { return HL_OK; }
    HL_RESULT Lock() override { return HL_OK; }
    HL_RESULT Unlock() override { return HL_OK; }
    HL_RESULT Send(std::uint32_t, std::uint32_t, const void*, std::uint32_t, std::uint32_t*) override
    {
        return HL_OK;
    }
    HL_RESULT CancelOperation() override { return HL_OK; }
    HL_RESULT ResetDevice() override { return HL_OK; }
    HL_RESULT ExtendFunction(std::uint32_t, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                             std::uint32_t*) override
    {
        return HL_OK;
    }
    HL_RESULT GetProperty(std::uint32_t, std::uint32_t, std::uint64_t* value) override
    {
        *value = 0;
        return HL_OK;
    }
    HL_RESULT SetProperty(std::uint32_t, std::uint32_t, std::uint64_t) override { return HL_OK; }
    HL_RESULT GetCapability(std::uint32_t, std::uint32_t, std::uint64_t* value) override
    {
        *value = 0;
        return HL_OK;
    }
};

}  // namespace hublane::test
