/*
 * Builds trace files for the tests and runs hltrace on them within the test process. Stamp() and
 * Record() make one line, Join() ends each with CR LF, and TraceFiles writes the result into its
 * staging directory. MakeSession() puts together a fixed session whose times, handles and results
 * the summary tests count on, so a change to one record there changes their expected numbers.
 */
#include "trace_files.h"

#include "cli.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace hublane::hltrace::test {

const char* const kQuotedArgument = "\"COM3, \"9600\"\r\ntwo\"";

std::string Stamp(std::int64_t micros)
{
    char text[40];
    // 90000005 gives minute 1, second 30 and fraction 000005. The minutes are not wrapped at 60
    // and the hour is fixed, hence the limit of one hour.
    std::snprintf(text, sizeof text, "2026-03-01T10:%02d:%02d.%06dZ", static_cast<int>(micros / 60000000),
                  static_cast<int>(micros / 1000000 % 60), static_cast<int>(micros % 1000000));
    return text;
}

std::string Record(std::int64_t micros, unsigned tid, const std::string& body, const std::string& category,
                   unsigned pid)
{
    return Stamp(micros) + "," + std::to_string(pid) + "," + std::to_string(tid) + "," + category + "," + body;
}

std::string Join(const std::vector<std::string>& records)
{
    std::string text;
    for (const auto& record : records) {
        text += record + "\r\n";
    }
    return text;
}

std::string TraceFiles::Write(const std::string& name, const std::vector<std::string>& records)
{
    return WriteBytes(name, Join(records));
}

std::string TraceFiles::WriteBytes(const std::string& name, const std::string& bytes)
{
    const auto path = m_dir.Path() / name;
    // Binary mode keeps the CR LF from being translated on Windows. The temporary stream closes at
    // the end of the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

std::string TraceFiles::Missing(const std::string& name) const { return (m_dir.Path() / name).string(); }

ToolRun Hltrace(const std::vector<std::string>& args)
{
    std::ostringstream out;
    std::ostringstream err;
    ToolRun run;
    // Output and errors go to separate streams, so a test can demand that one of them is empty.
    run.code = RunHltrace(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

Session MakeSession()
{
    // The quoted argument as Hublane's formatter writes a text with the
    // quote flag: the text in quotes, every quote doubled, the whole quoted.
    const std::string quoted = "\"\"\"COM3, \"\"9600\"\"\r\ntwo\"\"\"";
    Session s;
    s.older = {
        Record(0, 1, "#,start,1.0.0", "TRACEWELL"),
        Record(10, 1, "->,1,,CHublane::Open,7ff600001000,7ff600002000"),
        Record(30, 1, "<-,1,0,CHublane::Open,7ff600001000,1"),
        Record(40, 1, "->,1,,CHublane::Lock,1"),
        Record(45, 2, "->,2,,CHublane::Open,7ff600003000,7ff600004000"),
        Record(50, 1, "<-,1,0,CHublane::Lock,1"),
        Record(55, 2, "<-,2,0,CHublane::Open,7ff600003000,2"),
        Record(60, 2, "->,2,,CHublane::Send,2,1,0,7ff600005000,10,7ff600006000"),
        Record(62, 9, "Event,7ffa0000,,7ff612345670,40000003,2,3:20,3,41 0d ff,2a"),
        Record(70, 2, "<-,2,80000005,CHublane::Send,2,1,0,7ff600005000,10,7ff600006000"),
        Record(80, 1, "->,1,,CHublane::ExtendFunction,1,0,0," + quoted + ",1,NULL,0,NULL"),
        Record(90, 1, "<-,1,1234,CHublane::ExtendFunction,1,0,0," + quoted + ",1,NULL,0,NULL"),
        Record(100, 1, "->,,,CHublane::Terminate"),
        Record(110, 1, "->,1,,CHublane::Close,1"),
        Record(111, 1, "#,rotated,1", "TRACEWELL"),
    };
    s.newer = {
        Record(120, 1, "<-,1,0,CHublane::Close,1"), Record(130, 1, "->,2,,CHublane::Close,2"),
        Record(150, 1, "<-,2,0,CHublane::Close,2"), Record(200, 1, "<-,,0,CHublane::Terminate"),
        Record(210, 1, "#,dropped,0", "TRACEWELL"),
    };
    return s;
}

std::vector<std::string> Session::Files(TraceFiles& files) const
{
    // The braces evaluate from left to right and the older file comes first, the order in which
    // the Close split by the rotation can be paired.
    return {files.Write("app-4242.1.csv", older), files.Write("app-4242.csv", newer)};
}

}  // namespace hublane::hltrace::test
