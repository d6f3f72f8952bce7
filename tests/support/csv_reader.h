// A strict reader of one comma-separated-values record (RFC 4180), written
// for the tests apart from the library's writer so that the two check each
// other: a record that the library writes must read back as exactly the
// fields that went into it.
#pragma once

#include "platform/platform.h"

#include <optional>
#include <vector>

namespace hublane::test {

// The fields of one record, or nothing when the text is not a well-formed
// record: a quote inside an unquoted field, a line break outside quotes,
// text after a closing quote, or an unterminated quoted field.
inline std::optional<std::vector<WString>> ReadCsvRecord(const WString& record)
{
    constexpr WideChar kQuote = static_cast<WideChar>('"');
    constexpr WideChar kComma = static_cast<WideChar>(',');
    constexpr WideChar kCr = static_cast<WideChar>('\r');
    constexpr WideChar kLf = static_cast<WideChar>('\n');

    std::vector<WString> fields;
    std::size_t i = 0;
    const std::size_t n = record.size();
    for (;;) {
        WString field;
        if (i < n && record[i] == kQuote) {
            ++i;
            for (;;) {
                if (i == n) {
                    return std::nullopt;  // no closing quote
                }
                if (record[i] == kQuote) {
                    if (i + 1 < n && record[i + 1] == kQuote) {
                        field.push_back(kQuote);
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field.push_back(record[i++]);
            }
            if (i < n && record[i] != kComma) {
                return std::nullopt;  // text after the closing quote
            }
        } else {
            for (; i < n && record[i] != kComma; ++i) {
                if (record[i] == kQuote || record[i] == kCr || record[i] == kLf) {
                    return std::nullopt;
                }
                field.push_back(record[i]);
            }
        }
        fields.push_back(field);
        if (i == n) {
            return fields;
        }
        ++i;  // the comma; a comma at the very end opens one more empty field
    }
}

}  // namespace hublane::test
