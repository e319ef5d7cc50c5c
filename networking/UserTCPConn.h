#pragma once
// One guest TCP connection terminated inside the NAT: a small TCP endpoint towards the guest
// (sequence numbers, windows, go-back-N retransmission, FIN and RST handling) and one
// non-blocking host stream socket towards the Mac. The connection never builds packets: it
// hands each outgoing segment to the engine's emit callback. Everything runs on the NAT thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "networking/UserNet.h"

namespace vmnetd {

struct UserTCPRead {
  enum class Kind { data, error, wouldBlock, eof };
  Kind kind = Kind::wouldBlock;
  UserNet::Bytes bytes;  // data
  int32_t error = 0;     // error

  static UserTCPRead data(UserNet::Bytes b) { return {Kind::data, std::move(b), 0}; }
  static UserTCPRead failure(int32_t err) { return {Kind::error, {}, err}; }
  static UserTCPRead wouldBlock() { return {Kind::wouldBlock, {}, 0}; }
  static UserTCPRead eof() { return {Kind::eof, {}, 0}; }
  bool operator==(const UserTCPRead&) const = default;
};

class UserTCPSocket {
 public:
  virtual ~UserTCPSocket() = default;
  // A positive count, 0 when nothing could be written now, -1 on a failure.
  virtual int64_t write(std::span<const uint8_t> bytes) = 0;
  virtual UserTCPRead read(size_t max) = 0;
  virtual void shutdownWrite() = 0;
  virtual void close() = 0;
  // Closes so that the peer sees a reset.
  virtual void abort() { close(); }
};

class PosixTCPSocket : public UserTCPSocket {
 public:
  // A non-blocking socket with a connect under way; nothing when it cannot even start.
  static std::shared_ptr<PosixTCPSocket> connectTo(uint32_t address, uint16_t port);
  explicit PosixTCPSocket(int acceptedFD);
  ~PosixTCPSocket() override;
  PosixTCPSocket(const PosixTCPSocket&) = delete;
  PosixTCPSocket& operator=(const PosixTCPSocket&) = delete;

  int fd() const { return fd_; }
  int connectError() const;
  int64_t write(std::span<const uint8_t> bytes) override;
  UserTCPRead read(size_t max) override;
  void shutdownWrite() override;
  void close() override;
  void abort() override;

 private:
  int fd_;
  bool closed_ = false;
};

class UserTCPConn {
 public:
  enum class State { connecting, synReceived, synSent, established, closed };

  struct Segment {
    uint32_t seq = 0;
    uint32_t ack = 0;
    UserNet::TCPFlags flags;
    uint16_t window = 0;
    std::optional<uint16_t> mss;
    UserNet::Bytes payload;
    bool operator==(const Segment&) const = default;
  };
  using Emit = std::function<void(const Segment&)>;

  static constexpr uint16_t ourMSS = 1460;
  static constexpr size_t receiveCapacity = 262144;
  static constexpr size_t sendCapacity = 524288;
  static constexpr size_t kHostReadMax = 65536;

  // Passive open: the guest's SYN; the SYN-ACK waits for the host connect.
  UserTCPConn(std::shared_ptr<UserTCPSocket> socket, const UserNet::TCP& guestSYN, uint32_t isn, double now, Emit emit);
  // Active open: an accepted host connection; the SYN goes to the guest at once.
  UserTCPConn(std::shared_ptr<UserTCPSocket> socket, uint32_t activeISN, double now, Emit emit);

  void guestSegment(const UserNet::TCP& segment, double now);
  void connectFinished(bool ok, double now);
  void hostReadable(double now);
  void hostWritable(double now);
  void tick(double now);
  void reset();
  // Batching of host writes across a run of guest segments. While held, data from the guest is
  // queued for the host instead of written at once, but only while the write could not change
  // the window the guest is told (which then stays at its maximum either way); a FIN or a fuller
  // queue still flushes at once. Releasing writes what was queued in one go.
  void holdHostWrites() { holdWrites_ = true; }
  void releaseHostWrites(double now);

  State state() const { return state_; }
  const std::shared_ptr<UserTCPSocket>& socket() const { return socket_; }
  bool hostEOF() const { return hostEOF_; }
  bool guestFin() const { return guestFin_; }
  double lastActivity() const { return lastActivity_; }
  bool isClosed() const { return state_ == State::closed; }
  bool wantsRead() const;
  // Whether reading, once stopped by a full buffer, is worth taking up again: only when a whole
  // host read fits. Resuming for every small acknowledgment would turn the read filter on and
  // off for each one and read the host in scraps.
  bool wantsReadResumed() const { return wantsRead() && buffered() + kHostReadMax <= sendCapacity; }
  bool wantsWrite() const;
  uint16_t advertisedWindow() const;
  uint16_t mss() const { return mss_; }
  uint32_t sndUna() const { return sndUna_; }  // for tests
  uint32_t sndNxt() const { return sndNxt_; }
  uint32_t rcvNxt() const { return rcvNxt_; }
  double rto() const { return rto_; }

 private:
  size_t buffered() const { return sendBuf_.size() - sendHead_; }
  size_t waitingForHost() const { return toHost_.size() - toHostHead_; }
  void send(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, std::optional<uint16_t> mss = std::nullopt,
            std::span<const uint8_t> payload = {});
  void sendSYN(double now);
  void sendSYNACK(double now);
  void sendACK();
  void resetAndClose();
  void transmit(double now);
  // False when a host write failure ended the connection.
  bool flushToHost();
  void checkEnd();
  void raiseMax();
  bool expired(double now) const { return now - lastXmit_ >= rto_; }
  void backOff();

  State state_;
  std::shared_ptr<UserTCPSocket> socket_;
  Emit emit_;
  uint32_t rcvNxt_ = 0;
  uint32_t ourISN_;
  uint32_t sndUna_, sndNxt_, sndMax_;
  UserNet::Bytes sendBuf_;
  size_t sendHead_ = 0;
  uint32_t guestWin_ = 0;
  uint16_t mss_ = 536;
  UserNet::Bytes toHost_;
  size_t toHostHead_ = 0;
  bool hostEOF_ = false, guestFin_ = false, shutdownSent_ = false, finAcked_ = false;
  bool holdWrites_ = false;
  double rto_ = 0.25;
  double lastXmit_ = 0;
  int retries_ = 0;
  int dupAcks_ = 0;
  double lastActivity_;
};

}  // namespace vmnetd
