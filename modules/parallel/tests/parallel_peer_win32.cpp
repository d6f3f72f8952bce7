// The stand-in for a printer port on Windows: a named pipe with a small
// buffer, whose server end the test holds. It carries bytes one way here:
// the module treats a pipe as a port that only takes bytes.
#include "parallel_peer.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace hublane::test {

namespace {

// Requests on the pipe are overlapped so that each can be given up at a deadline. They share one
// event, so only one request may be pending at a time and a peer belongs to one reading thread.
class PipePeer final : public ParallelPeer {
public:
    ~PipePeer() override
    {
        if (m_pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(m_pipe);
        }
        if (m_done != nullptr) {
            CloseHandle(m_done);
        }
    }
    bool Start(std::string& why)
    {
        // Process id and serial together keep names apart between test processes and within one:
        // the first two peers of process 4321 end in 4321-0 and 4321-1.
        static std::atomic<unsigned> serial{0};
        m_path = L"\\\\.\\pipe\\hublane-parallel-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(serial++);
        // One instance with buffers of 4096 bytes, so a large send soon has to wait for Read,
        // which the timeout and cancel test relies on.
        m_pipe = CreateNamedPipeW(m_path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        m_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_pipe == INVALID_HANDLE_VALUE || m_done == nullptr) {
            why = "CreateNamedPipeW failed: " + std::to_string(GetLastError());
            return false;
        }
        return true;
    }
    WString Path() const override { return m_path; }

    bool Read(std::size_t count, std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout) override
    {
        out.clear();
        // One deadline covers the connect and all the reads, so many small pieces cannot stretch
        // the timeout.
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
        if (!m_connected) {
            OVERLAPPED ov{};
            ov.hEvent = m_done;
            ResetEvent(m_done);
            // The module has usually opened the pipe before the first Read. That is reported as a
            // failure with ERROR_PIPE_CONNECTED, which counts as connected here.
            if (!ConnectNamedPipe(m_pipe, &ov)) {
                const DWORD error = GetLastError();
                DWORD ignored = 0;
                if (error == ERROR_IO_PENDING && !Finish(ov, deadline, ignored)) {
                    return false;
                }
                if (error != ERROR_IO_PENDING && error != ERROR_PIPE_CONNECTED) {
                    return false;
                }
            }
            m_connected = true;
        }
        std::uint8_t chunk[4096];
        while (out.size() < count) {
            OVERLAPPED ov{};
            ov.hEvent = m_done;
            ResetEvent(m_done);
            // Never asks for more than is still missing, so later bytes stay in the pipe for the
            // next Read. For a count of 5000 the requests are for at most 4096 and then the rest.
            const DWORD want = static_cast<DWORD>(std::min(sizeof chunk, count - out.size()));
            DWORD got = 0;
            if (!ReadFile(m_pipe, chunk, want, &got, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING || !Finish(ov, deadline, got)) {
                    return false;
                }
            }
            out.insert(out.end(), chunk, chunk + got);
        }
        return true;
    }
    bool Write(const std::vector<std::uint8_t>&) override { return false; }

private:
    // Waits for the pending request until the deadline, cancelling it then.
    bool Finish(OVERLAPPED& ov, ULONGLONG deadline, DWORD& count)
    {
        const ULONGLONG now = GetTickCount64();
        // The values are unsigned, so a deadline already past would wrap to a huge wait without
        // this test.
        const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        if (WaitForSingleObject(m_done, wait) != WAIT_OBJECT_0) {
            CancelIoEx(m_pipe, &ov);
        }
        // Waits even after a cancel, because the system may write to ov and the caller's buffer
        // until the request has ended. A request that completed just before the cancel still
        // counts as a success.
        return GetOverlappedResult(m_pipe, &ov, &count, TRUE) != FALSE;
    }

    WString m_path;
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    HANDLE m_done = nullptr;
    bool m_connected = false;
};

}  // namespace

std::unique_ptr<ParallelPeer> ParallelPeer::Make(PeerKind kind, std::string& why)
{
    if (kind != PeerKind::Pipe) {
        why = "no pseudo-terminals or FIFOs on Windows";
        return nullptr;
    }
    auto peer = std::make_unique<PipePeer>();
    return peer->Start(why) ? std::move(peer) : nullptr;
}

std::vector<PeerKind> PeerKinds() { return {PeerKind::Pipe}; }

}  // namespace hublane::test
