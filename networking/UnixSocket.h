#pragma once
// Local socket primitives of the helper protocol. Every failure is a NetdError naming the call
// and the system error; every descriptor made or received here is close-on-exec. Linux has no
// per-socket SIGPIPE switch, so every send here passes MSG_NOSIGNAL instead.
#include <cstdint>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vmnetd {

namespace UnixSocket {

struct Line {
  std::vector<uint8_t> line;
  std::optional<int> fd;
};

struct PeerID {
  uint32_t uid;
  uint32_t gid;
  // The process's own supplementary groups at connect time; absent where the system cannot say.
  std::optional<std::vector<uint32_t>> groups = std::nullopt;
};

// Longest socket path in bytes.
inline constexpr size_t maxPathBytes = 103;

int connect(const std::string& path);
// Binds and listens at `path`. A socket file there that nobody answers on is replaced; any other
// file, or a socket a live process listens on, is left alone and refused.
int listen(const std::string& path, int backlog);
void send(int fd, std::span<const uint8_t> data, std::optional<int> passFD = std::nullopt);
// With a deadline, the whole line must arrive by then ("yanıt zaman aşımı" otherwise), however
// the peer paces its bytes; each receive then waits at most until the deadline.
Line recvLine(int fd, int maxBytes, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
void setRecvTimeout(int fd, double seconds);
void setCloexec(int fd);
// The connected peer's user and group from SO_PEERCRED, and its groups from SO_PEERGROUPS;
// absent when SO_PEERCRED fails.
std::optional<PeerID> peerID(int fd);
// A connected pair of local record sockets carrying one frame per record. SOCK_SEQPACKET rather
// than SOCK_DGRAM: only it reports the peer's close, and its queue is sized by bytes.
std::pair<int, int> datagramPair();
std::string errstr(int err);

}  // namespace UnixSocket

}  // namespace vmnetd
