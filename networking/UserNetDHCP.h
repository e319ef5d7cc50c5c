#pragma once
// The user-mode NAT's DHCP server core: one guest address, no lease table. It parses a client
// message and builds the reply for it; nothing is remembered between messages.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vmnetd {

namespace UserNetDHCP {

enum class MessageType : uint8_t { discover = 1, offer, request, decline, ack, nak, release, inform };
std::optional<MessageType> messageType(uint8_t raw);

struct Config {
  uint32_t serverIP = 0;
  uint32_t guestIP = 0;
  uint32_t mask = 0;
  uint32_t router = 0;
  std::vector<uint32_t> dns;
  uint32_t leaseSeconds = 0;
  bool operator==(const Config&) const = default;
};

struct Request {
  MessageType type = MessageType::discover;
  uint32_t xid = 0;
  uint16_t flags = 0;
  uint32_t ciaddr = 0;
  std::array<uint8_t, 6> chaddr{};
  std::optional<uint32_t> requestedIP;
  std::optional<uint32_t> serverID;
  bool operator==(const Request&) const = default;
};

std::optional<Request> parse(std::span<const uint8_t> message);
// The whole reply message (at least 300 bytes), or nothing when the request gets no answer.
std::optional<std::vector<uint8_t>> reply(const Request& request, const Config& config);

}  // namespace UserNetDHCP

}  // namespace vmnetd
