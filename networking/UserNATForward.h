#pragma once
// Port-forward rules (Mac port to guest port) and the policy for guest access to the Mac's
// loopback services. Pure parsing and texts; the engine applies them.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "networking/NetdProtocol.h"

namespace vmnetd {

struct UserNATForward {
  enum class Proto { tcp, udp };
  static std::string toString(Proto p) { return p == Proto::tcp ? "tcp" : "udp"; }
  static constexpr uint32_t loopback = 0x7F000001;  // 127.0.0.1

  Proto proto = Proto::tcp;
  uint32_t hostIP = loopback;
  uint16_t hostPort = 0;
  uint16_t guestPort = 0;

  UserNATForward() = default;
  UserNATForward(Proto proto, uint32_t hostIP, uint16_t hostPort, uint16_t guestPort)
      : proto(proto), hostIP(hostIP), hostPort(hostPort), guestPort(guestPort) {}

  struct ParseResult {
    std::vector<UserNATForward> rules;
    std::vector<std::string> errors;
  };

  std::string description() const;
  // Throws NetdError with the rule format's text.
  static UserNATForward parseRule(std::string_view text);
  static ParseResult parse(std::string_view text);
  static std::optional<std::string> validationError(std::string_view text);
  bool operator==(const UserNATForward&) const = default;
};

struct UserNATLoopback {
  enum class Kind { off, all, ports };
  Kind kind = Kind::off;
  std::set<uint16_t> ports;  // only for `ports`: never empty, never 0

  static UserNATLoopback off() { return {}; }
  static UserNATLoopback all() { return {Kind::all, {}}; }
  static UserNATLoopback only(std::set<uint16_t> ports) { return {Kind::ports, std::move(ports)}; }

  // Throws NetdError naming the first piece that is not a port.
  static UserNATLoopback parse(std::string_view text);
  static std::optional<std::string> validationError(std::string_view text);
  bool allows(uint16_t port) const;
  std::string description() const;
  bool operator==(const UserNATLoopback&) const = default;
};

}  // namespace vmnetd
