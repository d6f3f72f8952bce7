/*
 * Turns the events that Hublane's modules raise into lines on stdout and keeps the totals that a
 * waiting command can read. The pointer RouteFor hands out comes back to OnEvent as user data and
 * leads to both the printer and the class name, so a printer has to outlive the registrations that
 * hold its routes. Print builds the line before it takes the lock, then writes and counts under
 * it.
 */
#include "event_output.h"

#include "module_codes.h"

#include <cstdio>
#include <mutex>

namespace hlctl {

namespace {

// Taken around every write of an event line and every access to an
// EventPrinter's counts; held only for that, never while calling Hublane,
// so it cannot take part in a lock cycle with the library's own locks.
std::mutex g_outputLock;

// Doubling the backslash keeps the escapes unambiguous: the byte 0x1B shows as \x1b, while the
// four characters \x1b sent as text show as \\x1b. Zero bytes are escaped too, so Print can pass
// the finished line to %s without losing its tail.
void AppendEscaped(std::string& line, const std::uint8_t* bytes, std::uint32_t length)
{
    static const char kHex[] = "0123456789abcdef";
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint8_t byte = bytes[i];
        switch (byte) {
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        case '\\': line += "\\\\"; break;
        default:
            if (byte >= 0x20 && byte < 0x7F) {
                line += static_cast<char>(byte);
            } else {
                line += "\\x";
                line += kHex[byte >> 4];
                line += kHex[byte & 0x0F];
            }
        }
    }
}

}  // namespace

std::string FormatEvent(const char* className, std::uint32_t code, std::uint32_t paramCount,
                        const std::uint32_t* params, std::uint32_t dataLength, const void* data)
{
    char number[32];
    std::snprintf(number, sizeof number, "0x%08x", static_cast<unsigned>(code));
    std::string line = className;
    line += ' ';
    line += number;
    if (paramCount > 0 && params != nullptr) {
        line += " params=";
        for (std::uint32_t i = 0; i < paramCount; ++i) {
            // Parameters are hex without a 0x prefix: 3 and 16 print as "params=3,10".
            std::snprintf(number, sizeof number, i == 0 ? "%x" : ",%x", static_cast<unsigned>(params[i]));
            line += number;
        }
    }
    if (dataLength > 0 && data != nullptr) {
        line += ' ';
        line += std::to_string(dataLength);
        line += " bytes: ";
        AppendEscaped(line, static_cast<const std::uint8_t*>(data), dataLength);
    }
    return line;
}

// The order here is fixed by RouteFor and by Print's test for the status route, which both use the
// index. The routes point back to this object, so a copy would report to the wrong printer.
EventPrinter::EventPrinter(std::uint32_t portType)
    : m_routes{{this, "data", true}, {this, "status", false}, {this, "module", false}}, m_portType(portType)
{
}

void* EventPrinter::RouteFor(std::uint32_t eventClass)
{
    switch (eventClass) {
    case HL_EVENT_CLASS_DATA: return &m_routes[0];
    case HL_EVENT_CLASS_STATUS: return &m_routes[1];
    default: return &m_routes[2];
    }
}

HL_RESULT EventPrinter::OnEvent(std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
                                std::uint32_t dataLength, const void* data, void* userData)
{
    // The callback runs on a module's thread: nothing may escape from it.
    try {
        const auto& route = *static_cast<const Route*>(userData);
        route.printer->Print(route, code, paramCount, params, dataLength, data);
    } catch (...) {
    }
    return HL_OK;
}

void EventPrinter::Print(const Route& route, std::uint32_t code, std::uint32_t paramCount,
                         const std::uint32_t* params, std::uint32_t dataLength, const void* data)
{
    std::string line = FormatEvent(route.className, code, paramCount, params, dataLength, data);
    std::lock_guard<std::mutex> lock(g_outputLock);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    // Counted after the flush, so a thread that sees the new total knows the line has already been
    // handed on.
    ++m_allEvents;
    if (route.isData) {
        ++m_dataEvents;
    } else if (m_connectionEnd == nullptr && &route == &m_routes[1]) {
        // Null parameters are passed as a count of 0, which keeps ConnectionEndText from reading
        // them. Once a sentence is set, later status events leave it alone.
        m_connectionEnd = ConnectionEndText(m_portType, code, params != nullptr ? paramCount : 0, params);
    }
}

std::uint64_t EventPrinter::DataEvents() const
{
    std::lock_guard<std::mutex> lock(g_outputLock);
    return m_dataEvents;
}

std::uint64_t EventPrinter::AllEvents() const
{
    std::lock_guard<std::mutex> lock(g_outputLock);
    return m_allEvents;
}

const char* EventPrinter::ConnectionEnd() const
{
    std::lock_guard<std::mutex> lock(g_outputLock);
    return m_connectionEnd;
}

}  // namespace hlctl
