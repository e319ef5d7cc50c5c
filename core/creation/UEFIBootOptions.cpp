#include "core/creation/UEFIBootOptions.h"

#include <algorithm>

#include "core/creation/UEFIVariableStore.h"

namespace kelto {
namespace {

uint16_t bootLE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

bool vendorIs(const EFIVariable& v, const EFIVarGUID::Bytes& guid) {
  return v.vendor.size() == guid.size() && std::equal(guid.begin(), guid.end(), v.vendor.begin());
}

std::optional<uint16_t> hex16(std::string_view s) {
  if (s.size() != 4) return std::nullopt;
  uint16_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    n = static_cast<uint16_t>(n * 16 + d);
  }
  return n;
}

// Device path node types (UEFI 2.10, 10.3).
constexpr uint8_t kMediaType = 4;
constexpr uint8_t kHardDriveSubType = 1;
constexpr uint8_t kFilePathSubType = 4;
constexpr uint8_t kEndType = 0x7F;

}  // namespace

std::optional<EFIBootEntry> EFIBootEntry::decode(uint16_t number, std::span<const uint8_t> d) {
  if (d.size() < 8) return std::nullopt;
  EFIBootEntry e;
  e.number = number;
  const uint32_t attributes = static_cast<uint32_t>(bootLE16(d, 0)) | (uint32_t{bootLE16(d, 2)} << 16);
  const size_t pathListLength = bootLE16(d, 4);

  size_t at = 6;
  size_t descEnd = 6;
  for (;;) {
    if (d.size() - at < 2) {
      descEnd = at;
      break;
    }
    if (bootLE16(d, at) == 0) {
      descEnd = at;
      at += 2;
      break;
    }
    at += 2;
  }
  e.description = EFIVarStore::utf16LEText(d.subspan(6, descEnd - 6));

  const size_t listEnd = std::min(d.size(), at + pathListLength);
  bool first = true;
  while (at < listEnd && listEnd - at >= 4) {
    const uint8_t type = d[at], subType = d[at + 1];
    const size_t length = bootLE16(d, at + 2);
    if (length < 4 || length > listEnd - at) break;
    if (first) {
      e.shortForm = type == kMediaType && subType == kHardDriveSubType;
      first = false;
    }
    if (type == kMediaType && subType == kFilePathSubType) {
      auto path = d.subspan(at + 4, length - 4);
      size_t units = 0;
      while (units < path.size() / 2 && bootLE16(path, units * 2) != 0) ++units;
      if (!e.filePath) e.filePath = std::string();
      *e.filePath += EFIVarStore::utf16LEText(path.first(units * 2));
    }
    if (type == kEndType) break;
    at += length;
  }
  e.active = (attributes & 1) != 0;
  return e;
}

std::vector<EFIBootEntry> EFIVarStoreInfo::bootEntries() const {
  std::vector<EFIBootEntry> out;
  for (const auto& v : live()) {
    if (!vendorIs(v, EFIVarGUID::globalVariable())) continue;
    if (v.name.size() != 8 || v.name.compare(0, 4, "Boot") != 0) continue;
    auto number = hex16(std::string_view(v.name).substr(4));
    if (!number) continue;
    if (auto entry = EFIBootEntry::decode(*number, v.data)) out.push_back(std::move(*entry));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const EFIBootEntry& a, const EFIBootEntry& b) { return a.number < b.number; });
  return out;
}

std::vector<uint16_t> EFIVarStoreInfo::bootOrder() const {
  std::vector<uint16_t> out;
  for (const auto& v : live()) {
    if (!vendorIs(v, EFIVarGUID::globalVariable()) || v.name != "BootOrder") continue;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) out.push_back(bootLE16(v.data, i));
    break;
  }
  return out;
}

std::vector<std::string> EFIVarStoreInfo::secureBootKeys() const {
  static const char* const kOrder[] = {"PK", "KEK", "db", "dbx", "dbt"};
  bool found[5] = {};
  for (const auto& v : live()) {
    for (int i = 0; i < 5; ++i) {
      if (v.name != kOrder[i]) continue;
      const auto& guid = i < 2 ? EFIVarGUID::globalVariable() : EFIVarGUID::imageSecurityDatabase();
      if (vendorIs(v, guid)) found[i] = true;
    }
  }
  std::vector<std::string> out;
  for (int i = 0; i < 5; ++i)
    if (found[i]) out.push_back(kOrder[i]);
  return out;
}

}  // namespace kelto
