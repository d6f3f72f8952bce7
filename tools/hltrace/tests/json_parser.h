// A strict JSON reader (RFC 8259), written for the tests apart from the
// tool's writer so that the two check each other: what the tool writes must
// read back here, or the test fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hublane::hltrace::test {

// One JSON value as a tree that owns its parts: arrays and objects hold their children by value,
// so copying a value copies everything below it.
struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;
    // The first alternative makes a default-built value JSON null. Numbers have only double, so
    // integers beyond 2^53 may lose their last digits.
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value;

    bool IsString() const { return std::holds_alternative<std::string>(value); }
    bool IsNumber() const { return std::holds_alternative<double>(value); }
    // The four getters throw std::bad_variant_access when the value holds another kind; test the
    // kind first where that may happen.
    const std::string& String() const { return std::get<std::string>(value); }
    double Number() const { return std::get<double>(value); }
    const Array& Items() const { return std::get<Array>(value); }
    const Object& Members() const { return std::get<Object>(value); }
    // The member of an object, or null when absent (or not an object).
    const JsonValue* Find(std::string_view key) const
    {
        if (!std::holds_alternative<Object>(value)) {
            return nullptr;
        }
        // With a repeated key the first one in the text wins. The pointer returned points into
        // this value and lives no longer than it does.
        for (const auto& [name, member] : Members()) {
            if (name == key) {
                return &member;
            }
        }
        return nullptr;
    }
};

// A recursive-descent reader over one cursor, m_at. Value() looks at the next character and hands
// over to the method for that kind, which comes back to Value() for nested items. The methods that
// take a JsonValue or a string record their own error through Fail(); Take(), Word(), Digits() and
// Hex4() only return false, and their caller decides whether that is an error.
class JsonParser {
public:
    // The document, or nothing when it is not one JSON value with only
    // white space around it; Error() then says where.
    std::optional<JsonValue> Parse(std::string_view text)
    {
        // All state is set anew here, so one parser can read several texts and an old error does
        // not outlast the next call.
        m_text = text;
        m_at = 0;
        m_error.clear();
        JsonValue value;
        if (!Value(value, 0)) {
            return std::nullopt;
        }
        // For "1 2" the value ends at offset 1, this moves to 2, and since the size is 3 the text
        // is refused at offset 2.
        Space();
        if (m_at != m_text.size()) {
            return Fail("text after the value");
        }
        return value;
    }
    const std::string& Error() const { return m_error; }

private:
    // Returns nullopt so that Parse() can return it directly; the bool methods ignore it and
    // return false. The offset is where the cursor stands, which inside a string is often just
    // past the offending character.
    std::nullopt_t Fail(const char* what)
    {
        m_error = std::string(what) + " at offset " + std::to_string(m_at);
        return std::nullopt;
    }
    void Space()
    {
        // Just the four characters JSON counts as white space; std::isspace would also let form
        // feed and vertical tab through.
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' ||
                                        m_text[m_at] == '\r')) {
            ++m_at;
        }
    }
    // Moves the cursor only on a match, so callers can try one character after another.
    bool Take(char c)
    {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool Word(std::string_view word)
    {
        // substr() cuts itself short at the end of the text, and m_at never passes the size, so
        // this cannot throw. What follows the word is not looked at: "truex" reads as true and the
        // caller then stops at the x.
        if (m_text.substr(m_at, word.size()) == word) {
            m_at += word.size();
            return true;
        }
        return false;
    }
    bool Value(JsonValue& out, int depth)
    {
        // Bounds the recursion, and so the stack used. The outermost value has depth 0, so a value
        // inside 64 arrays is still read and one inside 65 is refused.
        if (depth > 64) {
            Fail("nesting too deep");
            return false;
        }
        Space();
        if (m_at == m_text.size()) {
            Fail("a value expected");
            return false;
        }
        // Copied before Word() moves the cursor, because the line that stores true or false still
        // needs the first letter.
        const char c = m_text[m_at];
        if (c == '{') {
            return ObjectValue(out, depth);
        }
        if (c == '[') {
            return ArrayValue(out, depth);
        }
        if (c == '"') {
            std::string text;
            if (!StringValue(text)) {
                return false;
            }
            out.value = std::move(text);
            return true;
        }
        if (Word("true") || Word("false")) {
            out.value = c == 't';
            return true;
        }
        if (Word("null")) {
            out.value = nullptr;
            return true;
        }
        // Whatever is left must be a number; for any other character NumberValue() reports that a
        // value was expected.
        return NumberValue(out);
    }
    bool ObjectValue(JsonValue& out, int depth)
    {
        ++m_at;
        JsonValue::Object members;
        Space();
        if (!Take('}')) {
            // Once a comma is taken the loop must read another member, so a trailing comma as in
            // {"a":1,} fails at the missing key.
            do {
                Space();
                std::string key;
                if (!StringValue(key)) {
                    return false;
                }
                Space();
                if (!Take(':')) {
                    Fail("':' expected");
                    return false;
                }
                JsonValue member;
                if (!Value(member, depth + 1)) {
                    return false;
                }
                members.emplace_back(std::move(key), std::move(member));
                Space();
            } while (Take(','));
            if (!Take('}')) {
                Fail("',' or '}' expected");
                return false;
            }
        }
        // Stored only once the closing brace is read, so a failed object leaves out as it was.
        out.value = std::move(members);
        return true;
    }
    bool ArrayValue(JsonValue& out, int depth)
    {
        ++m_at;
        JsonValue::Array items;
        Space();
        if (!Take(']')) {
            // As with objects, a comma demands another item: "[1,]" fails at offset 3, where
            // Value() meets the bracket.
            do {
                JsonValue item;
                if (!Value(item, depth + 1)) {
                    return false;
                }
                items.push_back(std::move(item));
                Space();
            } while (Take(','));
            if (!Take(']')) {
                Fail("',' or ']' expected");
                return false;
            }
        }
        out.value = std::move(items);
        return true;
    }
    bool Hex4(std::uint32_t& unit)
    {
        unit = 0;
        // The cursor moves along with the digits and stays on the first bad one. "00e9" builds 0,
        // 0, 0xE, 0xE9.
        for (int i = 0; i < 4; ++i, ++m_at) {
            if (m_at == m_text.size()) {
                return false;
            }
            const char c = m_text[m_at];
            unit <<= 4;
            if (c >= '0' && c <= '9') {
                unit |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                unit |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }
    // Expects a code point up to 0x10FFFF that is no surrogate, which StringValue() ensures. 0xE9
    // gives C3 A9, and 0x20AC gives E2 82 AC.
    static void AppendUtf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    bool StringValue(std::string& out)
    {
        if (!Take('"')) {
            Fail("'\"' expected");
            return false;
        }
        for (;;) {
            if (m_at == m_text.size()) {
                Fail("string not closed");
                return false;
            }
            const char c = m_text[m_at++];
            if (c == '"') {
                return true;
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // refused here; as it is, they are copied unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                Fail("control character in a string");
                return false;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_at == m_text.size()) {
                Fail("escape not finished");
                return false;
            }
            const char e = m_text[m_at++];
            // The two strings run in parallel: 'n' is at index 5 of the first, and index 5 of the
            // second is the line feed.
            const std::string_view simple = "\"\\/bfnrt";
            const std::string_view meant = "\"\\/\b\f\n\r\t";
            if (auto k = simple.find(e); k != std::string_view::npos) {
                out.push_back(meant[k]);
                continue;
            }
            std::uint32_t unit = 0;
            // Hex4() runs only after a 'u', so any other letter is refused without reading on.
            if (e != 'u' || !Hex4(unit)) {
                Fail("bad escape");
                return false;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                std::uint32_t low = 0;
                if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                    Fail("unpaired surrogate");
                    return false;
                }
                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                Fail("unpaired surrogate");
                return false;
            }
            AppendUtf8(out, unit);
        }
    }
    bool Digits()
    {
        const std::size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
            ++m_at;
        }
        return m_at > start;
    }
    bool NumberValue(JsonValue& out)
    {
        const std::size_t start = m_at;
        Take('-');
        // "012" therefore reads as 0 with the cursor on the 1, and the caller refuses the rest.
        if (Take('0')) {
            // no digits may follow a leading zero
        } else if (!Digits()) {
            Fail("a value expected");
            return false;
        }
        if (Take('.') && !Digits()) {
            Fail("digits expected after '.'");
            return false;
        }
        if (Take('e') || Take('E')) {
            if (!Take('+')) {
                Take('-');
            }
            if (!Digits()) {
                Fail("digits expected in the exponent");
                return false;
            }
        }
        // The grammar is checked first because std::stod alone would also take forms such as
        // "inf", hex or leading blanks.
        out.value = std::stod(std::string(m_text.substr(start, m_at - start)));
        return true;
    }

    // Only a view: the caller's text must stay alive while Parse() runs.
    std::string_view m_text;
    std::size_t m_at = 0;
    std::string m_error;
};

}  // namespace hublane::hltrace::test
