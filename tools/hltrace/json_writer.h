// Just enough JSON writing for the Chrome trace: strings (the text is
// UTF-8 already, checked when it was read), integers, arrays of strings
// and objects built one member at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hublane::hltrace {

// The text as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// A JSON array of the strings from first to last.
std::string JsonStringArray(std::vector<std::string>::const_iterator first,
                            std::vector<std::string>::const_iterator last);

class JsonObject {
public:
    JsonObject& String(std::string_view key, std::string_view value) { return Json(key, JsonString(value)); }
    JsonObject& Number(std::string_view key, std::int64_t value) { return Json(key, std::to_string(value)); }
    JsonObject& Number(std::string_view key, std::uint64_t value) { return Json(key, std::to_string(value)); }
    // A member whose value is JSON text already.
    JsonObject& Json(std::string_view key, const std::string& json);
    std::string Text() const { return "{" + m_members + "}"; }

private:
    std::string m_members;
};

}  // namespace hublane::hltrace
