// The event record: one ten-field line written right before an
// application's callback is called with an event.
#include "log/log_wrapper.h"
#include "log/record_text.h"

#include <cstdint>

namespace hublane {

namespace {

const HL_WCHAR* const kEventLogFailure = HL_WTEXT("CLogWrapper::EventLog");

// The separator and the user data: at most 16 digits.
constexpr std::size_t kLastFieldRoom = 1 + 16;

}  // namespace

void CLogWrapper::EventLog(ModuleHandle module, HL_EVENT_CALLBACK callback, std::uint32_t eventCode,
                           std::uint32_t paramCount, const std::uint32_t* params, std::uint32_t dataLength,
                           const void* data, void* userData, bool dataAsHex) const noexcept
{
    if (!IsActive()) {
        return;  // the line would be dropped: do not build it
    }
    // The failure text is a literal, so the fallback needs no memory.
    const HL_WCHAR* text = kEventLogFailure;
    // On the stack unless the data is large.
    CRecordText line;
    try {
        // Every field is appended in place: one buffer per line.
        const auto comma = static_cast<HL_WCHAR>(',');
        const std::uint64_t moduleValue = reinterpret_cast<std::uintptr_t>(module);
        AppendStr(line, HL_WTEXT("Event"), false);
        AppendSeparator(line, comma);
        AppendHandle(line, &moduleValue);
        AppendSeparator(line, comma);
        AppendStr(line, HL_WTEXT(""), false);  // the result column
        AppendSeparator(line, comma);
        AppendBin(line, reinterpret_cast<const void*>(callback));
        AppendSeparator(line, comma);
        AppendNum(line, &eventCode);
        AppendSeparator(line, comma);
        AppendNum(line, &paramCount);
        AppendSeparator(line, comma);
        AppendNumList(line, params, paramCount);
        AppendSeparator(line, comma);
        AppendNum(line, &dataLength);
        AppendSeparator(line, comma);
        if (dataAsHex) {
            // With room for the last field, so that a large record is not
            // copied again as it grows behind the data.
            AppendBinHex(line, data, dataLength, kLastFieldRoom);
        } else {
            AppendBin(line, data);
        }
        AppendSeparator(line, comma);
        AppendBin(line, userData);
        text = line.c_str();
    } catch (...) {
        text = kEventLogFailure;
    }
    Write(text);
}

}  // namespace hublane
