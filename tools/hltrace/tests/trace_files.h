// Trace files for the tests, laid out byte for byte as the trace-log
// library writes them, and a way to run hltrace on them in the process.
#pragma once

#include "support/staging.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hublane::hltrace::test {

// 2026-03-01T10:00:00Z in microseconds since 1970, worked out apart from the tool.
constexpr std::int64_t kBaseMicros = 1772359200LL * 1000000;
constexpr unsigned kPid = 4242;

// The timestamp micros after 2026-03-01T10:00:00Z (less than an hour).
std::string Stamp(std::int64_t micros);

// One record: timestamp, pid, tid, category, then Hublane's fields as given.
std::string Record(std::int64_t micros, unsigned tid, const std::string& body,
                   const std::string& category = "PORT", unsigned pid = kPid);

// The records, each ended with CR LF.
std::string Join(const std::vector<std::string>& records);

class TraceFiles {
public:
    // A file of the records; returns its path as the tool takes it.
    std::string Write(const std::string& name, const std::vector<std::string>& records);
    std::string WriteBytes(const std::string& name, const std::string& bytes);
    std::string Missing(const std::string& name) const;  // a path where no file is

private:
    hublane::test::StagingDir m_dir{"hltrace"};
};

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

ToolRun Hltrace(const std::vector<std::string>& args);

// A short working session of pid kPid over two rotated files (older first):
// two connections opened on threads 1 and 2, a Send refused as not locked, a
// call with quoted arguments, a module code, a status event on thread 9,
// and HL_Terminate closing both connections inside its own pair; the first
// nested Close enters in the older file and exits in the newer one.
struct Session {
    std::vector<std::string> older;
    std::vector<std::string> newer;
    std::vector<std::string> Files(TraceFiles& files) const;
};
Session MakeSession();

// The text of the quoted argument in the session, as a reader gets it back.
extern const char* const kQuotedArgument;

}  // namespace hublane::hltrace::test
