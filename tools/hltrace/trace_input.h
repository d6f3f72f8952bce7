// Reads trace files in the order given and reports what is wrong with them:
// malformed records on the error stream with file, line and what was
// expected, then reading goes on with the next record.
#pragma once

#include "common/exit_codes.h"
#include "trace_record.h"

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace hublane::hltrace {

// Exit codes of the tool.
using tools::kExitOk;
constexpr int kExitMalformed = tools::kExitFailed;  // some records were malformed; the rest was read
using tools::kExitUsage;                            // a usage error, or a file that could not be read
constexpr int kExitNoMatch = tools::kExitFailed;    // grep: no record matched (as grep has it)

class Diagnostics {
public:
    // Malformed records printed per file; the rest are only counted.
    static constexpr std::size_t kShownPerFile = 20;

    explicit Diagnostics(std::ostream& err) : m_err(err) {}

    // "FILE:LINE: malformed record: WHAT".
    void Malformed(const TraceRecord& record, const std::string& what);
    // Says how many malformed records of the file were not shown.
    void EndOfFile(const std::string& file);
    // A file that cannot be opened or read: "hltrace: FILE: WHAT".
    void FileError(const std::string& file, const std::string& what);
    // Something worth knowing that is no error.
    void Note(const std::string& text);

    std::size_t MalformedCount() const { return m_malformed; }
    // kExitUsage after a file error, kExitMalformed after a malformed record, else kExitOk.
    int ExitCode() const;

private:
    std::ostream& m_err;
    std::size_t m_malformed = 0;
    std::size_t m_malformedInFile = 0;
    bool m_fileError = false;
};

using RecordVisitor = std::function<void(const TraceRecord&)>;

// Checks first that every file can be opened: if one cannot, it is
// reported and nothing is read (false). Then reads the files in order and
// hands each well-formed record to visit, in file order. The file "-" is
// standard input (once at most).
bool ReadTraceFiles(const std::vector<std::string>& files, Diagnostics& diagnostics, const RecordVisitor& visit);

}  // namespace hublane::hltrace
