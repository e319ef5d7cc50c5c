#pragma once
// The IPv4 socket address the user-mode NAT's host sockets bind, connect and send to.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace vmnetd {

// An address and port in host byte order.
inline sockaddr_in inetAddress(uint32_t addr, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(addr);
  return sin;
}

}  // namespace vmnetd
