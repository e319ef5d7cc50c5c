#include "networking/UserTCPConn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vmnetd {

namespace {

using Flags = UserNet::TCPFlags;

// a is after b in sequence space.
bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

uint16_t clampMSS(std::optional<uint16_t> mss) {
  if (!mss) return 536;
  return std::clamp<uint16_t>(*mss, 64, UserTCPConn::ourMSS);
}

void configure(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Linux has no per-socket SIGPIPE switch; writes pass MSG_NOSIGNAL instead.
}

}  // namespace

// MARK: PosixTCPSocket

std::shared_ptr<PosixTCPSocket> PosixTCPSocket::connectTo(uint32_t address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  configure(fd);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<PosixTCPSocket>(fd);
}

PosixTCPSocket::PosixTCPSocket(int acceptedFD) : fd_(acceptedFD) { configure(fd_); }

PosixTCPSocket::~PosixTCPSocket() {
  if (!closed_) ::close(fd_);
}

int PosixTCPSocket::connectError() const {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int64_t PosixTCPSocket::write(std::span<const uint8_t> bytes) {
  if (closed_) return -1;
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

UserTCPRead PosixTCPSocket::read(size_t max) {
  if (closed_) return UserTCPRead::failure(EBADF);
  UserNet::Bytes buf(max, 0);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n > 0) {
    buf.resize(static_cast<size_t>(n));
    return UserTCPRead::data(std::move(buf));
  }
  if (n == 0) return UserTCPRead::eof();
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return UserTCPRead::wouldBlock();
  return UserTCPRead::failure(errno);
}

void PosixTCPSocket::shutdownWrite() {
  if (!closed_) ::shutdown(fd_, SHUT_WR);
}

void PosixTCPSocket::close() {
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
}

void PosixTCPSocket::abort() {
  if (closed_) return;
  linger l{1, 0};  // a zero linger makes the close send a reset
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  closed_ = true;
  ::close(fd_);
}

// MARK: UserTCPConn

UserTCPConn::UserTCPConn(std::shared_ptr<UserTCPSocket> socket, const UserNet::TCP& syn, uint32_t isn, double now, Emit emit)
    : state_(State::connecting),
      socket_(std::move(socket)),
      emit_(std::move(emit)),
      rcvNxt_(syn.seq + 1),
      ourISN_(isn),
      sndUna_(isn),
      sndNxt_(isn),
      sndMax_(isn),
      guestWin_(syn.window),
      mss_(clampMSS(syn.mss)),
      lastActivity_(now) {}

UserTCPConn::UserTCPConn(std::shared_ptr<UserTCPSocket> socket, uint32_t activeISN, double now, Emit emit)
    : state_(State::synSent),
      socket_(std::move(socket)),
      emit_(std::move(emit)),
      ourISN_(activeISN),
      sndUna_(activeISN),
      sndNxt_(activeISN),
      sndMax_(activeISN),
      lastActivity_(now) {
  sendSYN(now);
}

uint16_t UserTCPConn::advertisedWindow() const {
  size_t waiting = waitingForHost();
  size_t free = waiting >= receiveCapacity ? 0 : receiveCapacity - waiting;
  return static_cast<uint16_t>(std::min<size_t>(free, 65535));
}

bool UserTCPConn::wantsRead() const {
  return (state_ == State::synReceived || state_ == State::established) && !hostEOF_ && buffered() < sendCapacity;
}

bool UserTCPConn::wantsWrite() const {
  if (state_ == State::connecting) return true;
  if (state_ == State::closed) return false;
  return waitingForHost() > 0;
}

void UserTCPConn::send(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, std::optional<uint16_t> mss,
                       std::span<const uint8_t> payload) {
  Segment s;
  s.seq = seq;
  s.ack = ack;
  s.flags = Flags{flags};
  s.window = window;
  s.mss = mss;
  s.payload.assign(payload.begin(), payload.end());
  emit_(s);
}

void UserTCPConn::raiseMax() {
  if (after(sndNxt_, sndMax_)) sndMax_ = sndNxt_;
}

void UserTCPConn::sendSYN(double now) {
  send(ourISN_, 0, Flags::syn, advertisedWindow(), ourMSS);
  sndNxt_ = ourISN_ + 1;
  raiseMax();
  lastXmit_ = now;
}

void UserTCPConn::sendSYNACK(double now) {
  send(ourISN_, rcvNxt_, Flags::syn | Flags::ack, advertisedWindow(), ourMSS);
  sndNxt_ = ourISN_ + 1;
  raiseMax();
  lastXmit_ = now;
}

void UserTCPConn::sendACK() { send(sndNxt_, rcvNxt_, Flags::ack, advertisedWindow()); }

void UserTCPConn::resetAndClose() {
  if (state_ == State::closed) return;
  send(state_ == State::connecting ? 0 : sndNxt_, rcvNxt_, Flags::rst | Flags::ack, 0);
  state_ = State::closed;
  socket_->close();
}

void UserTCPConn::backOff() { rto_ = std::min(2 * rto_, 4.0); }

void UserTCPConn::connectFinished(bool ok, double now) {
  if (state_ != State::connecting) return;
  if (ok) {
    state_ = State::synReceived;
    sendSYNACK(now);
  } else {
    resetAndClose();
  }
}

void UserTCPConn::guestSegment(const UserNet::TCP& seg, double now) {
  lastActivity_ = now;
  if (seg.flags.has(Flags::rst)) {
    if (state_ != State::closed) {
      bool wasSynSent = state_ == State::synSent;
      state_ = State::closed;
      if (wasSynSent) socket_->abort();
      else socket_->close();
    }
    return;
  }
  bool hasSYN = seg.flags.has(Flags::syn), hasACK = seg.flags.has(Flags::ack);
  switch (state_) {
    case State::connecting:
    case State::closed: return;
    case State::synReceived:
      if (hasSYN && !hasACK) {
        sendSYNACK(now);
        return;
      }
      if (!hasACK || seg.ack != ourISN_ + 1) return;
      state_ = State::established;
      sndUna_ = seg.ack;
      retries_ = 0;
      rto_ = 0.25;
      break;
    case State::synSent:
      if (!hasSYN || !hasACK || seg.ack != ourISN_ + 1) return;
      rcvNxt_ = seg.seq + 1;
      mss_ = clampMSS(seg.mss);
      state_ = State::established;
      sndUna_ = seg.ack;
      retries_ = 0;
      rto_ = 0.25;
      guestWin_ = seg.window;
      sendACK();
      return;
    case State::established:
      if (hasSYN) {
        sendACK();
        return;
      }
      if (!hasACK) return;
      break;
  }

  // Acknowledgment.
  uint32_t d = seg.ack - sndUna_;
  bool hasFIN = seg.flags.has(Flags::fin);
  if (static_cast<int32_t>(d) > 0 && sndMax_ - sndUna_ >= d) {
    size_t buf = buffered();
    sendHead_ += std::min<size_t>(d, buf);
    if (d > buf) finAcked_ = true;
    // The acknowledged prefix is cut off once it passes 64 KiB and is at least as long as what
    // stays: a cut then never moves more bytes than it frees, however full the buffer is.
    if (sendHead_ > 65536 && sendHead_ >= buffered()) {
      sendBuf_.erase(sendBuf_.begin(), sendBuf_.begin() + static_cast<ptrdiff_t>(sendHead_));
      sendHead_ = 0;
    }
    sndUna_ = seg.ack;
    if (after(seg.ack, sndNxt_)) sndNxt_ = seg.ack;
    retries_ = 0;
    dupAcks_ = 0;
    rto_ = 0.25;
    lastXmit_ = now;
  } else if (seg.ack == sndUna_ && seg.payload.empty() && !hasFIN && after(sndNxt_, seg.ack) && seg.window == guestWin_) {
    // The third duplicate starts a fast retransmission from sndUna.
    if (++dupAcks_ == 3) {
      sndNxt_ = seg.ack;
      lastXmit_ = now;
    }
  }
  guestWin_ = seg.window;

  // Data and FIN. There is no out-of-order queue: a gap drops the segment.
  if (!seg.payload.empty() || hasFIN) {
    if (!after(seg.seq, rcvNxt_) && !guestFin_) {
      size_t k = rcvNxt_ - seg.seq;
      size_t accepted = 0;
      if (k < seg.payload.size()) {
        size_t free = receiveCapacity - std::min(receiveCapacity, waitingForHost());
        accepted = std::min(seg.payload.size() - k, free);
        toHost_.insert(toHost_.end(), seg.payload.begin() + static_cast<ptrdiff_t>(k),
                       seg.payload.begin() + static_cast<ptrdiff_t>(k + accepted));
        rcvNxt_ += static_cast<uint32_t>(accepted);
      }
      if (hasFIN && seg.seq + static_cast<uint32_t>(seg.payload.size()) == rcvNxt_) {
        guestFin_ = true;
        rcvNxt_ += 1;
      }
      // Holding is allowed only while the advertised window stays 65 535 whatever is written.
      bool hold = holdWrites_ && !guestFin_ && waitingForHost() <= receiveCapacity - 65535;
      if (!hold && !flushToHost()) return;
    }
    sendACK();
  }
  transmit(now);
  checkEnd();
}

bool UserTCPConn::flushToHost() {
  while (waitingForHost() > 0) {
    int64_t n = socket_->write(std::span<const uint8_t>(toHost_).subspan(toHostHead_));
    if (n < 0) {
      resetAndClose();
      return false;
    }
    if (n == 0) break;
    toHostHead_ += static_cast<size_t>(n);
  }
  if (waitingForHost() == 0) {
    toHost_.clear();
    toHostHead_ = 0;
  } else if (toHostHead_ > 65536 && toHostHead_ >= waitingForHost()) {
    toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<ptrdiff_t>(toHostHead_));
    toHostHead_ = 0;
  }
  if (guestFin_ && waitingForHost() == 0 && !shutdownSent_) {
    shutdownSent_ = true;
    socket_->shutdownWrite();
  }
  return true;
}

void UserTCPConn::transmit(double now) {
  if (state_ != State::established) return;
  auto inFlight = [&] { return static_cast<size_t>(sndNxt_ - sndUna_); };
  while (inFlight() < buffered()) {
    int64_t room = int64_t(guestWin_) - int64_t(inFlight());
    if (room < 1) break;
    size_t len = std::min({size_t(room), buffered() - inFlight(), size_t(mss_)});
    if (sndUna_ == sndNxt_) lastXmit_ = now;
    size_t from = sendHead_ + inFlight();
    send(sndNxt_, rcvNxt_, Flags::psh | Flags::ack, advertisedWindow(), std::nullopt,
         std::span<const uint8_t>(sendBuf_).subspan(from, len));
    sndNxt_ += static_cast<uint32_t>(len);
    raiseMax();
  }
  if (hostEOF_ && !finAcked_ && inFlight() == buffered()) {
    if (inFlight() == 0) lastXmit_ = now;
    send(sndNxt_, rcvNxt_, Flags::fin | Flags::ack, advertisedWindow());
    sndNxt_ += 1;
    raiseMax();
  }
}

void UserTCPConn::checkEnd() {
  if (state_ == State::established && guestFin_ && shutdownSent_ && hostEOF_ && finAcked_) {
    state_ = State::closed;
    socket_->close();
  }
}

void UserTCPConn::hostReadable(double now) {
  if (state_ != State::synReceived && state_ != State::established) return;
  lastActivity_ = now;
  while (!hostEOF_ && buffered() < sendCapacity) {
    UserTCPRead r = socket_->read(std::min<size_t>(sendCapacity - buffered(), kHostReadMax));
    if (r.kind == UserTCPRead::Kind::data) {
      sendBuf_.insert(sendBuf_.end(), r.bytes.begin(), r.bytes.end());
    } else if (r.kind == UserTCPRead::Kind::wouldBlock) {
      break;
    } else if (r.kind == UserTCPRead::Kind::eof) {
      hostEOF_ = true;
      break;
    } else {
      resetAndClose();
      return;
    }
  }
  transmit(now);
  checkEnd();
}

void UserTCPConn::hostWritable(double) {
  if (state_ == State::closed) return;
  uint16_t before = advertisedWindow();
  if (!flushToHost()) return;
  // A window that reopens past one segment is announced, or the guest would wait for a probe.
  if (state_ == State::established && before < ourMSS && advertisedWindow() >= ourMSS) sendACK();
  checkEnd();
}

void UserTCPConn::releaseHostWrites(double) {
  holdWrites_ = false;
  if (state_ == State::closed || waitingForHost() == 0) return;
  if (!flushToHost()) return;
  checkEnd();
}

void UserTCPConn::tick(double now) {
  switch (state_) {
    case State::established:
      if (sndNxt_ != sndUna_ && expired(now)) {
        if (++retries_ < 11) {
          sndNxt_ = sndUna_;
          backOff();
          lastXmit_ = now;
          transmit(now);
        } else {
          resetAndClose();
        }
      } else if (sndNxt_ == sndUna_ && guestWin_ == 0 && buffered() > 0 && now - lastXmit_ >= 1.0) {
        lastXmit_ = now;
        send(sndNxt_ - 1, rcvNxt_, Flags::ack, advertisedWindow());
      }
      break;
    case State::synReceived:
      if (expired(now)) {
        if (++retries_ < 7) {
          backOff();
          sendSYNACK(now);
        } else {
          resetAndClose();
        }
      }
      break;
    case State::synSent:
      if (expired(now)) {
        if (++retries_ < 7) {
          backOff();
          sendSYN(now);
        } else {
          send(sndNxt_, 0, Flags::rst, 0);
          state_ = State::closed;
          socket_->abort();
        }
      }
      break;
    case State::connecting:
    case State::closed: break;
  }
}

void UserTCPConn::reset() { resetAndClose(); }

}  // namespace vmnetd
