#include "networking/UnixSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "networking/NetdProtocol.h"

namespace vmnetd::UnixSocket {

std::string errstr(int err) { return std::string(strerror(err)) + " (errno " + std::to_string(err) + ")"; }

namespace {

sockaddr_un address(const std::string& path) {
  if (path.size() > maxPathBytes) throw NetdError("soket yolu çok uzun: " + path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Makes room for a new socket at `path`: only a socket nobody answers on (left by a process that
// ended) is removed. Any other file is the user's, and a live socket belongs to a running server
// that would be left unreachable.
void clearStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) throw NetdError(path + " bir soket değil; dokunulmadı");
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw NetdError("socket: " + errstr(errno));
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  ::close(probe);
  if (rc == 0 || err == EAGAIN) throw NetdError(path + " zaten başka bir süreç tarafından dinleniyor");
  if (err == ENOENT) return;
  if (err != ECONNREFUSED) throw NetdError(path + " denetlenemedi: " + errstr(err));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw NetdError("unlink " + path + ": " + errstr(errno));
}

}  // namespace

void setCloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

int connect(const std::string& path) {
  sockaddr_un addr = address(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw NetdError("socket: " + errstr(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    throw NetdError(path + " bağlantısı kurulamadı: " + errstr(err));
  }
  setCloexec(fd);
  return fd;
}

int listen(const std::string& path, int backlog) {
  sockaddr_un addr = address(path);
  clearStaleSocket(path, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw NetdError("socket: " + errstr(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    throw NetdError("bind " + path + ": " + errstr(err));
  }
  if (::listen(fd, backlog) != 0) {
    int err = errno;
    ::close(fd);
    throw NetdError("listen: " + errstr(err));
  }
  setCloexec(fd);
  return fd;
}

void send(int fd, std::span<const uint8_t> data, std::optional<int> passFD) {
  // A descriptor has to travel with at least one byte.
  std::vector<uint8_t> payload = data.empty() ? std::vector<uint8_t>{'\n'} : std::vector<uint8_t>(data.begin(), data.end());
  size_t offset = 0;
  bool fdSent = !passFD.has_value();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  while (offset < payload.size()) {
    iovec iov{payload.data() + offset, payload.size() - offset};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fdSent) {
      memset(control, 0, sizeof(control));
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_len = CMSG_LEN(sizeof(int));
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      int passed = *passFD;
      memcpy(CMSG_DATA(c), &passed, sizeof(int));
    }
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw NetdError("sendmsg: " + errstr(errno));
    }
    fdSent = true;  // the descriptor went out with the first bytes; never attach it again
    offset += static_cast<size_t>(n);
  }
}

Line recvLine(int fd, int maxBytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Line out;
  auto fail = [&](const std::string& text) {
    if (out.fd) ::close(*out.fd);
    throw NetdError(text);
  };
  uint8_t buf[512];
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  while (true) {
    if (deadline) {
      auto left = std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) fail("yanıt zaman aşımı");
      setRecvTimeout(fd, std::max(left, 0.001));
    }
    iovec iov{buf, sizeof(buf)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) fail("yanıt zaman aşımı");
      fail("recvmsg: " + errstr(errno));
    }
    // Keep at most one descriptor: a peer can never leave more than one in this process.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < count; ++k) {
        int got;
        memcpy(&got, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
        if (!out.fd) {
          setCloexec(got);
          out.fd = got;
        } else {
          ::close(got);
        }
      }
    }
    if (n == 0) fail("bağlantı yanıt gelmeden kapandı");
    size_t before = out.line.size();
    out.line.insert(out.line.end(), buf, buf + n);
    for (size_t i = before; i < out.line.size(); ++i) {
      if (out.line[i] == '\n') {
        out.line.resize(i);
        return out;
      }
    }
    if (out.line.size() > size_t(maxBytes)) fail("satır çok uzun (> " + std::to_string(maxBytes) + " bayt)");
  }
}

void setRecvTimeout(int fd, double seconds) {
  timeval tv{};
  if (seconds > 0) {
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

std::optional<PeerID> peerID(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  PeerID id{cred.uid, cred.gid};
#ifdef SO_PEERGROUPS
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      id.groups = std::vector<uint32_t>(groups.begin(), groups.begin() + size / sizeof(gid_t));
      break;
    }
    // ERANGE gives the size needed.
    if (errno != ERANGE) break;
    groups.resize(size / sizeof(gid_t) + 1);
  }
#endif
  return id;
}

std::pair<int, int> datagramPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    throw NetdError("socketpair: " + errstr(errno));
  int size = 1048576;
  for (int fd : sv) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  return {sv[0], sv[1]};
}

}  // namespace vmnetd::UnixSocket
