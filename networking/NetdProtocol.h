#pragma once
// The conversation between the runner and the privileged network helper daemon: one request
// line from the runner, one reply line (with the frame descriptor on success) from the daemon,
// then an acknowledgment byte. The records here are plain values; the sockets are UnixSocket.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vmnetd {

namespace NetdProtocol {
inline constexpr const char* socketPath = "/var/run/kelto-netd.sock";
inline constexpr int version = 1;
inline constexpr int maxRequestBytes = 4096;
inline constexpr int maxReplyBytes = 8192;
inline constexpr const char* installHint = "sudo tools/netd/install-netd.sh";
inline constexpr uint8_t ack = 6;
}  // namespace NetdProtocol

// The error of the whole helper stack: one Turkish text, compared by text.
class NetdError : public std::runtime_error {
 public:
  explicit NetdError(std::string text) : std::runtime_error(text), description_(std::move(text)) {}
  const std::string& description() const { return description_; }
  bool operator==(const NetdError& other) const { return description_ == other.description_; }

 private:
  std::string description_;
};

enum class NetdMode { shared, host };
std::string toString(NetdMode mode);
std::optional<NetdMode> parseNetdMode(std::string_view text);

struct NetdRequest {
  NetdMode mode = NetdMode::shared;
  std::optional<std::string> mac;
  std::optional<int64_t> v;

  NetdRequest() = default;
  // Every request this system sends carries the current protocol version.
  NetdRequest(NetdMode mode, std::optional<std::string> mac)
      : mode(mode), mac(std::move(mac)), v(NetdProtocol::version) {}

  std::vector<uint8_t> encodedLine() const;
  static NetdRequest parse(std::span<const uint8_t> data);
  static bool isValidMAC(std::string_view text);
  bool operator==(const NetdRequest&) const = default;
};

struct NetdReply {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<NetdMode> mode;
  std::optional<std::string> start;
  std::optional<std::string> subnet;
  std::optional<int64_t> mtu;
  std::optional<std::string> mac;
  std::optional<std::string> ntp;

  std::vector<uint8_t> encodedLine() const;
  static NetdReply parse(std::span<const uint8_t> data);
  static NetdReply failure(std::string text);
  std::string summary() const;
  bool operator==(const NetdReply&) const = default;
};

// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8Lossy(std::span<const uint8_t> bytes);

}  // namespace vmnetd
