/*
 * Serializes a device tree into one contiguous blob. Node and property calls append big-endian
 * tokens to a structure buffer, while property names go through stringOffset into a separate
 * strings buffer and are referred to by offset. The typed property methods turn their values into
 * bytes and end up in property(). The caller opens and closes nodes in balance and writes a node's
 * properties before its children, because the buffers only grow. finish() then joins both behind a
 * header.
 */
#include "vmm/machine/FDTBuilder.h"

namespace davoz {

namespace {

// Overwrites four bytes that must already exist, unlike putU32, which appends.
void storeBE(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

void FDTBuilder::putU32(uint32_t value) {
  for (int i = 0; i < 4; ++i) structure_.push_back(static_cast<uint8_t>(value >> (24 - 8 * i)));
}

// Tokens must start on a four-byte boundary, so names and values are filled up with zeros; an
// aligned buffer stays as it is.
void FDTBuilder::pad() {
  while (structure_.size() % 4 != 0) structure_.push_back(0);
}

void FDTBuilder::beginNode(std::string_view name) {
  putU32(beginNodeToken);
  structure_.insert(structure_.end(), name.begin(), name.end());
  structure_.push_back(0);
  pad();
}

void FDTBuilder::endNode() { putU32(endNodeToken); }

void FDTBuilder::property(std::string_view name, std::span<const uint8_t> bytes) {
  putU32(propToken);
  // The length excludes padding: a 5-byte value records 5 but occupies 8 bytes, and a reader skips
  // the rest by rounding up.
  putU32(static_cast<uint32_t>(bytes.size()));
  putU32(stringOffset(name));
  structure_.insert(structure_.end(), bytes.begin(), bytes.end());
  pad();
}

void FDTBuilder::propertyString(std::string_view name, std::string_view string) {
  std::vector<uint8_t> value(string.begin(), string.end());
  value.push_back(0);
  property(name, std::span<const uint8_t>(value));
}

void FDTBuilder::propertyStrings(std::string_view name, const std::vector<std::string>& strings) {
  std::vector<uint8_t> value;
  for (const auto& s : strings) {
    value.insert(value.end(), s.begin(), s.end());
    value.push_back(0);
  }
  property(name, std::span<const uint8_t>(value));
}

void FDTBuilder::propertyCells(std::string_view name, std::initializer_list<uint32_t> cells) {
  propertyCells(name, std::span<const uint32_t>(cells.begin(), cells.size()));
}

void FDTBuilder::propertyCells(std::string_view name, std::span<const uint32_t> cells) {
  std::vector<uint8_t> value(cells.size() * 4);
  for (size_t i = 0; i < cells.size(); ++i) storeBE(value, 4 * i, cells[i]);
  property(name, std::span<const uint8_t>(value));
}

void FDTBuilder::propertyU64(std::string_view name, std::span<const uint64_t> values) {
  std::vector<uint32_t> cells;
  cells.reserve(values.size() * 2);
  for (uint64_t v : values) {
    // 0x140000000 becomes the cells 0x1 and 0x40000000.
    cells.push_back(static_cast<uint32_t>(v >> 32));
    cells.push_back(static_cast<uint32_t>(v));
  }
  propertyCells(name, cells);
}

void FDTBuilder::propertyU64(std::string_view name, std::initializer_list<uint64_t> values) {
  propertyU64(name, std::span<const uint64_t>(values.begin(), values.size()));
}

void FDTBuilder::emptyProperty(std::string_view name) { property(name, std::span<const uint8_t>()); }

uint32_t FDTBuilder::stringOffset(std::string_view name) {
  // The map's transparent comparator looks up the view without building a string. With "reg"
  // stored first at 0, the next new name starts at 4, after the terminating zero.
  if (auto it = stringOffsets_.find(name); it != stringOffsets_.end()) return it->second;
  const auto offset = static_cast<uint32_t>(strings_.size());
  strings_.insert(strings_.end(), name.begin(), name.end());
  strings_.push_back(0);
  stringOffsets_.emplace(std::string(name), offset);
  return offset;
}

std::vector<uint8_t> FDTBuilder::finish() const {
  constexpr uint32_t headerSize = 40;
  constexpr uint32_t structAt = headerSize + 16;  // after the one terminating reservation entry
  // The extra four bytes are the end token, which is added only to the blob; the builder itself
  // stays unchanged, so finish() can be called again.
  const auto structSize = static_cast<uint32_t>(structure_.size() + 4);
  const auto stringsSize = static_cast<uint32_t>(strings_.size());
  // Zero filling also supplies the 16-byte reservation terminator, so the structure starts at 40 +
  // 16 = 56.
  std::vector<uint8_t> blob(structAt, 0);
  storeBE(blob, 0, magic);
  storeBE(blob, 4, structAt + structSize + stringsSize);
  storeBE(blob, 8, structAt);
  storeBE(blob, 12, structAt + structSize);
  storeBE(blob, 16, headerSize);
  storeBE(blob, 20, 17);  // version
  storeBE(blob, 24, 16);  // last compatible version
  storeBE(blob, 28, 0);   // boot CPU
  storeBE(blob, 32, stringsSize);
  storeBE(blob, 36, structSize);
  blob.insert(blob.end(), structure_.begin(), structure_.end());
  blob.resize(blob.size() + 4);
  storeBE(blob, blob.size() - 4, endToken);
  blob.insert(blob.end(), strings_.begin(), strings_.end());
  return blob;
}

}  // namespace davoz
