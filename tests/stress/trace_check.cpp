/*
 * Checks captured trace lines for form and for order. Drain takes the waiting lines and passes
 * each to CheckLine, which judges event records on their own and pairs call records through
 * m_open, a stack of unfinished calls per thread. CheckNoOpenCalls reports what is left on those
 * stacks, so it belongs after a Drain, when no call is in flight.
 */
#include "stress/trace_check.h"

#include "stress/events.h"
#include "support/csv_reader.h"
#include "support/staging.h"
#include "support/wide_text.h"

namespace hublane::stress {

namespace {

using test::Narrow;
using test::Wide;

bool ParseHex(const WString& text, std::uint64_t& value)
{
    // Sixteen digits fill 64 bits exactly; a longer field would overflow the value.
    if (text.empty() || text.size() > 16) {
        return false;
    }
    value = 0;
    for (HL_WCHAR c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        std::uint32_t digit = 0;
        if (u >= '0' && u <= '9') {
            digit = u - '0';
        } else if (u >= 'a' && u <= 'f') {
            digit = u - 'a' + 10;
        } else {
            return false;  // records show lowercase hex only
        }
        value = value * 16 + digit;
    }
    return true;
}

bool StartsWith(const WString& text, const WString& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The number of space-separated hex bytes in a data field.
std::size_t ByteCount(const WString& field) { return field.empty() ? 0 : (field.size() + 1) / 3; }

}  // namespace

void TraceChecker::Drain()
{
    // Held from taking the lines until the last is checked: were two drains to overlap, an exit
    // line could be checked before its entry line.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const test::CaptureThreadLine& line : m_world.capture.Take()) {
        CheckLine(line);
    }
}

void TraceChecker::CheckNoOpenCalls(const char* when)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [thread, calls] : m_open) {
        for (const OpenCall& call : calls) {
            m_world.report.Violation("trace",
                                     "%s: thread %llx has an entry line of %s on handle \"%s\" without its exit",
                                     when, static_cast<unsigned long long>(thread), Narrow(call.function).c_str(),
                                     Narrow(call.handle).c_str());
        }
        // Emptied so that a later check does not report the same calls again.
        calls.clear();
    }
}

void TraceChecker::CheckLine(const test::CaptureThreadLine& line)
{
    Report& report = m_world.report;
    ++m_world.counters.traceLines;
    const std::string text = Narrow(line.text);
    if (line.category != Wide("PORT")) {
        report.Violation("trace", "line in category \"%s\": %s", Narrow(line.category).c_str(), text.c_str());
    }
    const auto fields = test::ReadCsvRecord(line.text);
    if (!fields || fields->size() < 4) {
        report.Violation("trace", "not a record: %s", text.c_str());
        return;
    }
    const std::vector<WString>& f = *fields;
    std::uint64_t number = 0;
    if (f[0] == Wide("Event")) {
        ++m_world.counters.eventRecords;
        std::uint64_t code = 0;
        std::uint64_t count = 0;
        std::uint64_t length = 0;
        std::uint64_t user = 0;
        // The size test comes first because the later ones index up to field 9.
        if (f.size() != 10 || !f[2].empty() || !ParseHex(f[1], number) || !ParseHex(f[4], code) ||
            !ParseHex(f[5], count) || !ParseHex(f[7], length) || !ParseHex(f[9], user)) {
            report.Violation("trace", "malformed event record: %s", text.c_str());
            return;
        }
        // The stress run raises four words; the data bytes unless the code
        // shows its data by address.
        const bool byAddress = code == kAddressOnlyEvent;
        // Three bytes shown as 0a 1b 2c take 8 characters, and (8 + 1) / 3 gives 3 to compare with
        // the length.
        if (count != 4 || (!byAddress && length > 0 && ByteCount(f[8]) != length)) {
            report.Violation("trace", "event record with the wrong words or data: %s", text.c_str());
        }
        // The last field is a user pointer that carries a token: the module slot expects codes
        // with the top bit set, any other slot a code of the token's own class.
        const Token token = DecodeToken(reinterpret_cast<void*>(static_cast<std::uintptr_t>(user)));
        const bool module = token.slot == kModuleSlot;
        const bool matches =
            module ? (code & 0x80000000u) != 0
                   : PortClassOf(static_cast<std::uint32_t>(code)) == static_cast<int>(token.eventClass);
        if (!matches) {
            report.Violation("trace", "event record for a callback of another class: %s", text.c_str());
        }
        return;
    }
    const bool entry = f[0] == Wide("->");
    if (!entry && f[0] != Wide("<-")) {
        report.Violation("trace", "unknown record kind: %s", text.c_str());
        return;
    }
    // An entry line has no result yet, so its third field must be empty; an exit line must show
    // one in hex. The handle may be empty in either.
    if (!StartsWith(f[3], Wide("CHublane::")) || (entry && !f[2].empty()) || (!entry && !ParseHex(f[2], number)) ||
        (!f[1].empty() && !ParseHex(f[1], number))) {
        report.Violation("trace", "malformed call record: %s", text.c_str());
        return;
    }
    std::vector<OpenCall>& open = m_open[line.thread];
    if (entry) {
        open.push_back({f[3], f[1]});
        return;
    }
    // Calls nest, so an exit must match the newest entry in both function and handle. On a
    // mismatch nothing is popped, and the entry stays open for a later exit or for
    // CheckNoOpenCalls.
    if (open.empty() || open.back().function != f[3] || open.back().handle != f[1]) {
        report.Violation("trace", "exit line without its entry line on thread %llx: %s (open: %s)",
                         static_cast<unsigned long long>(line.thread), text.c_str(),
                         open.empty() ? "none" : Narrow(open.back().function).c_str());
        return;
    }
    open.pop_back();
}

}  // namespace hublane::stress
