/*
 * Keeps the set of acceptable results for a call as three bit masks: library outcomes, scripted
 * refusals by kind and callback results by class. The building methods only set bits and return
 * the object for chaining, while Has maps a code that came back to its mask and tests one bit. The
 * same table of known codes serves matching, Describe and ResultText.
 */
#include "stress/results.h"

#include <array>
#include <cstdio>

namespace hublane::stress {

namespace {

struct Known {
    Outcome outcome;
    HL_RESULT code;
    const char* name;
};

// Each Outcome has one row here; an enumerator without a row could be added to a set, yet no code
// would match it and Describe would leave it out.
constexpr std::array<Known, 11> kKnown = {{
    {Outcome::Ok, HL_OK, "HL_OK"},
    {Outcome::Failed, HL_ERR_FAILED, "HL_ERR_FAILED"},
    {Outcome::NotInitialized, HL_ERR_NOT_INITIALIZED, "HL_ERR_NOT_INITIALIZED"},
    {Outcome::InvalidParameter, HL_ERR_INVALID_PARAMETER, "HL_ERR_INVALID_PARAMETER"},
    {Outcome::NotLocked, HL_ERR_NOT_LOCKED, "HL_ERR_NOT_LOCKED"},
    {Outcome::NotSupported, HL_ERR_NOT_SUPPORTED, "HL_ERR_NOT_SUPPORTED"},
    {Outcome::InvalidHandle, HL_ERR_INVALID_HANDLE, "HL_ERR_INVALID_HANDLE"},
    {Outcome::NoModule, HL_ERR_NO_MODULE, "HL_ERR_NO_MODULE"},
    {Outcome::PortClosed, HL_ERR_PORT_CLOSED, "HL_ERR_PORT_CLOSED"},
    {Outcome::Cancelled, FAKE_MODULE_CANCELLED, "cancelled in the module"},
    {Outcome::NoTarget, FAKE_MODULE_NO_TARGET, "no live sink in the module"},
}};

constexpr std::uint32_t Bit(Outcome outcome) { return 1u << static_cast<unsigned>(outcome); }

}  // namespace

Allowed::Allowed(std::initializer_list<Outcome> outcomes)
{
    for (Outcome outcome : outcomes) {
        Add(outcome);
    }
}

Allowed& Allowed::Add(Outcome outcome)
{
    m_outcomes |= Bit(outcome);
    return *this;
}

Allowed& Allowed::Add(const Allowed& other)
{
    m_outcomes |= other.m_outcomes;
    m_refusals |= other.m_refusals;
    m_callbacks |= other.m_callbacks;
    return *this;
}

Allowed& Allowed::Refusal(std::uint32_t kind)
{
    // The kind is a bit position in a 32-bit mask, so it must be below 32.
    m_refusals |= 1u << kind;
    return *this;
}

Allowed& Allowed::Callback(std::uint32_t eventClass)
{
    m_callbacks |= 1u << eventClass;
    return *this;
}

bool Allowed::Has(Outcome outcome) const { return (m_outcomes & Bit(outcome)) != 0; }

int RefusedKind(HL_RESULT code)
{
    // The upper 24 bits must equal the refusal base and the low byte must be an existing kind:
    // 0xE1A00002 gives 2, provided the fake has more than two kinds.
    if ((code & 0xFFFFFF00u) == RefusalCode(0) && (code & 0xFFu) < FAKE_MODULE_OP_COUNT) {
        return static_cast<int>(code & 0xFFu);
    }
    return -1;
}

bool Allowed::Has(HL_RESULT code) const
{
    for (const Known& known : kKnown) {
        if (known.code == code) {
            // A known code is settled here, even when the answer is no.
            return Has(known.outcome);
        }
    }
    if (const int kind = RefusedKind(code); kind >= 0) {
        return (m_refusals & (1u << kind)) != 0;
    }
    // The low four bits carry the class, so 0x0CB00002 tests bit 2.
    if ((code & 0xFFFFFFF0u) == CallbackResult(0)) {
        return (m_callbacks & (1u << (code & 0xFu))) != 0;
    }
    return false;
}

std::string Allowed::Describe() const
{
    std::string text;
    auto add = [&](const std::string& item) { text += (text.empty() ? "" : ", ") + item; };
    for (const Known& known : kKnown) {
        if (Has(known.outcome)) {
            add(known.name);
        }
    }
    for (std::uint32_t kind = 0; kind < FAKE_MODULE_OP_COUNT; ++kind) {
        if ((m_refusals & (1u << kind)) != 0) {
            add("refusal of kind " + std::to_string(kind));
        }
    }
    for (std::uint32_t eventClass = 0; eventClass < 4; ++eventClass) {
        if ((m_callbacks & (1u << eventClass)) != 0) {
            add("callback of class " + std::to_string(eventClass));
        }
    }
    return "{" + text + "}";
}

std::string ResultText(HL_RESULT code)
{
    // Eight hex digits and the terminator fit.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
    for (const Known& known : kKnown) {
        if (known.code == code) {
            return std::string(known.name) + " (" + hex + ")";
        }
    }
    if (const int kind = RefusedKind(code); kind >= 0) {
        return "scripted refusal of kind " + std::to_string(kind) + " (" + hex + ")";
    }
    return std::string("unexpected code (") + hex + ")";
}

}  // namespace hublane::stress
