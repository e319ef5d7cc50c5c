/*
 * Rewrites a DHCP offer or acknowledgment so that it carries option 42 with the given address.
 * inject checks the frame layer by layer and returns nothing at the first mismatch, then walks the
 * options, copies the datagram with the new option before the end mark, and repairs the lengths
 * and both checksums. The lengths must be written before the sums that cover them.
 */
#include "networking/DHCPNTPOption.h"

#include <charconv>

namespace vmnetd::DHCPNTPOption {

namespace {

constexpr size_t E = 14;          // start of the IPv4 header
constexpr size_t kMaxFrame = 1514;

uint16_t be16(std::span<const uint8_t> f, size_t at) { return static_cast<uint16_t>((f[at] << 8) | f[at + 1]); }

void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}

// An odd last byte counts as the high half of a word padded with zero. The starting sum lets
// inject chain the pseudo header and the datagram, which works because the pseudo header has an
// even length.
uint32_t sum16(std::span<const uint8_t> bytes, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i] << 8);
  return sum;
}

// Adds the carries back until 16 bits are left, then inverts: 0x1FFFF becomes 0x10000, then 1, and
// the result is 0xFFFE.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

uint16_t checksum(std::span<const uint8_t> bytes) { return fold(sum16(bytes)); }

// Accepts exactly four decimal parts of 0 to 255; an empty part, a sign or trailing text gives
// nothing.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t piece = 0, start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece >= 4 || part.empty()) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size() || value > 255) return std::nullopt;
    out[piece++] = static_cast<uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (piece != 4) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> inject(std::span<const uint8_t> f, std::span<const uint8_t> ntp) {
  if (ntp.size() != 4) return std::nullopt;
  if (f.size() < 282 || be16(f, 12) != 0x0800) return std::nullopt;
  uint8_t vihl = f[E];
  size_t H = size_t(vihl & 0x0F) * 4;
  if ((vihl >> 4) != 4 || H < 20 || f[E + 9] != 17) return std::nullopt;
  size_t T = be16(f, E + 2);
  // 248 is the 8-byte UDP header plus the 240 bytes before the options. The IP length, not the
  // frame size, bounds the walk, so Ethernet padding is ignored.
  if (T < H + 248 || f.size() < E + T) return std::nullopt;
  if ((be16(f, E + 6) & 0x3FFF) != 0) return std::nullopt;  // a fragment
  size_t U = E + H, D = U + 8, end = E + T;
  if (be16(f, U) != 67 || be16(f, U + 2) != 68) return std::nullopt;
  if (f[D] != 2) return std::nullopt;
  if (f[D + 236] != 99 || f[D + 237] != 130 || f[D + 238] != 83 || f[D + 239] != 99) return std::nullopt;

  // Walk the options; every length is checked against the end of the datagram.
  size_t at = D + 240;
  std::optional<size_t> endOption;
  int messageType = -1;
  while (at < end) {
    uint8_t code = f[at];
    if (code == 0) {
      ++at;
      continue;
    }
    if (code == 255) {
      endOption = at;
      break;
    }
    if (at + 1 >= end) return std::nullopt;
    size_t len = f[at + 1];
    if (at + 2 + len > end) return std::nullopt;
    // Option 42 means time servers are already named; 52 means options continue in other header
    // fields, which this walk does not read.
    if (code == 42 || code == 52) return std::nullopt;
    if (code == 53 && len > 0) messageType = f[at + 2];
    at += 2 + len;
  }
  if (!endOption || (messageType != 2 && messageType != 5)) return std::nullopt;

  size_t zerosFrom = *endOption + 1, z = 0;
  while (zerosFrom + z < end && f[zerosFrom + z] == 0) ++z;
  // The new option's 6 bytes come out of the zero padding where possible: with 10 zeros 4 are kept
  // and the size is unchanged, with 2 zeros none are kept and the frame grows by 4.
  size_t kept = z > 6 ? z - 6 : 0;
  size_t tail = end - (zerosFrom + z);
  size_t newSize = *endOption + 6 + 1 + kept + tail;
  if (newSize > kMaxFrame) return std::nullopt;

  std::vector<uint8_t> out;
  out.reserve(newSize);
  out.insert(out.end(), f.begin(), f.begin() + static_cast<ptrdiff_t>(*endOption));
  out.push_back(42);
  out.push_back(4);
  out.insert(out.end(), ntp.begin(), ntp.end());
  out.push_back(255);
  out.insert(out.end(), kept, 0);
  out.insert(out.end(), f.begin() + static_cast<ptrdiff_t>(zerosFrom + z), f.begin() + static_cast<ptrdiff_t>(end));

  put16(out, E + 2, static_cast<uint16_t>(out.size() - E));
  put16(out, E + 10, 0);
  put16(out, E + 10, checksum(std::span<const uint8_t>(out).subspan(E, H)));
  uint16_t udpLen = static_cast<uint16_t>(out.size() - E - H);
  put16(out, U + 4, udpLen);
  put16(out, U + 6, 0);
  uint8_t pseudo[12] = {out[E + 12], out[E + 13], out[E + 14], out[E + 15], out[E + 16], out[E + 17],
                        out[E + 18], out[E + 19], 0, 17, static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen)};
  uint16_t udpSum = fold(sum16(std::span<const uint8_t>(out).subspan(U), sum16(pseudo)));
  // In UDP over IPv4 a zero field means no checksum, so a computed zero is sent as 0xFFFF.
  put16(out, U + 6, udpSum == 0 ? 0xFFFF : udpSum);
  return out;
}

}  // namespace vmnetd::DHCPNTPOption
