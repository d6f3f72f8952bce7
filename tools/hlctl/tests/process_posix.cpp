// Child processes on POSIX: fork and exec, one pipe and reader thread per
// output stream, and a thread that waits for the child's exit.
#include "child_process.h"

#include "support/sync.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hlctl::test {

// The threads write into this object and the ChildProcess buffers, so both must outlive them; the
// destructor joins whatever Wait has not.
struct ChildProcess::Native {
    pid_t pid = -1;
    // Written by the waiter before it sets exited, and read only after the waiter is joined, so it
    // needs no lock.
    int status = 0;
    hublane::test::Event exited;
    std::thread waiter;
    std::thread readers[2];
};

namespace {

// Owns fd and closes it at the end. End of file comes only when no process holds the pipe's write
// end any more.
void ReadAll(int fd, OutputBuffer& buffer)
{
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        buffer.Append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
}

}  // namespace

ChildProcess::ChildProcess() : m_native(std::make_unique<Native>()) {}

ChildProcess::~ChildProcess()
{
    // Without the kill, the join below would last as long as the child chooses to run.
    if (m_native->pid > 0 && !m_native->exited.IsSet()) {
        kill(m_native->pid, SIGKILL);
    }
    if (m_native->waiter.joinable()) {
        m_native->waiter.join();
    }
    for (auto& reader : m_native->readers) {
        if (reader.joinable()) {
            reader.join();
        }
    }
}

bool ChildProcess::Start(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copies that dup2 puts
    // on 1 and 2 lose the flag and survive exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    // Built before fork because allocating memory in the child is not async-signal-safe. The
    // pointers in argv point into words, which must not change after this.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::string directory = program.parent_path().string();

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Failures from here on reach the caller as exit codes 126 and 127 from Wait, as Start has
        // already returned true.
        if (chdir(directory.c_str()) != 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the readers would never see end of file.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return false;
    }
    m_native->pid = pid;
    m_native->readers[0] = std::thread(ReadAll, out[0], std::ref(m_out));
    m_native->readers[1] = std::thread(ReadAll, err[0], std::ref(m_err));
    m_native->waiter = std::thread([native = m_native.get()] {
        while (waitpid(native->pid, &native->status, 0) < 0 && errno == EINTR) {
        }
        native->exited.Set();
    });
    return true;
}

// Allows one call per started child, since joining the threads a second time throws. On timeout
// the child is killed and reaped, and the result is empty.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    if (m_native->pid <= 0) {
        return std::nullopt;
    }
    bool ended = m_native->exited.Wait(timeout);
    if (!ended) {
        kill(m_native->pid, SIGKILL);
        m_native->exited.Wait();
    }
    m_native->waiter.join();
    // Joining the readers guarantees that both buffers hold the complete output on return.
    for (auto& reader : m_native->readers) {
        reader.join();
    }
    if (!ended) {
        return std::nullopt;
    }
    int status = m_native->status;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // The shell's convention for death by signal: SIGTERM, 15, gives 143.
    return 128 + WTERMSIG(status);
}

bool ChildProcess::Interrupt()
{
    return m_native->pid > 0 && kill(m_native->pid, SIGINT) == 0;
}

bool ChildProcess::Terminate()
{
    return m_native->pid > 0 && kill(m_native->pid, SIGTERM) == 0;
}

bool ChildProcess::CanInterrupt()
{
    return true;
}

}  // namespace hlctl::test
