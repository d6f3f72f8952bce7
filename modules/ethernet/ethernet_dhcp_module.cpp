// HlEthernetDhcp: a TCP client per connection, to a device named by host
// name and resolved afresh at every open and reconnect.
#include "tcp_module.h"

HL_DEFINE_MODULE(hublane::ethernet::CEthernetDhcpModule, hublane::ethernet::CTcpControl);
