// Test support for Tracewell: reading a trace file back as CSV records,
// setting the configuration variables for the length of a test, and the
// built library staged in a fresh directory (a fresh instance per test).
#pragma once

#include "support/staging.h"
#include "support/csv_reader.h"

#include <tracewell/tracewell.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace hublane::test {

// ASCII text as wide text.
inline WString W(std::string_view ascii) { return WString(ascii.begin(), ascii.end()); }

inline std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One record of a trace file: its fields (UTF-8) and its text with the CR LF.
struct TraceRecord {
    std::vector<std::string> fields;
    std::string raw;

    const std::string& Field(std::size_t i) const { return fields.at(i); }
    // The fields after timestamp, pid, tid and category, joined by commas
    // (for records whose fields hold no comma).
    std::string Tail() const
    {
        std::string tail;
        for (std::size_t i = 4; i < fields.size(); ++i) {
            tail += (i > 4 ? "," : "") + fields[i];
        }
        return tail;
    }
};

// The records of a file's content, or nothing when it is not valid CSV as
// the trace files are written: records that end in CR LF, line breaks only
// inside quoted fields, no text after the last record. The fields are read
// by the strict reader of the logging tests: every byte is widened to one
// code unit (UTF-8 keeps the ASCII delimiters apart from the other bytes)
// and narrowed back.
inline std::optional<std::vector<TraceRecord>> ParseTraceText(const std::string& text)
{
    std::vector<TraceRecord> records;
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '\n') {
            return std::nullopt;  // a LF without its CR
        } else if (!quoted && c == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n') {
                return std::nullopt;
            }
            WString wide;
            for (std::size_t k = start; k < i; ++k) {
                wide.push_back(static_cast<HL_WCHAR>(static_cast<unsigned char>(text[k])));
            }
            auto fields = ReadCsvRecord(wide);
            if (!fields) {
                return std::nullopt;
            }
            TraceRecord record;
            for (const WString& field : *fields) {
                std::string narrow;
                for (HL_WCHAR unit : field) {
                    narrow.push_back(static_cast<char>(unit));
                }
                record.fields.push_back(std::move(narrow));
            }
            record.raw = text.substr(start, i + 2 - start);
            records.push_back(std::move(record));
            start = i + 2;
            ++i;
        }
    }
    if (start != text.size()) {
        return std::nullopt;  // an unterminated last record
    }
    return records;
}

inline std::optional<std::vector<TraceRecord>> ReadTraceFile(const std::filesystem::path& path)
{
    return ParseTraceText(ReadBytes(path));
}

// Sets the configuration variables for its lifetime and puts the old
// values back afterwards. TMPDIR, TMP and TEMP (where the temporary
// directory comes from on each system) can be set the same way.
class EnvironmentScope {
public:
    EnvironmentScope() = default;
    ~EnvironmentScope()
    {
        for (auto& [name, old] : m_saved) {
            WriteEnvironment(name.c_str(), old ? &*old : nullptr);
        }
    }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

    // A null value removes the variable.
    void Set(const std::string& name, const std::optional<WString>& value)
    {
        if (m_saved.find(name) == m_saved.end()) {
            WString old;
            m_saved[name] = ReadEnvironment(name.c_str(), old) ? std::optional<WString>(old) : std::nullopt;
        }
        WriteEnvironment(name.c_str(), value ? &*value : nullptr);
    }
    void SetPath(const std::string& name, const std::filesystem::path& directory)
    {
        Set(name, ToWString(directory));
    }

private:
    std::map<std::string, std::optional<WString>> m_saved;
};

// The built Tracewell, copied into a directory of its own and loaded from
// there: each object is a fresh instance of the library.
class StagedTracewell {
public:
    static std::filesystem::path Built() { return std::filesystem::path(TRACEWELL_LIBRARY_FILE); }

    StagedTracewell() : m_stage("tracewell")
    {
        m_library.Load(m_stage.Add(Built(), LibraryFileName("Tracewell")));
        Initialize = m_library.Get<TWLOG_INITIALIZE_FN>("TWLog_Initialize");
        Terminate = m_library.Get<TWLOG_TERMINATE_FN>("TWLog_Terminate");
        Log = m_library.Get<TWLOG_LOG_FN>("TWLog_Log");
        LogData = m_library.Get<TWLOG_LOGDATA_FN>("TWLog_LogData");
    }
    ~StagedTracewell() { m_library.Release(); }

    bool Loaded() const { return Initialize && Terminate && Log && LogData; }
    // Writes an ASCII line in the category "PORT".
    std::uint32_t Line(std::string_view text) const { return Log(HL_WTEXT("PORT"), W(text).c_str()); }
    void Unload() { m_library.Release(); }

    TWLOG_INITIALIZE_FN Initialize = nullptr;
    TWLOG_TERMINATE_FN Terminate = nullptr;
    TWLOG_LOG_FN Log = nullptr;
    TWLOG_LOGDATA_FN LogData = nullptr;

private:
    StagingDir m_stage;
    LoadedLibrary m_library;
};

// Points the configuration at a directory, with the default size and count.
inline void UseTraceDirectory(EnvironmentScope& env, const std::filesystem::path& directory)
{
    env.SetPath("TRACEWELL_DIR", directory);
    env.Set("TRACEWELL_MAX_BYTES", std::nullopt);
    env.Set("TRACEWELL_FILES", std::nullopt);
    env.Set("TRACEWELL_KEEP_BYTES", std::nullopt);
}

// The trace file of this process in a directory, and its rotated files.
inline std::string TraceBaseName()
{
    return std::string(TRACEWELL_TEST_PROCESS) + "-" + std::to_string(ProcessId());
}
inline std::filesystem::path TraceFile(const std::filesystem::path& directory)
{
    return directory / (TraceBaseName() + ".csv");
}
inline std::filesystem::path RotatedTraceFile(const std::filesystem::path& directory, unsigned n)
{
    return directory / (TraceBaseName() + "." + std::to_string(n) + ".csv");
}

// The names of the files in a directory, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh instance of the library, configured to write into a fresh
// directory.
class TracewellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tracewell.Loaded());
        UseTraceDirectory(env, out.Path());
    }

    // The records of a trace file; a failure when it is not valid CSV.
    std::vector<TraceRecord> Records(const std::filesystem::path& file)
    {
        auto records = ReadTraceFile(file);
        EXPECT_TRUE(records.has_value()) << file << " is not valid CSV:\n" << ReadBytes(file);
        return records.value_or(std::vector<TraceRecord>{});
    }
    std::vector<TraceRecord> Records() { return Records(TraceFile(out.Path())); }

    StagingDir out{"trace-out"};
    EnvironmentScope env;
    StagedTracewell tracewell;  // unloaded first, before the variables and the directory go
};

}  // namespace hublane::test
