#include "core/creation/GUID.h"

namespace kelto::DiskImport {

namespace {

uint8_t nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

}  // namespace

GUIDBytes guidBytes(std::string_view text) {
  std::array<uint8_t, 16> inOrder{};
  size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    if (digits >= 32) break;
    size_t i = digits / 2;
    inOrder[i] = static_cast<uint8_t>(inOrder[i] << 4 | nibble(c));
    ++digits;
  }
  const auto& b = inOrder;
  return {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6],
          b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

}  // namespace kelto::DiskImport
