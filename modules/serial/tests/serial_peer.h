// Test helper: the far end of a serial line. The module opens Path(); the
// test writes and reads the other end. Two kinds: a pseudo-terminal pair
// made in process, and two pseudo-terminals joined by a socat process; on
// Windows a pair of COM ports named in the environment, whichever kind is
// asked for. Where there is none Make answers null and tests skip.
#pragma once

#include "platform/platform.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace hublane::test {

enum class PeerKind { Pty, Socat };

class SerialPeer {
public:
    // Null (with the reason in why) when the kind is not available here.
    static std::unique_ptr<SerialPeer> Make(PeerKind kind, std::string& why);

    virtual ~SerialPeer() = default;
    // The device the code under test opens.
    virtual WString Path() const = 0;
    // Writes every byte to the far end.
    virtual bool Write(const std::vector<std::uint8_t>& bytes) = 0;
    // Reads exactly count bytes from the far end, false on timeout.
    virtual bool Read(std::size_t count, std::vector<std::uint8_t>& out,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) = 0;
    // Hangs the line up: the device end sees the far end go away. False
    // when this kind of far end cannot (it only lets go of its own end).
    virtual bool HangUp() = 0;
};

const char* PeerName(PeerKind kind);
// Test listings show a peer by its name.
inline void PrintTo(PeerKind kind, std::ostream* os) { *os << PeerName(kind); }

}  // namespace hublane::test
