// Child processes on POSIX: posix_spawn, one pipe and reader thread per
// output stream, and a thread that waits for the child's exit.
#include "support/child_process.h"

#include "support/sync.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hublane::test {

struct ChildProcess::Native {
    pid_t pid = -1;
    int status = 0;
    hublane::test::Event exited;
    std::thread waiter;
    std::thread readers[2];
};

namespace {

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

void CloseAll(std::initializer_list<int> fds)
{
    for (int fd : fds) {
        close(fd);
    }
}

}  // namespace

ChildProcess::ChildProcess() : m_native(std::make_unique<Native>()) {}

ChildProcess::~ChildProcess()
{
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
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        CloseAll({out[0], out[1]});
        return false;
    }
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::string directory = program.parent_path().string();

    // The child's set-up is done by posix_spawn inside the C library, not
    // by code of ours between fork and exec: the test process has threads,
    // and a preloaded library (umockdev's, under the USB tests) wraps open
    // and chdir with a lock that another thread may hold at the fork, so a
    // forked child that called them could wait for it for good.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        CloseAll({out[0], out[1], err[0], err[1]});
        return false;
    }
    pid_t pid = -1;
    const bool spawned = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                         posix_spawn_file_actions_adddup2(&actions, out[1], 1) == 0 &&
                         posix_spawn_file_actions_adddup2(&actions, err[1], 2) == 0 &&
                         posix_spawn_file_actions_addchdir_np(&actions, directory.c_str()) == 0 &&
                         posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    CloseAll({out[1], err[1]});
    if (!spawned) {
        CloseAll({out[0], err[0]});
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
    return 128 + WTERMSIG(status);
}

bool ChildProcess::Interrupt() { return m_native->pid > 0 && kill(m_native->pid, SIGINT) == 0; }

bool ChildProcess::Terminate() { return m_native->pid > 0 && kill(m_native->pid, SIGTERM) == 0; }

bool ChildProcess::CanInterrupt() { return true; }

}  // namespace hublane::test
