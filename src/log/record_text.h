// Appending to the text of a record: the one rule that every writer of a
// line, of an argument list and of a joined value follows.
#pragma once

#include "platform/platform.h"

#include <hublane/hublane.h>

#include <type_traits>

namespace hublane {

// The platform room's wide text is the public interface's.
static_assert(std::is_same_v<WideChar, HL_WCHAR>, "WideChar is HL_WCHAR");

// Appends the separator unless the text built so far is empty. The rule
// looks at the text, not at the position: a leading empty piece leaves no
// trace, a later empty piece still makes its own field.
inline void AppendSeparator(WString& text, HL_WCHAR separator)
{
    if (!text.empty()) {
        text.push_back(separator);
    }
}

// Appends one field of a comma-separated record.
inline void AppendField(WString& line, const WString& field)
{
    AppendSeparator(line, static_cast<HL_WCHAR>(','));
    line.append(field);
}

inline void AppendField(WString& line, const HL_WCHAR* field)
{
    AppendSeparator(line, static_cast<HL_WCHAR>(','));
    line.append(field);
}

}  // namespace hublane
