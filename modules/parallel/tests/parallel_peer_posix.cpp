// The stand-ins for a printer port on POSIX: an openpty pair (the module
// opens the terminal, the test keeps the master) and a FIFO in a staging
// directory (the test holds the reading end).
#include "parallel_peer.h"
#include "support/staging.h"
#include "support/wide_text.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hublane::test {

namespace {

class FdPeer : public ParallelPeer {
public:
    ~FdPeer() override
    {
        for (int fd : {m_fd, m_keep}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    WString Path() const override { return Wide(m_path); }

    bool Read(std::size_t count, std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout) override
    {
        out.clear();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t chunk[4096];
        while (out.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            const ssize_t n = ::read(m_fd, chunk, std::min(sizeof chunk, count - out.size()));
            if (n > 0) {
                out.insert(out.end(), chunk, chunk + n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                return false;
            }
        }
        return true;
    }

protected:
    int m_fd = -1;    // the test's end
    int m_keep = -1;  // held open so that the module's end stays up
    std::string m_path;
};

class PtyPeer final : public FdPeer {
public:
    bool Start(std::string& why)
    {
        char name[256] = {};
        if (::openpty(&m_fd, &m_keep, name, nullptr, nullptr) != 0) {
            why = std::string("openpty: ") + std::strerror(errno);
            return false;
        }
        // Raw, so that the terminal passes every byte as it is.
        termios t{};
        if (::tcgetattr(m_keep, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(m_keep, TCSANOW, &t);
        }
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_path = name;
        return true;
    }
    bool Write(const std::vector<std::uint8_t>& bytes) override
    {
        return ::write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
};

class FifoPeer final : public FdPeer {
public:
    bool Start(std::string& why)
    {
        m_path = (m_dir.Path() / "lp-fifo").string();
        if (::mkfifo(m_path.c_str(), 0600) != 0) {
            why = std::string("mkfifo: ") + std::strerror(errno);
            return false;
        }
        // The reading end first: a FIFO without a reader does not open for writing.
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
        if (m_fd < 0) {
            why = std::string("open fifo: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    bool Write(const std::vector<std::uint8_t>&) override { return false; }

private:
    StagingDir m_dir{"parallel-fifo"};
};

}  // namespace

std::unique_ptr<ParallelPeer> ParallelPeer::Make(PeerKind kind, std::string& why)
{
    if (kind == PeerKind::Pty) {
        auto peer = std::make_unique<PtyPeer>();
        return peer->Start(why) ? std::move(peer) : nullptr;
    }
    if (kind == PeerKind::Fifo) {
        auto peer = std::make_unique<FifoPeer>();
        return peer->Start(why) ? std::move(peer) : nullptr;
    }
    why = "no named pipes on POSIX";
    return nullptr;
}

std::vector<PeerKind> PeerKinds() { return {PeerKind::Pty, PeerKind::Fifo}; }

}  // namespace hublane::test
