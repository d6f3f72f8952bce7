// The result codes that an operation may return in the state it ran in:
// sets built per call from what the program knows, and checked against
// what came back.
#pragma once

#include "fixtures/fake_module/fake_module_entries.h"

#include <hublane/hublane.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace hublane::stress {

// What a fake module answers when the program has scripted a refusal for
// one operation kind (FAKE_MODULE_OP_...): distinct from every library code
// and from the fake's own codes, and telling the kinds apart (so HL_Close
// shows whether the port's close or "DeleteControl" refused).
constexpr HL_RESULT RefusalCode(std::uint32_t kind) { return 0xE1A00000u | kind; }
// What the program's callbacks return to the module: the class they serve.
constexpr HL_RESULT CallbackResult(std::uint32_t eventClass) { return 0x0CB00000u | eventClass; }

enum class Outcome : unsigned {
    Ok,
    Failed,
    NotInitialized,
    InvalidParameter,
    NotLocked,
    NotSupported,
    InvalidHandle,
    NoModule,
    PortClosed,
    Cancelled,  // a held Send or ExtendFunction ended by a cancel
    NoTarget,   // the fake found no live sink for an event
};

class Allowed {
public:
    Allowed() = default;
    Allowed(std::initializer_list<Outcome> outcomes);

    Allowed& Add(Outcome outcome);
    Allowed& Add(const Allowed& other);
    // The scripted refusal of a module operation kind.
    Allowed& Refusal(std::uint32_t kind);
    // What a callback of the class returns.
    Allowed& Callback(std::uint32_t eventClass);
    bool Has(Outcome outcome) const;
    bool Has(HL_RESULT code) const;
    std::string Describe() const;

private:
    std::uint32_t m_outcomes = 0;
    std::uint32_t m_refusals = 0;  // bit per FAKE_MODULE_OP_ kind
    std::uint32_t m_callbacks = 0;
};

// A code with its name, for reports: "HL_ERR_INVALID_HANDLE (8000000e)".
std::string ResultText(HL_RESULT code);

// The fake module kind whose scripted refusal a code is, or -1.
int RefusedKind(HL_RESULT code);

}  // namespace hublane::stress
