/*
 * Reads trace files in two passes: the first only tries to open the named ones, so that a bad name
 * stops the run before any record is visited, and the second parses the records and hands the good
 * ones to the visitor. Problems go through Diagnostics, which prints them and remembers enough for
 * ExitCode. Its per-file count relies on EndOfFile being called after the last record of each
 * file.
 */
#include "trace_input.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

namespace hublane::hltrace {

void Diagnostics::Malformed(const TraceRecord& record, const std::string& what)
{
    ++m_malformed;
    // The count goes up even when nothing is printed, so EndOfFile can work out the rest: of 23
    // malformed records, 20 are printed and 3 reported as not shown.
    if (++m_malformedInFile <= kShownPerFile) {
        m_err << record.Location() << ": malformed record: " << what << '\n';
    }
}

void Diagnostics::EndOfFile(const std::string& file)
{
    if (m_malformedInFile > kShownPerFile) {
        m_err << file << ": " << (m_malformedInFile - kShownPerFile) << " more malformed records not shown\n";
    }
    m_malformedInFile = 0;
}

void Diagnostics::FileError(const std::string& file, const std::string& what)
{
    m_fileError = true;
    m_err << "hltrace: " << file << ": " << what << '\n';
}

void Diagnostics::Note(const std::string& text) { m_err << text << '\n'; }

int Diagnostics::ExitCode() const
{
    if (m_fileError) {
        return kExitUsage;
    }
    return m_malformed > 0 ? kExitMalformed : kExitOk;
}

namespace {

// The file "-" is standard input.
bool IsStandardInput(const std::string& file) { return file == "-"; }

bool OpenTrace(const std::string& file, std::ifstream& in, Diagnostics& diagnostics)
{
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as no
    // directory here and is left to the open below to judge.
    if (std::filesystem::is_directory(std::filesystem::path(file), ec)) {
        diagnostics.FileError(file, "is a directory, not a trace file");
        return false;
    }
    in.open(std::filesystem::path(file), std::ios::binary);
    if (!in) {
        diagnostics.FileError(file, "cannot be opened for reading");
        return false;
    }
    return true;
}

// Rotated files are read oldest first; a file whose records start before
// those of the file read before it, for the same process, was most likely
// given in the wrong order.
class RotationOrderCheck {
public:
    void Check(const TraceRecord& record, bool firstOfFile, Diagnostics& diagnostics)
    {
        auto [it, added] = m_fileStart.try_emplace(record.pid, record.time);
        // Goes on only for the first well-formed record of a file or for a pid not seen before. If
        // pid 7 began at 500 in one file and the next file opens with pid 7 at 300, the note is
        // printed; equal times pass.
        if (!firstOfFile && !added) {
            return;
        }
        if (!added && record.time < it->second) {
            diagnostics.Note(*record.file + ": note: its records start before those of the file read before it; "
                                            "give rotated files oldest first (NAME.2.csv NAME.1.csv NAME.csv)");
        }
        it->second = record.time;
    }

private:
    std::map<std::uint64_t, Micros> m_fileStart;  // pid: when its records began in the last file read
};

}  // namespace

bool ReadTraceFiles(const std::vector<std::string>& files, Diagnostics& diagnostics, const RecordVisitor& visit)
{
    std::size_t fromInput = 0;
    for (const auto& file : files) {
        std::ifstream probe;
        if (IsStandardInput(file)) {
            if (++fromInput > 1) {
                diagnostics.FileError(file, "standard input can be read only once");
                return false;
            }
        } else if (!OpenTrace(file, probe, diagnostics)) {
            return false;
        }
    }
    RotationOrderCheck order;
    for (const auto& file : files) {
        std::ifstream opened;
        // The file may have gone since the first pass; that is reported, and the remaining files
        // are still read.
        if (!IsStandardInput(file) && !OpenTrace(file, opened, diagnostics)) {
            continue;
        }
        CsvReader reader(IsStandardInput(file) ? std::cin : opened);
        TraceRecord record;
        record.file = &file;
        bool first = true;
        while (reader.Next(record.csv)) {
            // The reader's own error takes precedence, since the fields are interpreted only when
            // the record is well-formed CSV.
            std::string error = record.csv.error.empty() ? ParseTraceRecord(record) : record.csv.error;
            if (!error.empty()) {
                diagnostics.Malformed(record, error);
                continue;
            }
            order.Check(record, first, diagnostics);
            first = false;
            visit(record);
        }
        if (reader.ReadFailed()) {
            diagnostics.FileError(file, "read error after line " + std::to_string(record.csv.line));
        }
        diagnostics.EndOfFile(file);
    }
    return true;
}

}  // namespace hublane::hltrace
