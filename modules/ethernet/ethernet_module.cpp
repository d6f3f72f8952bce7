// HlEthernet: a TCP client per connection, to a device named by address or
// host name, resolved when the port opens.
#include "tcp_module.h"

HL_DEFINE_MODULE(hublane::ethernet::CEthernetModule, hublane::ethernet::CTcpControl);
