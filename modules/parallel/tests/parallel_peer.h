// Test helper: what stands in for a printer port. The module opens Path();
// the test reads what was written at the far end, and, where the stand-in
// has a way back, writes reverse-channel bytes. A pseudo-terminal and a
// FIFO on POSIX, a named pipe on Windows.
#pragma once

#include "platform/platform.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace hublane::test {

enum class PeerKind { Pty, Fifo, Pipe };

class ParallelPeer {
public:
    // Null (with the reason in why) when the kind is not available here.
    static std::unique_ptr<ParallelPeer> Make(PeerKind kind, std::string& why);

    virtual ~ParallelPeer() = default;
    // The path the module opens.
    virtual WString Path() const = 0;
    // Reads exactly count bytes that the module wrote; false on timeout.
    virtual bool Read(std::size_t count, std::vector<std::uint8_t>& out,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) = 0;
    // Sends bytes back to the module; false where the stand-in carries
    // one way only.
    virtual bool Write(const std::vector<std::uint8_t>& bytes) = 0;
};

// The kinds this platform has.
std::vector<PeerKind> PeerKinds();
inline const char* PeerName(PeerKind kind)
{
    switch (kind) {
    case PeerKind::Pty: return "pty";
    case PeerKind::Fifo: return "fifo";
    case PeerKind::Pipe: return "pipe";
    }
    return "unknown";
}
// Test listings show a stand-in by its name.
inline void PrintTo(PeerKind kind, std::ostream* os) { *os << PeerName(kind); }

}  // namespace hublane::test
