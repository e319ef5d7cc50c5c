#pragma once
// A small SNTP responder for guest networks: the packet rules, a token-bucket rate limiter, a
// UDP responder with its own thread, and a registry sharing one responder per gateway.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vmnetd {

namespace SNTP {

inline constexpr uint64_t unixToNTP = 2208988800ULL;
inline constexpr int packetSize = 48;
inline constexpr uint8_t stratum = 3;
inline constexpr uint32_t rootDispersion = 655;
inline constexpr uint32_t refID = 0x4C4F434C;  // "LOCL"

struct Request {
  uint8_t version;
  int8_t poll;
  uint64_t transmit;
  bool operator==(const Request&) const = default;
};

struct Reject {
  enum class Kind { shortPacket, badVersion, notClient };
  Kind kind;
  int64_t value;  // the length, the version or the mode found
  bool operator==(const Reject&) const = default;
};

uint64_t timestamp(int64_t sec, int64_t nsec);
uint64_t now();
std::variant<Request, Reject> parseRequest(std::span<const uint8_t> packet);
std::optional<std::array<uint8_t, 48>> reply(std::span<const uint8_t> request, uint64_t receive, uint64_t transmit);

}  // namespace SNTP

// Token buckets per source address and one for all sources. Used by one thread; no lock.
class SNTPRateLimiter {
 public:
  SNTPRateLimiter(double perSourceBurst, double perSourceRate, double globalBurst, double globalRate, int maxSources);
  bool allow(uint32_t source, double now);
  // How many sources hold a bucket; the tests read it to see the table stay bounded.
  size_t trackedSources() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    double at;
  };
  double perSourceBurst_, perSourceRate_, globalBurst_, globalRate_;
  int maxSources_;
  std::unordered_map<uint32_t, Bucket> buckets_;
  Bucket global_;
};

// The errors of the responder: "geçersiz adres" (domain SNTP, code 22) or a system error.
class SNTPError : public std::runtime_error {
 public:
  SNTPError(std::string domain, int code, std::string text)
      : std::runtime_error(text), domain_(std::move(domain)), code_(code), description_(std::move(text)) {}
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  const std::string& description() const { return description_; }

 private:
  std::string domain_;
  int code_;
  std::string description_;
};

class SNTPServer {
 public:
  using Log = std::function<void(const std::string&)>;
  SNTPServer(const std::string& address, uint16_t port, const std::string& allowNet, const std::string& allowMask,
             std::shared_ptr<SNTPRateLimiter> limiter, Log log);
  ~SNTPServer();
  SNTPServer(const SNTPServer&) = delete;
  SNTPServer& operator=(const SNTPServer&) = delete;

  void stop();
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  int answered();
  int dropped();
  static std::optional<uint32_t> ipv4(const std::string& text);

 private:
  void serve();
  std::string address_;
  uint16_t port_;
  int fd_ = -1;
  uint32_t allowNet_;
  uint32_t allowMask_;
  std::shared_ptr<SNTPRateLimiter> limiter_;
  Log log_;
  std::mutex lock_;
  bool stopped_ = false;
  int answered_ = 0;
  int dropped_ = 0;
  std::thread thread_;  // joined by stop(): the thread ends within one poll period
};

class SNTPService {
 public:
  using Log = std::function<void(const std::string&)>;
  using Factory = std::function<std::shared_ptr<SNTPServer>(const std::string& gateway, const std::string& mask)>;
  explicit SNTPService(Log log, Factory factory = nullptr);

  std::optional<std::string> acquire(const std::string& gateway, const std::string& mask, double retryFor);
  void release(const std::string& gateway);
  std::vector<std::string> activeGateways();

 private:
  struct Entry {
    std::shared_ptr<SNTPServer> server;
    int refs;
  };
  Factory factory_;
  Log log_;
  std::mutex lock_;
  std::map<std::string, Entry> servers_;
};

}  // namespace vmnetd
