/*
 * Answers SNTP client requests over UDP from the host's real-time clock. A service keeps one
 * reference-counted server per gateway address; each server runs one thread that filters a
 * datagram by subnet, asks the rate limiter, builds the reply and stamps it just before sending.
 * The packet functions hold no state, while the counters and the stop flag are shared between the
 * serving thread and callers under the server's lock. A successful acquire must be paired with a
 * release, as the last release stops the server.
 */
#include "networking/SNTP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/Clock.h"
#include "base/Thread.h"

namespace vmnetd {

namespace SNTP {

// Packs the time as 32 bits of seconds and 32 bits of binary fraction: 500'000'000 ns becomes the
// fraction 0x80000000. The clamp keeps the fraction below one second and the shifted value within
// 64 bits; the mask lets the seconds wrap at 2^32.
uint64_t timestamp(int64_t sec, int64_t nsec) {
  nsec = std::clamp<int64_t>(nsec, 0, 999'999'999);
  uint64_t seconds = (static_cast<uint64_t>(sec) + unixToNTP) & 0xFFFF'FFFFULL;
  uint64_t fraction = (static_cast<uint64_t>(nsec) << 32) / 1'000'000'000ULL;
  return (seconds << 32) | fraction;
}

uint64_t now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return timestamp(ts.tv_sec, ts.tv_nsec);
}

namespace {

uint64_t readBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Fills from the last byte backwards, so the lowest `bytes` bytes of `v` are written in network
// order and higher ones are dropped.
void writeBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

std::variant<Request, Reject> parseRequest(std::span<const uint8_t> packet) {
  // The size check must come first, because the reads below reach byte 47. Longer packets are
  // accepted and their tail is ignored.
  if (packet.size() < size_t(packetSize)) return Reject{Reject::Kind::shortPacket, static_cast<int64_t>(packet.size())};
  // The first byte holds two leap bits, three version bits and three mode bits: 0x23 gives version
  // 4 and mode 3 (client). The leap bits are not checked.
  uint8_t version = (packet[0] >> 3) & 7;
  uint8_t mode = packet[0] & 7;
  if (version < 1 || version > 4) return Reject{Reject::Kind::badVersion, version};
  if (mode != 3) return Reject{Reject::Kind::notClient, mode};
  return Request{version, static_cast<int8_t>(packet[2]), readBE64(&packet[40])};
}

std::optional<std::array<uint8_t, 48>> reply(std::span<const uint8_t> request, uint64_t receive, uint64_t transmit) {
  auto parsed = parseRequest(request);
  if (!std::holds_alternative<Request>(parsed)) return std::nullopt;
  const Request& req = std::get<Request>(parsed);
  std::array<uint8_t, 48> out{};
  // Echoes the client's version with mode 4 (server) and leap bits zero, so a version 4 request is
  // answered with 0x24.
  out[0] = static_cast<uint8_t>((req.version << 3) | 4);
  out[1] = stratum;
  out[2] = static_cast<uint8_t>(std::clamp<int>(req.poll, 4, 17));
  out[3] = 236;  // precision -20, about a microsecond
  writeBE(&out[8], rootDispersion, 4);
  writeBE(&out[12], refID, 4);
  // The reference time is the receive time with its fraction cleared, so it is never later than
  // the receive time.
  writeBE(&out[16], receive & 0xFFFF'FFFF'0000'0000ULL, 8);
  // The client's transmit time is returned as the originate time, byte for byte, which lets the
  // client match the reply to its request.
  std::copy(request.begin() + 40, request.begin() + 48, out.begin() + 24);
  writeBE(&out[32], receive, 8);
  writeBE(&out[40], transmit, 8);
  return out;
}

}  // namespace SNTP

SNTPRateLimiter::SNTPRateLimiter(double perSourceBurst, double perSourceRate, double globalBurst, double globalRate,
                                 int maxSources)
    : perSourceBurst_(perSourceBurst),
      perSourceRate_(perSourceRate),
      globalBurst_(globalBurst),
      globalRate_(globalRate),
      maxSources_(maxSources),
      global_{globalBurst, 0} {}

// Token buckets refilled on demand: a request needs a whole token in both its source's bucket and
// the global one. `now` is in seconds. No lock is taken here, so calls on one limiter must not
// overlap.
bool SNTPRateLimiter::allow(uint32_t source, double now) {
  global_.tokens = std::min(globalBurst_, global_.tokens + globalRate_ * std::max(0.0, now - global_.at));
  global_.at = now;
  auto it = buckets_.find(source);
  if (it == buckets_.end() && buckets_.size() >= size_t(maxSources_)) {
    // A bucket idle this long is full again: forgetting it changes nothing.
    double idle = perSourceBurst_ / perSourceRate_;
    // With a burst of 16 and a rate of 2, buckets untouched for 8 seconds go. `it` is end() on
    // this path, so no iterator in use is invalidated.
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.at >= idle; });
    // If the table is still full, a new source is refused rather than evicting one whose bucket is
    // still refilling.
    if (buckets_.size() >= size_t(maxSources_)) return false;
  }
  Bucket b = it != buckets_.end() ? it->second : Bucket{perSourceBurst_, now};
  b.tokens = std::min(perSourceBurst_, b.tokens + std::max(0.0, now - b.at) * perSourceRate_);
  if (b.tokens >= 1 && global_.tokens >= 1) {
    global_.tokens -= 1;
    buckets_[source] = Bucket{b.tokens - 1, now};
    return true;
  }
  // A refusal costs no token, but the refill so far is saved with its time so that it is not
  // counted twice.
  buckets_[source] = Bucket{b.tokens, now};
  return false;
}

// The result is in host byte order, as the mask comparisons expect.
std::optional<uint32_t> SNTPServer::ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

SNTPServer::SNTPServer(const std::string& address, uint16_t port, const std::string& allowNet,
                       const std::string& allowMask, std::shared_ptr<SNTPRateLimiter> limiter, Log log)
    : address_(address), port_(port), limiter_(std::move(limiter)), log_(std::move(log)) {
  auto addr = ipv4(address), net = ipv4(allowNet), mask = ipv4(allowMask);
  if (!addr || !net || !mask) throw SNTPError("SNTP", 22, "geçersiz adres");
  allowNet_ = *net & *mask;
  allowMask_ = *mask;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) throw SNTPError("POSIX", errno, std::string("socket: ") + strerror(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(*addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw SNTPError("POSIX", err, "bind " + address + ":" + std::to_string(port) + ": " + strerror(err));
  }
  socklen_t len = sizeof(sin);
  // Port 0 makes the kernel choose one, so the real port is read back.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0) port_ = ntohs(sin.sin_port);
  // Started last, since serve() uses the socket and the subnet fields at once.
  thread_ = base::startThread("sntp", base::QoS::utility, [this] { serve(); });
}

SNTPServer::~SNTPServer() { stop(); }

int SNTPServer::answered() {
  std::lock_guard guard(lock_);
  return answered_;
}

int SNTPServer::dropped() {
  std::lock_guard guard(lock_);
  return dropped_;
}

void SNTPServer::stop() {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
  }
  // The lock is released before joining because serve() takes it on every round. Closing only
  // after the join keeps the thread from using a closed or reused descriptor.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SNTPServer::serve() {
  uint8_t buf[512];
  while (true) {
    {
      std::lock_guard guard(lock_);
      if (stopped_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms limit bounds how long stop() waits for an idle thread to see the flag.
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    timespec rx{};
    // Taken right after the read, so that filtering does not delay the receive time.
    clock_gettime(CLOCK_REALTIME, &rx);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log_("sntp: recvfrom: errno " + std::to_string(errno));
      return;
    }
    uint32_t source = ntohl(from.sin_addr.s_addr);
    bool sent = false;
    // Subnet and port are tested before the limiter, so outside senders neither use tokens nor
    // occupy a bucket. Malformed packets from inside do cost a token, as they are parsed later.
    if ((source & allowMask_) == allowNet_ && from.sin_port != 0 &&
        limiter_->allow(source, static_cast<double>(base::hostTicks()) / 1e9)) {
      auto out = SNTP::reply(std::span<const uint8_t>(buf, static_cast<size_t>(n)), SNTP::timestamp(rx.tv_sec, rx.tv_nsec), 0);
      if (out) {
        uint64_t tx = SNTP::now();
        // Overwrites the zero transmit time passed to reply(), as late as possible before sending.
        for (int i = 7; i >= 0; --i, tx >>= 8) (*out)[40 + i] = static_cast<uint8_t>(tx);
        ssize_t w = ::sendto(fd_, out->data(), out->size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromLen);
        sent = w == static_cast<ssize_t>(out->size());
      }
    }
    std::lock_guard guard(lock_);
    if (sent) ++answered_;
    else ++dropped_;
  }
}

SNTPService::SNTPService(Log log, Factory factory) : factory_(std::move(factory)), log_(std::move(log)) {
  if (!factory_) {
    Log serverLog = log_;
    factory_ = [serverLog](const std::string& gateway, const std::string& mask) {
      auto limiter = std::make_shared<SNTPRateLimiter>(16, 2, 256, 128, 1024);
      // The gateway is both the address to bind and, with the mask, the subnet that is served.
      return std::make_shared<SNTPServer>(gateway, 123, gateway, mask, limiter, serverLog);
    };
  }
}

// Tries at least once, then every 100 ms until the deadline: with retryFor 0.25 and quick
// failures, at about 0, 100, 200 and 300 ms. The lookup is repeated each round because another
// caller may have started the server during the sleep. For a running server the mask is not
// compared.
std::optional<std::string> SNTPService::acquire(const std::string& gateway, const std::string& mask, double retryFor) {
  if (!SNTPServer::ipv4(gateway) || !SNTPServer::ipv4(mask)) return std::nullopt;
  uint64_t deadline = base::hostTicks() + static_cast<uint64_t>(std::max(0.0, retryFor) * 1e9);
  while (true) {
    std::string failure;
    {
      std::lock_guard guard(lock_);
      auto it = servers_.find(gateway);
      if (it != servers_.end()) {
        ++it->second.refs;
        return gateway;
      }
      // The gateway address appears only once the interface is up; until then bind fails.
      try {
        auto server = factory_(gateway, mask);
        servers_[gateway] = Entry{server, 1};
        log_("sntp: " + gateway + ":" + std::to_string(server->port()) + " dinleniyor (alt ağ maskesi " + mask + ")");
        return gateway;
      } catch (const std::exception& e) {
        const auto* sntpError = dynamic_cast<const SNTPError*>(&e);
        failure = sntpError ? sntpError->description() : e.what();
      }
    }
    if (base::hostTicks() >= deadline) {
      log_("sntp: " + gateway + " için başlatılamadı: " + failure);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void SNTPService::release(const std::string& gateway) {
  std::shared_ptr<SNTPServer> toStop;
  {
    std::lock_guard guard(lock_);
    auto it = servers_.find(gateway);
    if (it == servers_.end()) return;
    if (it->second.refs >= 2) {
      --it->second.refs;
      return;
    }
    toStop = it->second.server;
    servers_.erase(it);
  }
  // Stopped outside the service lock, as the join can take a while. The thread has ended by the
  // time the counters are logged, so they are final.
  toStop->stop();
  log_("sntp: " + gateway + " kapatıldı (yanıt " + std::to_string(toStop->answered()) + ", düşen " +
       std::to_string(toStop->dropped()) + ")");
}

std::vector<std::string> SNTPService::activeGateways() {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& kv : servers_) out.push_back(kv.first);
  return out;
}

}  // namespace vmnetd
