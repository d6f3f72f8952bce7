// Columns of text for the summary, each as wide as its widest cell.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace hublane::hltrace {

class TextTable {
public:
    // align: one letter per column, 'l' or 'r'.
    TextTable(std::vector<std::string> headers, std::string align);
    void Add(std::vector<std::string> row);
    bool Empty() const { return m_rows.empty(); }
    // Indented by two spaces; "none" for a table without rows.
    void Print(std::ostream& out) const;

private:
    std::vector<std::string> m_headers;
    std::string m_align;
    std::vector<std::vector<std::string>> m_rows;
};

}  // namespace hublane::hltrace
