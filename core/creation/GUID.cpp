/*
 * Converts GUIDs between text and stored bytes; both directions go through the same reordering
 * table, which is its own inverse.
 */
#include "core/creation/GUID.h"

namespace kelto {

namespace GUID {

std::optional<GUIDBytes> fromText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  uint8_t raw[16];
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    char c = text[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    // Two hex digits make a byte, high half first. The 36 characters less four dashes leave 32
    // digits, so raw is completely filled.
    if (n % 2 == 0) raw[n / 2] = static_cast<uint8_t>(v << 4);
    else raw[n / 2] |= static_cast<uint8_t>(v);
    ++n;
  }
  // EFI_GUID order: the first three groups are little-endian integers.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  GUIDBytes out{};
  // "00112233-4455-6677-…" is thus stored as 33 22 11 00 55 44 77 66, with the last eight bytes
  // unchanged.
  for (int i = 0; i < 16; ++i) out[i] = raw[kOrder[i]];
  return out;
}

std::string toText(std::span<const uint8_t> bytes) {
  if (bytes.size() != 16) return "";
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    uint8_t b = bytes[kOrder[i]];
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace GUID

// Malformed text makes value() throw std::bad_optional_access.
GUIDBytes DiskImport::guidBytes(std::string_view text) { return GUID::fromText(text).value(); }

}  // namespace kelto
