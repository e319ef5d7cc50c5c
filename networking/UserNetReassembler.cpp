#include "networking/UserNetReassembler.h"

#include <algorithm>

namespace vmnetd {

std::optional<UserNetReassembler::FragmentInfo> UserNetReassembler::fragmentInfo(std::span<const uint8_t> f) {
  if (f.size() < 34) return std::nullopt;
  bool more = (f[20] & 0x20) != 0;
  size_t offset = size_t(f[20] & 0x1F) * 2048 + size_t(f[21]) * 8;
  if (!more && offset == 0) return std::nullopt;
  return FragmentInfo{static_cast<uint16_t>(f[18] << 8 | f[19]), offset, more};
}

void UserNetReassembler::expire(double now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.started >= lifetime) {
      if (!it->second.dead) ++timedOut;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void UserNetReassembler::giveUp(Entry& e) {
  e.dead = true;
  e.pieces.clear();
  e.pieces.shrink_to_fit();
  e.received = 0;
  ++dropped;
}

std::optional<UserNet::IPv4> UserNetReassembler::accept(const UserNet::IPv4& frag, uint16_t id, size_t offset, bool more,
                                                        double now) {
  expire(now);
  Key key{frag.src, frag.dst, frag.proto, id};
  size_t size = frag.payload.size();
  size_t end = offset + size;
  bool wellFormed = size > 0 && end <= maxEnd && (!more || size % 8 == 0);

  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (!wellFormed) {
      ++dropped;
      return std::nullopt;
    }
    if (entries_.size() >= maxEntries) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
      entries_.erase(oldest);
      ++evicted;
    }
    Entry fresh;
    fresh.started = now;
    fresh.ttl = frag.ttl;
    it = entries_.emplace(key, std::move(fresh)).first;
  }
  Entry& e = it->second;
  if (e.dead) return std::nullopt;
  if (!wellFormed) {
    giveUp(e);
    return std::nullopt;
  }
  if (!more) {
    if (e.total) {
      if (*e.total != end) {
        giveUp(e);
        return std::nullopt;
      }
    } else {
      for (const auto& p : e.pieces) {
        if (p.off + p.data.size() > end) {
          giveUp(e);
          return std::nullopt;
        }
      }
      e.total = end;
    }
  } else if (e.total && end > *e.total) {
    giveUp(e);
    return std::nullopt;
  }
  for (const auto& p : e.pieces) {
    size_t pEnd = p.off + p.data.size();
    if (p.off < end && offset < pEnd) {
      if (p.off == offset && p.data == frag.payload) return std::nullopt;  // a duplicate
      giveUp(e);
      return std::nullopt;
    }
  }
  if (e.pieces.size() >= maxPieces) {
    giveUp(e);
    return std::nullopt;
  }
  e.pieces.push_back(Piece{offset, frag.payload});
  e.received += size;
  if (offset == 0) e.ttl = frag.ttl;
  if (e.total && e.received == *e.total) {
    std::sort(e.pieces.begin(), e.pieces.end(), [](const Piece& a, const Piece& b) { return a.off < b.off; });
    UserNet::IPv4 whole;
    whole.src = frag.src;
    whole.dst = frag.dst;
    whole.proto = frag.proto;
    whole.ttl = e.ttl;
    whole.payload.reserve(*e.total);
    for (const auto& p : e.pieces) whole.payload.insert(whole.payload.end(), p.data.begin(), p.data.end());
    whole.fragment = false;
    entries_.erase(it);
    ++completed;
    return whole;
  }
  return std::nullopt;
}

}  // namespace vmnetd
