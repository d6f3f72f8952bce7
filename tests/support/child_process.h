// Test support: runs a program as a child process and collects what it
// writes to stdout and stderr. One implementation per platform
// (child_process_posix.cpp, child_process_win32.cpp), chosen by CMake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hublane::test {

// Text that reader threads append to while the test waits for a part of
// it. Carriage returns are dropped, so that text-mode line ends of one
// platform compare equal to the other's.
class OutputBuffer {
public:
    void Append(const char* data, std::size_t length)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i < length; ++i) {
            if (data[i] != '\r') {
                m_text += data[i];
            }
        }
        m_cv.notify_all();
    }
    bool WaitFor(const std::string& part, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_text.find(part) != std::string::npos; });
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    // Guards m_text between the reader thread and the test's thread.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_text;
};

class ChildProcess {
public:
    ChildProcess();
    // Kills the child if it still runs, and joins the reader threads.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program with the arguments (without the program name),
    // stdin empty, in the program's own directory. False if it could not.
    bool Start(const std::filesystem::path& program, const std::vector<std::string>& args);
    // The exit code once the child has ended within the timeout; on timeout
    // the child is killed and nothing is returned.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Delivers Ctrl-C (SIGINT) to the child; false where the platform has
    // no way to deliver it to one child alone.
    bool Interrupt();
    // Asks the child to end with SIGTERM; false where the platform has no
    // such request (it can only kill).
    bool Terminate();
    static bool CanInterrupt();

    OutputBuffer& Out() { return m_out; }
    OutputBuffer& Err() { return m_err; }

private:
    struct Native;
    std::unique_ptr<Native> m_native;
    OutputBuffer m_out;
    OutputBuffer m_err;
};

// The result of a finished run.
struct RunResult {
    std::optional<int> exitCode;  // nothing: killed after the timeout
    std::string out;
    std::string err;
};

inline RunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    ChildProcess child;
    RunResult result;
    if (child.Start(program, args)) {
        result.exitCode = child.Wait(timeout);
    }
    result.out = child.Out().Text();
    result.err = child.Err().Text();
    return result;
}

}  // namespace hublane::test
