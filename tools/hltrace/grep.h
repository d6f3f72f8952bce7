// `hltrace grep`: the call records of one connection, one function or one
// result, in file order, printed exactly as they stand in the file (line
// ends and quoting included), so that the output is a trace file itself.
// Several conditions may be given; a record must meet all of them.
#pragma once

#include "trace_input.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hublane::hltrace {

struct GrepFilter {
    std::optional<std::uint64_t> handle;
    std::optional<std::string> function;  // "CHublane::Send", "Send" or "HL_Send"
    std::optional<std::uint32_t> result;  // matches exit lines only

    bool Empty() const { return !handle && !function && !result; }
    bool Matches(const TraceRecord& record) const;
};

int RunGrep(const GrepFilter& filter, const std::vector<std::string>& files, std::ostream& out,
            Diagnostics& diagnostics);

}  // namespace hublane::hltrace
