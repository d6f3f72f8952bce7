// What a record line may look like when one allocation failed while it was
// built: the line itself, the writer's own failure text in its place, the
// line with one or more fields replaced by a formatter's failure text (or
// "Error" for an argument item), or, for a call record whose argument list
// could not be built, the line without its argument fields.
#pragma once

#include "platform/platform.h"
#include "support/csv_reader.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace hublane::test {

inline bool IsFailureText(const WString& field)
{
    static constexpr std::array<std::string_view, 7> kTexts = {"CLogWrapper::MakeStr",
                                                               "CLogWrapper::MakeNum",
                                                               "CLogWrapper::MakeNum64",
                                                               "CLogWrapper::MakeNumList",
                                                               "CLogWrapper::MakeBin",
                                                               "CLogWrapper::MakeBinHex",
                                                               "Error"};
    for (std::string_view text : kTexts) {
        if (field == WString(text.begin(), text.end())) {
            return true;
        }
    }
    return false;
}

// leading: the fields that a call record keeps without its argument list
// (4), or 0 for an event record, which has no such form.
inline bool AllowedUnderFailure(const WString& got, const WString& clean, const WString& writerFailure,
                                std::size_t leading)
{
    if (got == clean || got == writerFailure) {
        return true;
    }
    const auto fields = ReadCsvRecord(got);
    const auto want = ReadCsvRecord(clean);
    if (!fields || !want) {
        return false;
    }
    const bool whole = fields->size() == want->size();
    if (!whole && !(leading != 0 && fields->size() == leading && want->size() > leading)) {
        return false;
    }
    for (std::size_t i = 0; i < fields->size(); ++i) {
        if ((*fields)[i] != (*want)[i] && !IsFailureText((*fields)[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace hublane::test
