// The far end of a serial line on Windows: a pair of COM ports joined by a
// null-modem cable, or under Wine two COM ports mapped onto the two ends of
// a socat pseudo-terminal pair (modules/serial/tests/with-com-pair.sh sets
// that up). HL_SERIAL_DEVICE names the port the code under test opens,
// HL_SERIAL_PEER the one the test drives; without them the tests that need
// a far end skip.
//
// The peer uses plain blocking I/O with short read timeouts of its own, so
// it shares no code with the serial layer that it tests.
#include "serial_peer.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hublane::test {

namespace {

WString FromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? WString() : WString(value, value + std::strlen(value));
}

class ComPeer final : public SerialPeer {
public:
    bool Start(std::string& why)
    {
        m_device = FromEnvironment("HL_SERIAL_DEVICE");
        const WString peer = FromEnvironment("HL_SERIAL_PEER");
        if (m_device.empty() || peer.empty()) {
            why = "HL_SERIAL_DEVICE and HL_SERIAL_PEER name no COM port pair (see with-com-pair.sh)";
            return false;
        }
        m_handle = CreateFileW(peer.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE) {
            why = "cannot open HL_SERIAL_PEER (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        GetCommState(m_handle, &dcb);
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fNull = FALSE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        // Reads wait at most 100 ms for what is missing; Read loops to its
        // own deadline.
        COMMTIMEOUTS timeouts{0, 0, 100, 0, 0};
        if (!SetCommState(m_handle, &dcb) || !SetCommTimeouts(m_handle, &timeouts)) {
            why = "cannot set up HL_SERIAL_PEER (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        PurgeComm(m_handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
        return true;
    }
    ~ComPeer() override { HangUp(); }

    WString Path() const override { return m_device; }

    bool Write(const std::vector<std::uint8_t>& bytes) override
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            DWORD count = 0;
            if (!WriteFile(m_handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &count,
                           nullptr) ||
                count == 0) {
                return false;
            }
            done += count;
        }
        return true;
    }

    bool Read(std::size_t count, std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout) override
    {
        out.clear();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t chunk[4096];
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min(sizeof chunk, count - out.size()));
            if (!ReadFile(m_handle, chunk, want, &got, nullptr)) {
                return false;
            }
            out.insert(out.end(), chunk, chunk + got);
        }
        return out.size() == count;
    }

    // Closing a COM port leaves the line itself up: the far end cannot hang
    // up from here.
    bool HangUp() override
    {
        if (m_handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_handle);
            m_handle = INVALID_HANDLE_VALUE;
        }
        return false;
    }

private:
    WString m_device;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<SerialPeer> SerialPeer::Make(PeerKind, std::string& why)
{
    auto peer = std::make_unique<ComPeer>();
    return peer->Start(why) ? std::move(peer) : nullptr;
}

const char* PeerName(PeerKind kind) { return kind == PeerKind::Pty ? "pty" : "socat"; }

}  // namespace hublane::test
