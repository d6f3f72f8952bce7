// The far ends of a serial line on POSIX: an openpty pair (the test keeps
// the master), or socat joining two raw pseudo-terminals (the test opens
// the second one raw).
#include "serial_peer.h"
#include "support/wide_text.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Gives the serial tests a far end to drive with bounded waits. Make builds the peer asked for and
// calls its Start, which opens the line or fills in why. After that the shared base class moves
// the bytes over m_fd alone, so the two kinds differ only in how the line is set up and torn down.
// HangUp gives back whatever Start obtained, also after a Start that failed halfway, and the
// destructors rely on it.
extern char** environ;

namespace hublane::test {

namespace {

// Turns off echo, line editing and CR/LF translation, so that bytes cross unchanged. When the
// current settings cannot be read, the line stays as it is.
void MakeRaw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// Reads and writes one descriptor with bounded waits.
class FdPeer : public SerialPeer {
public:
    // Resumes short writes from done: if 100 of 300 bytes go out, the next call offers the other
    // 200. The 20 s limit starts afresh at each wait, so it bounds a stall and not the whole call.
    bool Write(const std::vector<std::uint8_t>& bytes) override
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return false;
            } else {
                pollfd p{m_fd, POLLOUT, 0};
                if (::poll(&p, 1, 20000) <= 0) {
                    return false;
                }
            }
        }
        return true;
    }

    // One deadline covers the whole call, however many pieces the bytes come in. On false, out
    // keeps what had arrived.
    bool Read(std::size_t count, std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout) override
    {
        out.clear();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t chunk[4096];
        while (out.size() < count) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // Zero or less is ruled out first, because poll takes a negative timeout as "wait
            // forever".
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            // Asks for no more than is missing, so surplus bytes stay queued for the next Read:
            // for a count of 5000 it asks for 4096 first and, once it has them, for 904.
            ssize_t n = ::read(m_fd, chunk, std::min(sizeof chunk, count - out.size()));
            if (n <= 0 && errno != EINTR && errno != EAGAIN) {
                return false;
            }
            if (n > 0) {
                out.insert(out.end(), chunk, chunk + n);
            }
        }
        return true;
    }

protected:
    // -1 while closed. Read then waits out its timeout, since poll ignores a negative descriptor.
    int m_fd = -1;
};

class PtyPeer final : public FdPeer {
public:
    // The master is made non-blocking so that a full line gives EAGAIN and Write falls back to its
    // bounded poll; a blocking write could hang the test.
    bool Start(std::string& why)
    {
        char name[256] = {};
        if (::openpty(&m_fd, &m_slave, name, nullptr, nullptr) != 0) {
            why = std::string("openpty: ") + std::strerror(errno);
            return false;
        }
        // The test keeps the device end open too, so that the line stays up
        // between the module's opens; it never reads it.
        MakeRaw(m_slave);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_path = name;
        return true;
    }
    ~PtyPeer() override { HangUp(); }
    WString Path() const override { return Wide(m_path); }
    bool HangUp() override
    {
        // Closing the master is what hangs up the descriptors the module holds on the device. The
        // -1 makes the destructor's later call do nothing.
        for (int* fd : {&m_fd, &m_slave}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        return true;
    }

private:
    int m_slave = -1;
    std::string m_path;
};

// socat reports each pseudo-terminal it made on stderr ("PTY is /dev/pts/N")
// and then "starting data transfer loop"; the test waits for those lines.
class SocatPeer final : public FdPeer {
public:
    bool Start(std::string& why)
    {
        int err[2];
        if (::pipe(err) != 0) {
            why = "pipe failed";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        // Each -d raises socat's log level; two are needed for the notices that are parsed below.
        const char* argv[] = {"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", nullptr};
        int rc = ::posix_spawnp(&m_pid, "socat", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        if (rc != 0) {
            ::close(err[0]);
            why = "socat is not installed";
            // After a failed spawn the pid is unspecified, and HangUp would signal any pid above
            // 0.
            m_pid = -1;
            return false;
        }
        std::vector<std::string> ptys;
        std::string text;
        bool ready = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            pollfd p{err[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) {
                continue;
            }
            char chunk[512];
            ssize_t n = ::read(err[0], chunk, sizeof chunk);
            // End of file means that socat is gone, as this process closed its own copy of the
            // write end. ready is still false, so the check after the loop fails.
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            // A chunk can end inside a line, so the tail waits in text for its newline: "PTY is
            // /dev/p" and then "ts/4\n" give the one path /dev/pts/4.
            while ((end = text.find('\n')) != std::string::npos) {
                std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                auto at = line.find("PTY is ");
                if (at != std::string::npos) {
                    ptys.push_back(line.substr(at + 7));
                }
                if (line.find("starting data transfer loop") != std::string::npos) {
                    ready = true;
                }
            }
        }
        m_log = err[0];  // kept open: socat's closing notices must not meet a closed pipe
        if (!ready || ptys.size() != 2) {
            why = "socat did not report two pseudo-terminals";
            return false;
        }
        m_path = ptys[0];
        // O_NOCTTY keeps the terminal from becoming the test's controlling one; O_NONBLOCK is what
        // Write's bounded wait needs.
        m_fd = ::open(ptys[1].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0) {
            why = "cannot open socat's second pseudo-terminal";
            return false;
        }
        MakeRaw(m_fd);
        return true;
    }
    ~SocatPeer() override { HangUp(); }
    WString Path() const override { return Wide(m_path); }
    // Ending socat closes its side of both pseudo-terminals, which hangs up the device. waitpid
    // reaps the child, and the log pipe goes last so that socat has a reader until it has exited.
    bool HangUp() override
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_log >= 0) {
            ::close(m_log);
            m_log = -1;
        }
        return true;
    }

private:
    pid_t m_pid = -1;
    int m_log = -1;
    std::string m_path;
};

}  // namespace

// A peer whose Start fails is destroyed on return, and its destructor stops a socat that is
// already running.
std::unique_ptr<SerialPeer> SerialPeer::Make(PeerKind kind, std::string& why)
{
    if (kind == PeerKind::Pty) {
        auto peer = std::make_unique<PtyPeer>();
        return peer->Start(why) ? std::move(peer) : nullptr;
    }
    auto peer = std::make_unique<SocatPeer>();
    return peer->Start(why) ? std::move(peer) : nullptr;
}

const char* PeerName(PeerKind kind) { return kind == PeerKind::Pty ? "pty" : "socat"; }

}  // namespace hublane::test
