// Child processes on Windows: CreateProcessW with one pipe and reader
// thread per output stream.
#include "support/child_process.h"

#include "platform/utf.h"

#include <thread>
#include <windows.h>

namespace hublane::test {

struct ChildProcess::Native {
    HANDLE process = nullptr;
    std::thread readers[2];
};

namespace {

void ReadAll(HANDLE pipe, OutputBuffer& buffer)
{
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        buffer.Append(chunk, got);
    }
    CloseHandle(pipe);
}

// One argument as the C runtime of the child splits it again: quoted, with
// backslashes doubled where they precede a quote.
std::wstring Quote(const std::wstring& arg)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring Widen(const std::string& text) { return hublane::utf::ToUtf16(text); }

bool MakePipe(HANDLE& readEnd, HANDLE& writeEnd)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return false;
    }
    // Only the child's end is inherited.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

ChildProcess::ChildProcess() : m_native(std::make_unique<Native>()) {}

ChildProcess::~ChildProcess()
{
    if (m_native->process != nullptr) {
        if (WaitForSingleObject(m_native->process, 0) != WAIT_OBJECT_0) {
            TerminateProcess(m_native->process, 137);
        }
        CloseHandle(m_native->process);
    }
    for (auto& reader : m_native->readers) {
        if (reader.joinable()) {
            reader.join();
        }
    }
}

bool ChildProcess::Start(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!MakePipe(outRead, outWrite)) {
        return false;
    }
    if (!MakePipe(errRead, errWrite)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return false;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE input =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    std::wstring commandLine = Quote(program.wstring());
    for (const auto& arg : args) {
        commandLine += L" " + Quote(Widen(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    std::wstring directory = program.parent_path().wstring();
    BOOL started = CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, directory.c_str(), &startup, &info);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (input != INVALID_HANDLE_VALUE) {
        CloseHandle(input);
    }
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        return false;
    }
    CloseHandle(info.hThread);
    m_native->process = info.hProcess;
    m_native->readers[0] = std::thread(ReadAll, outRead, std::ref(m_out));
    m_native->readers[1] = std::thread(ReadAll, errRead, std::ref(m_err));
    return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    if (m_native->process == nullptr) {
        return std::nullopt;
    }
    bool ended = WaitForSingleObject(m_native->process, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(m_native->process, 137);
        WaitForSingleObject(m_native->process, INFINITE);
    }
    for (auto& reader : m_native->readers) {
        reader.join();
    }
    if (!ended) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_native->process, &code);
    return static_cast<int>(code);
}

// A console Ctrl-C goes to every process attached to the console (or a
// whole process group); there is no way to send it to one child alone.
bool ChildProcess::Interrupt() { return false; }

// Windows has no request to end that a console program can catch as a
// signal; only TerminateProcess, which kills.
bool ChildProcess::Terminate() { return false; }

bool ChildProcess::CanInterrupt() { return false; }

}  // namespace hublane::test
