#pragma once
// Reassembles IPv4 datagrams that the guest sends in fragments. Hard limits keep a fragment
// flood from growing memory: 64 datagrams in progress, 128 fragments each, 2 seconds to
// complete, and overlapping fragments refused outright. Owned by the NAT thread; no lock.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "networking/UserNet.h"

namespace vmnetd {

class UserNetReassembler {
 public:
  static constexpr size_t maxEntries = 64;
  static constexpr size_t maxPieces = 128;
  static constexpr double lifetime = 2.0;
  static constexpr size_t maxEnd = 65515;  // 65535 minus a 20-byte header

  struct Key {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint8_t proto = 0;
    uint16_t id = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Piece {
    size_t off = 0;
    UserNet::Bytes data;
    bool operator==(const Piece&) const = default;
  };
  struct Entry {
    std::vector<Piece> pieces;
    std::optional<size_t> total;
    size_t received = 0;
    double started = 0;
    uint8_t ttl = 0;
    bool dead = false;
  };
  struct FragmentInfo {
    uint16_t id;
    size_t offset;
    bool more;
    bool operator==(const FragmentInfo&) const = default;
  };

  static std::optional<FragmentInfo> fragmentInfo(std::span<const uint8_t> frame);
  std::optional<UserNet::IPv4> accept(const UserNet::IPv4& fragment, uint16_t id, size_t offset, bool more, double now);
  void expire(double now);

  const std::map<Key, Entry>& entries() const { return entries_; }
  uint64_t completed = 0;
  uint64_t dropped = 0;
  uint64_t timedOut = 0;
  uint64_t evicted = 0;

 private:
  void giveUp(Entry& entry);
  std::map<Key, Entry> entries_;
};

}  // namespace vmnetd
