/*
 * Builds JSON as plain text. Keys and string values pass through JsonString, while
 * JsonObject::Json adds its value unchanged, which is how arrays and nested objects get in.
 */
#include "json_writer.h"

#include <cstdio>

namespace hublane::hltrace {

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they
            // would be escaped as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string JsonStringArray(std::vector<std::string>::const_iterator first,
                            std::vector<std::string>::const_iterator last)
{
    std::string out = "[";
    for (auto it = first; it != last; ++it) {
        if (it != first) {
            out.push_back(',');
        }
        out += JsonString(*it);
    }
    out.push_back(']');
    return out;
}

JsonObject& JsonObject::Json(std::string_view key, const std::string& json)
{
    // The braces are added only by Text, so an empty m_members marks the first member. A repeated
    // key is written twice.
    if (!m_members.empty()) {
        m_members.push_back(',');
    }
    m_members += JsonString(key);
    m_members.push_back(':');
    m_members += json;
    return *this;
}

}  // namespace hublane::hltrace
