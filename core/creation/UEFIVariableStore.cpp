#include "core/creation/UEFIVariableStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/UTF8.h"
#include "core/creation/GUID.h"

namespace kelto {
namespace {

// Little-endian readers; every caller has checked that the bytes lie inside the buffer.
uint16_t le16(std::span<const uint8_t> b, uint64_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t le32(std::span<const uint8_t> b, uint64_t at) {
  return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}
uint64_t le64(std::span<const uint8_t> b, uint64_t at) {
  return static_cast<uint64_t>(le32(b, at)) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}

void put16(std::vector<uint8_t>& b, uint64_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void put64(std::vector<uint8_t>& b, uint64_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
void putBytes(std::vector<uint8_t>& b, uint64_t at, std::span<const uint8_t> src) {
  std::copy(src.begin(), src.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

bool equalsAt(std::span<const uint8_t> b, uint64_t at, const EFIVarGUID::Bytes& guid) {
  return at <= b.size() && b.size() - at >= guid.size() &&
         std::equal(guid.begin(), guid.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

uint64_t roundUp4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// 16-bit wrap-around sum of the little-endian words of the first `length` bytes.
uint16_t headerSum(std::span<const uint8_t> b, uint64_t length) {
  uint16_t sum = 0;
  for (uint64_t i = 0; i + 1 < length; i += 2) sum = static_cast<uint16_t>(sum + le16(b, i));
  return sum;
}

// Only called with the well-formed literals below.
EFIVarGUID::Bytes guidConstant(const char* text) { return EFIVarGUID::fromText(text).value(); }

constexpr uint16_t kStartId = 0x55AA;
constexpr uint8_t kStateAdded = 0x3F;
constexpr uint8_t kStateInDeletion = 0x3E;
constexpr uint64_t kRecordHeaderSize = 60;
constexpr uint64_t kStoreHeaderSize = 28;
constexpr uint64_t kFTWHeaderSize = 32;
constexpr uint32_t kMaxDataSize = 0x100000;

const char* descriptionOf(EFIVarStoreError::Case c) {
  using C = EFIVarStoreError::Case;
  switch (c) {
    case C::corrupt: return "değişken kaydı bozuk (ofset 0x%llX)";
    case C::notFV: return "edk2 NVRAM değil (FV başlığı _FVH yok)";
    case C::wrongFileSystem: return "FV bir NVRAM bölümü değil (gEfiSystemNvDataFvGuid değil)";
    case C::badChecksum: return "FV başlık sağlaması tutmuyor";
    case C::badBlockMap: return "FV blok haritası geçersiz";
    case C::notAuthenticated:
      return "kimlik doğrulamasız (eski biçim) değişken deposu; bizim firmware kimlikli biçimi "
             "bekler";
    case C::unknownStore: return "değişken deposu başlığı tanınmıyor";
    case C::unhealthy: return "değişken deposu başlığı sağlam değil (Format/State)";
    case C::truncated: return "dosya FV/depo boyundan kısa";
  }
  return "";
}

}  // namespace

namespace EFIVarGUID {

std::optional<Bytes> fromText(std::string_view text) { return GUID::fromText(text); }

std::string toText(std::span<const uint8_t> bytes) { return GUID::toText(bytes); }

const Bytes& systemNvDataFv() {
  static const Bytes g = guidConstant("fff12b8d-7696-4c8b-a985-2747075b4f50");
  return g;
}
const Bytes& authenticatedVariable() {
  static const Bytes g = guidConstant("aaf32c78-947b-439a-a180-2e144ec37792");
  return g;
}
const Bytes& variable() {
  static const Bytes g = guidConstant("ddcf3616-3275-4164-98b6-fe85707ffe7d");
  return g;
}
const Bytes& workingBlockSignature() {
  static const Bytes g = guidConstant("9e58292b-7c68-497d-a0ce-6500fd9f1b95");
  return g;
}
const Bytes& globalVariable() {
  static const Bytes g = guidConstant("8be4df61-93ca-11d2-aa0d-00e098032b8c");
  return g;
}
const Bytes& imageSecurityDatabase() {
  static const Bytes g = guidConstant("d719b2cb-3d3a-4596-a3bc-dad00e67656f");
  return g;
}

}  // namespace EFIVarGUID

EFIVarStoreError::EFIVarStoreError(Case c, int64_t offset) : case_(c), offset_(offset) {
  if (c == Case::corrupt) {
    char buf[96];
    std::snprintf(buf, sizeof buf, descriptionOf(c), static_cast<unsigned long long>(offset));
    description_ = buf;
  } else {
    description_ = descriptionOf(c);
  }
}

std::vector<EFIVariable> EFIVarStoreInfo::live() const {
  std::vector<EFIVariable> out;
  for (const auto& v : variables) {
    if (v.state == kStateAdded) {
      out.push_back(v);
    } else if (v.state == kStateInDeletion) {
      // A variable being updated keeps its old copy in deletion until the new one is added.
      bool replaced = std::any_of(variables.begin(), variables.end(), [&](const EFIVariable& o) {
        return o.state == kStateAdded && o.name == v.name && o.vendor == v.vendor;
      });
      if (!replaced) out.push_back(v);
    }
  }
  return out;
}

int64_t EFIVarStoreInfo::liveBytes() const {
  int64_t total = 0;
  for (const auto& v : live()) total += static_cast<int64_t>(roundUp4(v.record.size()));
  return total;
}

namespace EFIVarStore {

uint32_t crc32(std::span<const uint8_t> bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string utf16LEText(std::span<const uint8_t> bytes) {
  std::string out;
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) { return static_cast<uint32_t>(le16(bytes, i * 2)); };
  auto append = [&](uint32_t cp) { base::appendUTF8(out, cp); };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      append(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append(0xFFFD);
    } else {
      append(u);
    }
  }
  return out;
}

EFIVarStoreInfo parse(std::span<const uint8_t> bytes) { return parse(bytes, kDefaultFTWOffset); }

EFIVarStoreInfo parse(std::span<const uint8_t> b, int64_t ftwAt) {
  using C = EFIVarStoreError::Case;
  const uint64_t fileSize = b.size();
  if (fileSize < 256) throw EFIVarStoreError(C::notFV);
  if (std::memcmp(b.data() + 40, "_FVH", 4) != 0) throw EFIVarStoreError(C::notFV);
  if (!equalsAt(b, 16, EFIVarGUID::systemNvDataFv())) throw EFIVarStoreError(C::wrongFileSystem);

  const uint64_t fvLength = le64(b, 32);
  const uint64_t headerLength = le16(b, 48);
  // Volumes of 2^63 bytes or more cannot be described by the signed lengths we report.
  if (headerLength % 8 != 0 || headerLength < 72 || headerLength >= fvLength ||
      fvLength > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      fileSize < headerLength + kStoreHeaderSize)
    throw EFIVarStoreError(C::badBlockMap);
  if (headerSum(b, headerLength) != 0) throw EFIVarStoreError(C::badChecksum);

  // Block map. EDK2's own virt firmware describes the whole 64 MiB flash in its single entry
  // while its volume covers only the first three blocks, so one entry covering at least the
  // volume is accepted; the map is reported as read.
  uint64_t entries = 0, mapBlocks = 0, mapLength = 0;
  for (uint64_t at = 56; at + 8 <= headerLength; at += 8) {
    uint32_t nb = le32(b, at), len = le32(b, at + 4);
    if (nb == 0 && len == 0) break;
    if (++entries == 1) {
      mapBlocks = nb;
      mapLength = len;
    }
  }
  if (entries != 1 || mapLength == 0 || mapBlocks * mapLength < fvLength)
    throw EFIVarStoreError(C::badBlockMap);

  if (fileSize < fvLength) throw EFIVarStoreError(C::truncated);
  if (equalsAt(b, headerLength, EFIVarGUID::variable())) throw EFIVarStoreError(C::notAuthenticated);
  if (!equalsAt(b, headerLength, EFIVarGUID::authenticatedVariable()))
    throw EFIVarStoreError(C::unknownStore);
  if (b[headerLength + 20] != 0x5A || b[headerLength + 21] != 0xFE)
    throw EFIVarStoreError(C::unhealthy);
  const uint64_t storeSize = le32(b, headerLength + 16);
  if (storeSize < kStoreHeaderSize + 1 || headerLength + storeSize > fvLength)
    throw EFIVarStoreError(C::truncated);
  const uint64_t storeEnd = headerLength + storeSize;

  EFIVarStoreInfo info;
  info.fvLength = static_cast<int64_t>(fvLength);
  info.headerLength = static_cast<int64_t>(headerLength);
  info.blockSize = static_cast<int64_t>(mapLength);
  info.numBlocks = static_cast<int64_t>(mapBlocks);
  info.storeSize = static_cast<int64_t>(storeSize);

  uint64_t at = headerLength + kStoreHeaderSize;
  while (at <= storeEnd && storeEnd - at >= kRecordHeaderSize) {
    uint16_t startId = le16(b, at);
    if (startId == 0xFFFF) break;
    if (startId != kStartId) throw EFIVarStoreError::corrupt(static_cast<int64_t>(at));
    uint32_t nameSize = le32(b, at + 36), dataSize = le32(b, at + 40);
    if (nameSize < 2 || nameSize > 65535 || nameSize % 2 != 0 || dataSize >= kMaxDataSize)
      throw EFIVarStoreError::corrupt(static_cast<int64_t>(at));
    const uint64_t nameAt = at + kRecordHeaderSize;
    const uint64_t dataAt = nameAt + nameSize;
    const uint64_t dataEnd = dataAt + dataSize;  // below 2^32 + storeEnd: no overflow
    if (dataEnd > storeEnd) throw EFIVarStoreError::corrupt(static_cast<int64_t>(at));

    EFIVariable v;
    auto nameBytes = b.subspan(nameAt, nameSize);
    size_t units = 0;
    while (units < nameSize / 2 && le16(nameBytes, units * 2) != 0) ++units;
    v.name = utf16LEText(nameBytes.first(units * 2));
    v.vendor.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 44),
                    b.begin() + static_cast<std::ptrdiff_t>(at + 60));
    v.attributes = le32(b, at + 4);
    v.state = b[at + 2];
    v.data.assign(b.begin() + static_cast<std::ptrdiff_t>(dataAt),
                  b.begin() + static_cast<std::ptrdiff_t>(dataEnd));
    v.record.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                    b.begin() + static_cast<std::ptrdiff_t>(dataEnd));
    info.variables.push_back(std::move(v));
    at = roundUp4(dataEnd);
  }
  const uint64_t usedEnd = std::min(at, storeEnd);
  info.usedEnd = static_cast<int64_t>(usedEnd);
  info.tailClean = std::all_of(b.begin() + static_cast<std::ptrdiff_t>(usedEnd),
                               b.begin() + static_cast<std::ptrdiff_t>(storeEnd),
                               [](uint8_t x) { return x == 0xFF; });
  info.hasFTWHeader = ftwAt >= 0 && static_cast<uint64_t>(ftwAt) <= fvLength &&
                      fvLength - static_cast<uint64_t>(ftwAt) >= 16 &&
                      equalsAt(b, static_cast<uint64_t>(ftwAt), EFIVarGUID::workingBlockSignature());
  return info;
}

std::vector<uint8_t> blank(const EFIVarsLayout& layout) {
  const uint64_t fvLength = static_cast<uint64_t>(layout.fvLength());
  const uint64_t headerLength = static_cast<uint64_t>(layout.headerLength);
  // Zero bytes up to fileSize, erased flash (0xFF) inside the volume after its header.
  std::vector<uint8_t> b(std::max(fvLength, static_cast<uint64_t>(std::max<int64_t>(layout.fileSize, 0))), 0);
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(headerLength),
            b.begin() + static_cast<std::ptrdiff_t>(fvLength), 0xFF);

  putBytes(b, 16, EFIVarGUID::systemNvDataFv());
  put64(b, 32, fvLength);
  std::memcpy(b.data() + 40, "_FVH", 4);
  put32(b, 44, 0x0004FEFF);
  put16(b, 48, static_cast<uint16_t>(headerLength));
  b[55] = 2;  // Revision
  put32(b, 56, static_cast<uint32_t>(layout.numBlocks));
  put32(b, 60, static_cast<uint32_t>(layout.blockSize));
  put16(b, 50, static_cast<uint16_t>(0 - headerSum(b, headerLength)));

  putBytes(b, headerLength, EFIVarGUID::authenticatedVariable());
  put32(b, headerLength + 16, static_cast<uint32_t>(layout.storeSize()));
  b[headerLength + 20] = 0x5A;  // formatted
  b[headerLength + 21] = 0xFE;  // healthy
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(headerLength + 22),
            b.begin() + static_cast<std::ptrdiff_t>(headerLength + kStoreHeaderSize), 0);

  const uint64_t ftw = static_cast<uint64_t>(layout.storeRegion);
  if (layout.ftwWorkingSize >= static_cast<int64_t>(kFTWHeaderSize) &&
      fvLength >= ftw + kFTWHeaderSize) {
    putBytes(b, ftw, EFIVarGUID::workingBlockSignature());
    put64(b, ftw + 24, static_cast<uint64_t>(layout.ftwWorkingSize) - kFTWHeaderSize);
    // The CRC covers the header while its Crc field and state byte are still erased.
    put32(b, ftw + 16, crc32(std::span<const uint8_t>(b).subspan(ftw, kFTWHeaderSize)));
    b[ftw + 20] = 0xFE;  // WorkingBlockValid set (active low), invalid clear
  }
  return b;
}

std::optional<std::vector<uint8_t>> rebuild(const EFIVarStoreInfo& info,
                                            const EFIVarsLayout& layout) {
  std::vector<uint8_t> b = blank(layout);
  const uint64_t limit = static_cast<uint64_t>(layout.storeRegion);
  uint64_t at = static_cast<uint64_t>(layout.headerLength) + kStoreHeaderSize;
  for (const auto& v : info.live()) {
    if (v.record.size() > limit || at > limit - v.record.size()) return std::nullopt;
    putBytes(b, at, v.record);
    if (v.record.size() > 2) b[at + 2] = kStateAdded;
    at = roundUp4(at + v.record.size());
  }
  return b;
}

}  // namespace EFIVarStore
}  // namespace kelto
