#include "networking/UserNATRelaySockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "networking/SocketAddress.h"

namespace vmnetd {

int UserNATRelaySockets::connectUDP(uint32_t addr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno > 0 ? -errno : -EIO;
  sockaddr_in to = inetAddress(addr, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    int err = errno > 0 ? errno : EIO;
    ::close(fd);
    return -err;
  }
  return fd;
}

int UserNATRelaySockets::send(int fd, std::span<const uint8_t> datagram) {
  if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return 0;
  return errno > 0 ? -errno : -EIO;
}

UserNATRelaySockets& UserNATRelaySockets::host() {
  static UserNATRelaySockets sockets;
  return sockets;
}

}  // namespace vmnetd
