// No pseudo-terminals on Windows: the tests that need a far end skip.
#include "serial_peer.h"

namespace hublane::test {

std::unique_ptr<SerialPeer> SerialPeer::Make(PeerKind, std::string& why)
{
    why = "no pseudo-terminal or socat on Windows; serial line tests need a COM port pair";
    return nullptr;
}

const char* PeerName(PeerKind kind) { return kind == PeerKind::Pty ? "pty" : "socat"; }

}  // namespace hublane::test
