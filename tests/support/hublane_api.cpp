/*
 * Copies the library under test into its own staging directory, loads that copy and fills a table
 * of function pointers from its exports. Construction only copies the file, which leaves time to
 * add companion libraries before Load() runs. Tests then call the library through the table.
 */
#include "support/hublane_api.h"

#include <type_traits>

namespace hublane::test {

bool HublaneApi::Resolve(const LoadedLibrary& library, std::vector<std::string>& missing)
{
    // The slot's own type picks the function type for the cast, so one lambda serves every
    // signature.
    auto get = [&](auto& slot, const char* name) {
        slot = library.Get<std::remove_reference_t<decltype(slot)>>(name);
        if (slot == nullptr) {
            missing.emplace_back(name);
        }
    };
    get(Initialize, "HL_Initialize");
    get(Terminate, "HL_Terminate");
    get(Open, "HL_Open");
    get(Close, "HL_Close");
    get(PortOpen, "HL_PortOpen");
    get(PortClose, "HL_PortClose");
    get(Lock, "HL_Lock");
    get(Unlock, "HL_Unlock");
    get(Send, "HL_Send");
    get(CancelOperation, "HL_CancelOperation");
    get(ResetDevice, "HL_ResetDevice");
    get(ExtendFunction, "HL_ExtendFunction");
    get(RegisterCallback, "HL_RegisterCallback");
    get(UnRegisterCallback, "HL_UnRegisterCallback");
    get(GetProperty, "HL_GetProperty");
    get(SetProperty, "HL_SetProperty");
    get(GetCapability, "HL_GetCapability");
    get(IsPortAlive, "HL_IsPortAlive");
    get(GetVersion, "HLS_GetVersion");
    // Names are appended to the caller's vector, so it must come in empty for the result to be
    // right.
    return missing.empty();
}

StagedHublane::StagedHublane(const std::string& label) : m_stage(label), m_file(m_stage.AddHublane()) {}

bool StagedHublane::Load()
{
    if (!m_library.Load(m_file)) {
        return false;
    }
    std::vector<std::string> missing;
    return m_api.Resolve(m_library, missing);
}

}  // namespace hublane::test
