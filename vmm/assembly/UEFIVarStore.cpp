/*
 * Finds and replaces one variable in a firmware variable store held as bytes. locate checks the
 * volume and store headers and gives the range of the records, and walk steps through that range
 * and reports each record with its position. Both public functions build on these two; the setter
 * works on a copy, marks old records deleted and writes the new one at the position where walk
 * stopped.
 */
#include "vmm/assembly/UEFIVarStore.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>

namespace davoz::UEFIVarStore {

namespace {

// EDK2 gEfiAuthenticatedVariableGuid and the platform-config vendor, in stored byte order.
constexpr std::array<uint8_t, 16> kAuthStoreGUID = {0x78, 0x2c, 0xf3, 0xaa, 0x7b, 0x94, 0x9a, 0x43,
                                                    0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92};
constexpr std::array<uint8_t, 16> kPlatformConfigGUID = {0x1c, 0xc5, 0x35, 0x72, 0x80, 0x0c, 0xab, 0x4c,
                                                         0x87, 0xac, 0x3b, 0x08, 0x4a, 0x63, 0x04, 0xb1};
constexpr const char16_t* kName = u"PlatformConfig";
constexpr uint64_t kHeader = 60;
constexpr uint64_t kStoreHeader = 28;
// The deleted state is the added state with one bit cleared (0x3F to 0x3D), the way flash memory
// can change a byte without an erase.
constexpr uint8_t kAdded = 0x3F, kDeleted = 0x3D;
// 60 header bytes, 30 for the 14 letters and their terminator at two bytes each, and 8 for width
// and height: 98.
constexpr uint64_t kNewVariable = kHeader + 30 + 8;

// Does no bounds check; callers make sure that four bytes exist at `at`.
uint32_t u32(std::span<const uint8_t> b, uint64_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
void put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

struct Area {
  uint64_t start = 0;
  uint64_t end = 0;
};

Area locate(std::span<const uint8_t> image) {
  const Error bad{Failure::notAVarStore};
  if (image.size() < 257 || std::memcmp(image.data() + 40, "_FVH", 4) != 0) throw bad;
  const uint64_t h = uint64_t{image[48]} | uint64_t{image[49]} << 8;
  // Must precede the GUID comparison and the size read, as it keeps both inside the image.
  if (h + kStoreHeader >= image.size()) throw bad;
  if (!std::equal(kAuthStoreGUID.begin(), kAuthStoreGUID.end(), image.begin() + static_cast<ptrdiff_t>(h))) throw bad;
  const uint64_t s = u32(image, h + 16);
  if (s <= kStoreHeader || h + s > image.size()) throw bad;
  return {h + kStoreHeader, h + s};
}

struct Variable {
  uint64_t position = 0;
  uint8_t state = 0;
  std::u16string name;
  bool platformVendor = false;
  std::span<const uint8_t> data;
};

// Visits every well-formed variable; returns the first free position.
uint64_t walk(std::span<const uint8_t> image, Area area, const std::function<void(const Variable&)>& visit) {
  uint64_t p = area.start;
  // Records are 4-byte aligned, so the step past the last one may land beyond an unaligned end.
  while (p < area.end && area.end - p >= kHeader && image[p] == 0xAA && image[p + 1] == 0x55) {
    const uint64_t n = u32(image, p + 36), d = u32(image, p + 40);
    // Checked before the name and data are read, so neither reaches past the area.
    if (n >= 65536 || d >= 0x100000 || p + kHeader + n + d > area.end) break;
    Variable v;
    v.position = p;
    v.state = image[p + 2];
    for (uint64_t k = 0; k + 2 <= n; k += 2) {
      char16_t unit = static_cast<char16_t>(image[p + kHeader + k] | image[p + kHeader + k + 1] << 8);
      if (unit == 0) break;
      v.name.push_back(unit);
    }
    v.platformVendor = std::equal(kPlatformConfigGUID.begin(), kPlatformConfigGUID.end(),
                                  image.begin() + static_cast<ptrdiff_t>(p + 44));
    // A view into the image, not a copy: it is valid while the image's bytes are.
    v.data = image.subspan(p + kHeader + n, d);
    visit(v);
    // Rounds up to a multiple of four: a record at 100 with n = 30 and d = 8 ends at 198, so the
    // next starts at 200.
    p = (p + kHeader + n + d + 3) & ~uint64_t{3};
  }
  return p;
}

bool isCurrent(const Variable& v) { return v.state == kAdded && v.name == kName && v.platformVendor; }

}  // namespace

const char* toString(Failure failure) { return failure == Failure::full ? "full" : "notAVarStore"; }

std::optional<Resolution> platformConfig(std::span<const uint8_t> image) {
  const Area area = locate(image);
  std::optional<Resolution> found;
  walk(image, area, [&](const Variable& v) {
    // Later matches overwrite earlier ones, so the last one wins.
    if (isCurrent(v) && v.data.size() >= 8) found = Resolution{u32(v.data, 0), u32(v.data, 4)};
  });
  return found;
}

std::vector<uint8_t> settingPlatformConfig(std::span<const uint8_t> image, uint32_t width, uint32_t height) {
  const Area area = locate(image);
  if (platformConfig(image) == Resolution{width, height}) return {image.begin(), image.end()};
  std::vector<uint8_t> copy(image.begin(), image.end());
  std::vector<uint64_t> superseded;
  const uint64_t free = walk(image, area, [&](const Variable& v) {
    // No size test here, so a current record too short for platformConfig is replaced as well.
    if (isCurrent(v)) superseded.push_back(v.position);
  });
  // Needs 98 + 4 free bytes: exactly 102 left is enough, 101 throws.
  if (area.end < free + kNewVariable + 4) throw Error{Failure::full};
  for (uint64_t p : superseded) copy[p + 2] = kDeleted;
  // Zero filling supplies the header fields not set below and the name's terminator, which the
  // loop does not write.
  std::vector<uint8_t> var(kNewVariable, 0);
  var[0] = 0xAA;
  var[1] = 0x55;
  var[2] = kAdded;
  put32(var, 4, 3);  // non-volatile, boot-service access
  put32(var, 36, 30);
  put32(var, 40, 8);
  std::copy(kPlatformConfigGUID.begin(), kPlatformConfigGUID.end(), var.begin() + 44);
  for (size_t i = 0; kName[i] != 0; ++i) {
    var[kHeader + 2 * i] = static_cast<uint8_t>(kName[i]);
    var[kHeader + 2 * i + 1] = static_cast<uint8_t>(kName[i] >> 8);
  }
  put32(var, kHeader + 30, width);
  put32(var, kHeader + 34, height);
  std::copy(var.begin(), var.end(), copy.begin() + static_cast<ptrdiff_t>(free));
  return copy;
}

}  // namespace davoz::UEFIVarStore
