/*
 * Collects rows of text and prints them as aligned columns under a header line. The constructor
 * and Add cut or fill their input to the number of headers, so Print can index widths, cells and
 * alignment letters by one column number without bounds checks.
 */
#include "text_table.h"

#include <algorithm>

namespace hublane::hltrace {

TextTable::TextTable(std::vector<std::string> headers, std::string align)
    : m_headers(std::move(headers)), m_align(std::move(align))
{
    m_align.resize(m_headers.size(), 'l');
}

void TextTable::Add(std::vector<std::string> row)
{
    row.resize(m_headers.size());
    m_rows.push_back(std::move(row));
}

void TextTable::Print(std::ostream& out) const
{
    if (m_rows.empty()) {
        out << "  none\n";
        return;
    }
    std::vector<std::size_t> widths;
    for (const auto& header : m_headers) {
        widths.push_back(header.size());
    }
    for (const auto& row : m_rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    auto printRow = [&](const std::vector<std::string>& row) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            std::string pad(widths[i] - row[i].size(), ' ');
            line += "  ";
            line += m_align[i] == 'r' ? pad + row[i] : row[i] + pad;
        }
        // Cuts the padding after the last column. For a line of blanks only, find_last_not_of
        // gives npos, and npos + 1 wraps to 0, so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    };
    printRow(m_headers);
    for (const auto& row : m_rows) {
        printRow(row);
    }
}

}  // namespace hublane::hltrace
