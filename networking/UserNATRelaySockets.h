#pragma once
// How the user-mode NAT opens and writes the host socket of a UDP relay. The engine asks for one
// socket per guest flow; tests give the engine their own to see how it answers failures.
#include <cstdint>
#include <span>

namespace vmnetd {

class UserNATRelaySockets {
 public:
  virtual ~UserNATRelaySockets() = default;
  // A non-blocking IPv4 UDP socket connected to addr:port (both host order), or -errno when it
  // cannot be opened or connected (nothing is left open then).
  virtual int connectUDP(uint32_t addr, uint16_t port);
  // Sends one datagram on a socket from connectUDP: 0, or -errno.
  virtual int send(int fd, std::span<const uint8_t> datagram);
  // The opener of real host sockets; it keeps no state.
  static UserNATRelaySockets& host();
};

}  // namespace vmnetd
