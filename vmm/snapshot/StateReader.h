#pragma once
// Bounds-checked cursor over suspend state written by StateWriter. Every problem is reported as a
// SuspendError whose detail starts with the reader's context label (a section tag, "vcpus",
// "ram", ...). After a failure the reader's position is of no further use.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vmm/snapshot/SuspendError.h"

namespace davoz {

class StateReader {
 public:
  StateReader(std::vector<uint8_t> data, std::string context);
  StateReader(std::span<const uint8_t> data, std::string context);

  const std::string& context() const { return context_; }
  // Index of the next byte in the underlying buffer; a nested reader shares its parent's buffer,
  // so its position starts at the blob's first byte, not at 0.
  size_t pos() const { return pos_; }
  size_t remaining() const { return end_ - pos_; }
  bool atEnd() const { return pos_ == end_; }

  // The next n bytes; valid as long as this reader or a copy of it lives.
  std::span<const uint8_t> take(int64_t n);
  // A u64 element count, checked against the bytes left before anything is allocated.
  uint64_t count(int elementSize);

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  int64_t i64();
  int64_t integer();
  bool boolean();
  // Part of the stream format (a presence byte, then the value); no payload uses it yet.
  std::optional<uint64_t> optU64();
  std::vector<uint8_t> bytes();
  // The same read as bytes(), under the name the stream format gives it; only tests call it.
  std::vector<uint8_t> byteArray() { return bytes(); }
  std::string string();
  std::vector<uint16_t> u16s();
  std::vector<uint32_t> u32s();
  std::vector<uint64_t> u64s();
  std::vector<bool> bools();
  // n one-byte Booleans without a count in front.
  std::vector<bool> bools(uint64_t n);
  // A reader over exactly the next length-prefixed blob, with the same context label.
  StateReader nested();

  template <std::integral A, std::integral B>
  static void expect(A saved, B current, const std::string& what) {
    if (!std::cmp_equal(saved, current)) {
      throw SuspendError::mismatch(what + ": kayıtta " + std::to_string(saved) + ", şimdi " +
                                   std::to_string(current));
    }
  }

 private:
  StateReader(std::shared_ptr<const std::vector<uint8_t>> buffer, size_t begin, size_t end,
              std::string context);
  uint64_t readLE(int width);
  bool checkedBool(uint8_t v) const;

  std::shared_ptr<const std::vector<uint8_t>> buffer_;
  size_t pos_;
  size_t end_;
  std::string context_;
};

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool isValidUTF8(std::span<const uint8_t> bytes);

}  // namespace davoz
