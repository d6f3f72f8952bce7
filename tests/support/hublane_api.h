// Test support: the library under test, staged in a fresh directory and
// loaded by path as an application would, with its 19 exports resolved.
#pragma once

#include "support/staging.h"

#include <hublane/hublane.h>

#include <memory>
#include <string>
#include <vector>

namespace hublane::test {

struct HublaneApi {
    decltype(&::HL_Initialize) Initialize = nullptr;
    decltype(&::HL_Terminate) Terminate = nullptr;
    decltype(&::HL_Open) Open = nullptr;
    decltype(&::HL_Close) Close = nullptr;
    decltype(&::HL_PortOpen) PortOpen = nullptr;
    decltype(&::HL_PortClose) PortClose = nullptr;
    decltype(&::HL_Lock) Lock = nullptr;
    decltype(&::HL_Unlock) Unlock = nullptr;
    decltype(&::HL_Send) Send = nullptr;
    decltype(&::HL_CancelOperation) CancelOperation = nullptr;
    decltype(&::HL_ResetDevice) ResetDevice = nullptr;
    decltype(&::HL_ExtendFunction) ExtendFunction = nullptr;
    decltype(&::HL_RegisterCallback) RegisterCallback = nullptr;
    decltype(&::HL_UnRegisterCallback) UnRegisterCallback = nullptr;
    decltype(&::HL_GetProperty) GetProperty = nullptr;
    decltype(&::HL_SetProperty) SetProperty = nullptr;
    decltype(&::HL_GetCapability) GetCapability = nullptr;
    decltype(&::HL_IsPortAlive) IsPortAlive = nullptr;
    decltype(&::HLS_GetVersion) GetVersion = nullptr;

    // Resolves every export; false (with the missing names) if any is absent.
    bool Resolve(const LoadedLibrary& library, std::vector<std::string>& missing);
};

// A staging directory with the library under test and the chosen companion
// libraries (trace-log library, modules), loaded from there.
class StagedHublane {
public:
    explicit StagedHublane(const std::string& label = "hublane");
    // Copies a companion library in under the given file name; call before Load.
    std::filesystem::path Add(const std::filesystem::path& source, const std::string& name)
    {
        return m_stage.Add(source, name);
    }
    const std::filesystem::path& Directory() const { return m_stage.Path(); }
    // Loads the staged library and resolves its exports; false on failure.
    bool Load();
    // Releases the library: its unload runs now (the last reference).
    void Unload() { m_library.Release(); }
    const HublaneApi& Api() const { return m_api; }
    const HublaneApi* operator->() const { return &m_api; }

private:
    StagingDir m_stage;
    std::filesystem::path m_file;
    LoadedLibrary m_library;
    HublaneApi m_api;
};

}  // namespace hublane::test
