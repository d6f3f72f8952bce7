// Reads the records of one trace file: UTF-8 comma-separated values
// (RFC 4180) whose records end with CR LF. A quoted field may hold commas,
// doubled quotes and line breaks, so one record may span several lines.
//
// The reader is forgiving in one way and strict in all others: a record
// that ends with a bare LF is taken as it is (a file that passed through a
// text editor), but a record that is not well formed is reported with what
// was expected, and reading goes on with the next line.
#pragma once

#include <cstddef>
#include <deque>
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace hublane::hltrace {

struct CsvRecord {
    std::size_t line = 0;             // the line the record starts on, from 1
    std::string raw;                  // the record as it stands in the file, line end included
    std::vector<std::string> fields;  // unquoted
    std::string error;                // not empty: the record is not well formed; what was expected
};

class CsvReader {
public:
    explicit CsvReader(std::istream& in) : m_in(in) {}

    // The next record, well formed or not; false at the end of the input.
    // After a malformed record that spans several lines, reading goes on
    // with the second of those lines, so that one stray quote costs only
    // the record it stands in.
    bool Next(CsvRecord& record);

    // True when reading stopped for an input error rather than at the end.
    bool ReadFailed() const { return m_in.bad(); }

private:
    struct Line {
        std::size_t number;
        std::string text;  // with its "\n", unless it is the last line of a file without one
    };
    bool NextLine(Line& line);
    void Parse(CsvRecord& record, std::vector<Line>& lines);

    std::istream& m_in;
    std::deque<Line> m_pending;  // lines handed back after a malformed record
    std::size_t m_nextLine = 1;
    bool m_atStart = true;
};

// True when the text is well-formed UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF); otherwise false and the byte offset of
// the first bad sequence.
bool IsValidUtf8(const std::string& text, std::size_t& badOffset);

}  // namespace hublane::hltrace
