/*
 * Splits a stream into CSV records with a small state machine. Next takes a line from NextLine and
 * lets Parse go through it; Parse fetches further lines while a quoted field is open. When Parse
 * fails, Next puts the lines after the first into m_pending, and NextLine serves those before it
 * reads the stream again.
 */
#include "csv_reader.h"

#include "platform/utf.h"

#include <cstdint>
#include <string_view>

namespace hublane::hltrace {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string FieldNumber(std::size_t fieldsSoFar) { return "field " + std::to_string(fieldsSoFar + 1); }

}  // namespace

bool CsvReader::NextLine(Line& line)
{
    // Lines handed back keep the number they got when first read, so m_nextLine must not advance
    // for them.
    if (!m_pending.empty()) {
        line = std::move(m_pending.front());
        m_pending.pop_front();
        return true;
    }
    line.text.clear();
    if (!std::getline(m_in, line.text)) {
        return false;
    }
    // getline drops the "\n"; only the last line of a file can lack one.
    if (!m_in.eof()) {
        line.text.push_back('\n');
    }
    // Only the very first line can carry the mark; left in, it would become part of the first
    // field.
    if (m_atStart) {
        m_atStart = false;
        if (line.text.starts_with(kByteOrderMark)) {
            line.text.erase(0, kByteOrderMark.size());
        }
    }
    line.number = m_nextLine++;
    return true;
}

bool CsvReader::Next(CsvRecord& record)
{
    // Clears what an earlier call left, since callers may pass the same record again.
    record = CsvRecord{};
    Line first;
    if (!NextLine(first)) {
        return false;
    }
    record.line = first.number;
    std::vector<Line> lines;
    lines.push_back(std::move(first));
    Parse(record, lines);
    if (record.error.empty()) {
        for (const auto& line : lines) {
            record.raw += line.text;
        }
        std::size_t bad = 0;
        // The offset counts from 0 and the message from 1. A record that fails here is used up
        // whole; its lines do not go back.
        if (!IsValidUtf8(record.raw, bad)) {
            record.error = "expected UTF-8 text; byte " + std::to_string(bad + 1) +
                           " of the record starts no valid UTF-8 sequence";
        }
    } else {
        record.raw = lines.front().text;
        // The lines after the first go back: they may hold good records.
        for (std::size_t i = lines.size(); i > 1; --i) {
            m_pending.push_front(std::move(lines[i - 1]));
        }
    }
    if (!record.error.empty()) {
        record.fields.clear();
    }
    return true;
}

// Appends to lines each line it had to fetch, so that Next can join them into raw or hand them
// back. It stops at the first error, with record.error set.
void CsvReader::Parse(CsvRecord& record, std::vector<Line>& lines)
{
    enum class State { kFieldStart, kUnquoted, kQuoted, kAfterQuote };
    State state = State::kFieldStart;
    std::string field;
    auto& fields = record.fields;
    std::size_t lineIndex = 0;
    std::size_t i = 0;
    for (;;) {
        // Bound anew on each turn, because the push_back below may move the lines.
        const std::string& text = lines[lineIndex].text;
        if (i == text.size()) {
            // Outside quotes a line end returns before this point, so getting here means that the
            // last line has no LF.
            if (state != State::kQuoted) {
                record.error = "expected CR LF at the end of the record; the file ends inside it";
                return;
            }
            Line next;
            if (!NextLine(next)) {
                record.error = "expected a closing quote for " + FieldNumber(fields.size()) +
                               "; the quoted field runs to the end of the file";
                return;
            }
            lines.push_back(std::move(next));
            ++lineIndex;
            i = 0;
            continue;
        }
        const char c = text[i++];
        if (state == State::kQuoted) {
            if (c != '"') {
                // In the quoted state, "a""b" gives a"b: the first quote of a pair sees the second
                // and both are consumed as one.
                field.push_back(c);  // commas, CR and LF included
            } else if (i < text.size() && text[i] == '"') {
                field.push_back('"');
                ++i;
            } else {
                state = State::kAfterQuote;
            }
            continue;
        }
        // Outside quotes a line end closes the record: CR LF, or a bare LF.
        if (c == '\n' || c == '\r') {
            // A CR as the very last byte fails the first half of the test, so text[i] is not read
            // past the end.
            if (c == '\r' && !(i + 1 == text.size() && text[i] == '\n')) {
                record.error = "expected LF after CR in " + FieldNumber(fields.size()) +
                               "; a CR outside quotes may only end the record";
                return;
            }
            // An empty line therefore gives one empty field, and "a," gives two fields, the second
            // empty.
            fields.push_back(std::move(field));
            return;
        }
        if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
            state = State::kFieldStart;
            continue;
        }
        switch (state) {
        case State::kFieldStart:
            if (c == '"') {
                state = State::kQuoted;
            } else {
                field.push_back(c);
                state = State::kUnquoted;
            }
            break;
        case State::kUnquoted:
            if (c == '"') {
                record.error = "expected no quote inside unquoted " + FieldNumber(fields.size()) +
                               "; a field with a quote must be quoted as a whole";
                return;
            }
            field.push_back(c);
            break;
        default:  // kAfterQuote
            record.error = "expected a comma or the end of the record after the closing quote of " +
                           FieldNumber(fields.size());
            return;
        }
    }
}

bool IsValidUtf8(const std::string& text, std::size_t& badOffset)
{
    // The length of the valid start of the text is also the offset of the first bad byte.
    const std::size_t valid = utf::Utf8ValidLength(text);
    if (valid == text.size()) {
        return true;
    }
    badOffset = valid;
    return false;
}

}  // namespace hublane::hltrace
