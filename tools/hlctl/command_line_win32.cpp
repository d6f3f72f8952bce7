// Windows: main's argv is in the ANSI code page, which loses characters;
// the wide command line has them all.
#include "command_line.h"

#include "platform/utf.h"

#include <windows.h>
#include <shellapi.h>

namespace hlctl {

namespace {

std::string Utf8(const wchar_t* wide) { return hublane::utf::ToUtf8(wide); }

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(Utf8(wide[i]));
    }
    LocalFree(wide);
    return args;
}

std::string TraceFilePath()
{
    wchar_t buffer[MAX_PATH + 1];
    std::wstring directory;
    DWORD length = GetEnvironmentVariableW(L"TRACEWELL_DIR", buffer, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) {
        directory.assign(buffer, length);
    }
    if (directory == L"off") {
        return std::string();
    }
    if (directory.empty()) {
        length = GetTempPathW(MAX_PATH + 1, buffer);
        directory.assign(buffer, length <= MAX_PATH ? length : 0);
    }
    // The process name as Tracewell takes it: the executable's file name
    // without ".exe".
    std::wstring name = L"hlctl";
    length = GetModuleFileNameW(nullptr, buffer, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) {
        std::wstring path(buffer, length);
        name = path.substr(path.find_last_of(L"\\/") + 1);
        if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) {
            name.resize(name.size() - 4);
        }
    }
    if (!directory.empty() && directory.back() != L'\\' && directory.back() != L'/') {
        directory += L'\\';
    }
    return Utf8((directory + name + L"-" + std::to_wstring(GetCurrentProcessId()) + L".csv").c_str());
}

}  // namespace hlctl
