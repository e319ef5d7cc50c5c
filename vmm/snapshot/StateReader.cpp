/*
 * Decodes the little-endian fields of a saved state from a shared, read-only buffer. Every read
 * goes through take, which checks the bound and moves the position, so the typed readers need no
 * end checks of their own. Arrays and blobs carry their length first, and count compares it with
 * the bytes left. Bad input raises a SuspendError whose text begins with the reader's context.
 */
#include "vmm/snapshot/StateReader.h"

namespace davoz {

StateReader::StateReader(std::vector<uint8_t> data, std::string context)
    : StateReader(std::make_shared<const std::vector<uint8_t>>(std::move(data)), 0, 0,
                  std::move(context)) {
  // The size is taken here because data is moved away in the delegating call, where the order of
  // argument evaluation is not fixed.
  end_ = buffer_->size();
}

StateReader::StateReader(std::span<const uint8_t> data, std::string context)
    : StateReader(std::vector<uint8_t>(data.begin(), data.end()), std::move(context)) {}

StateReader::StateReader(std::shared_ptr<const std::vector<uint8_t>> buffer, size_t begin,
                         size_t end, std::string context)
    : buffer_(std::move(buffer)), pos_(begin), end_(end), context_(std::move(context)) {}

// A refused read leaves the position unchanged. The returned span points into buffer_ and is valid
// only while some owner keeps that buffer alive.
std::span<const uint8_t> StateReader::take(int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > remaining()) {
    throw SuspendError::truncated(context_ + ": " + std::to_string(n) + " bayt istendi, " +
                                  std::to_string(remaining()) + " kaldı");
  }
  std::span<const uint8_t> out(buffer_->data() + pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

uint64_t StateReader::count(int elementSize) {
  uint64_t c = u64();
  // Dividing the room avoids an overflow in c * elementSize. With 20 bytes left and 4-byte
  // elements room is 5, so a count of 6 fails before the array readers reserve memory for it.
  uint64_t room = remaining() / static_cast<uint64_t>(elementSize < 2 ? 1 : elementSize);
  if (c > room) throw SuspendError::truncated(context_ + ": dizi uzunluğu " + std::to_string(c));
  return c;
}

uint64_t StateReader::readLE(int width) {
  auto b = take(width);
  uint64_t v = 0;
  // Starts at the highest byte: 34 12 gives 0x12 first and then 0x1234.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

uint8_t StateReader::u8() { return static_cast<uint8_t>(readLE(1)); }
uint16_t StateReader::u16() { return static_cast<uint16_t>(readLE(2)); }
uint32_t StateReader::u32() { return static_cast<uint32_t>(readLE(4)); }
uint64_t StateReader::u64() { return readLE(8); }
int64_t StateReader::i64() { return static_cast<int64_t>(readLE(8)); }
int64_t StateReader::integer() { return i64(); }

bool StateReader::checkedBool(uint8_t v) const {
  if (v > 1) {
    throw SuspendError::corrupt(context_ + ": geçersiz mantıksal değer " + std::to_string(v));
  }
  return v == 1;
}

bool StateReader::boolean() { return checkedBool(u8()); }

std::optional<uint64_t> StateReader::optU64() {
  if (!checkedBool(u8())) return std::nullopt;
  return u64();
}

std::vector<uint8_t> StateReader::bytes() {
  auto b = take(static_cast<int64_t>(count(1)));
  return {b.begin(), b.end()};
}

std::string StateReader::string() {
  auto b = take(static_cast<int64_t>(count(1)));
  if (!isValidUTF8(b)) throw SuspendError::corrupt(context_ + ": UTF-8 değil");
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::vector<uint16_t> StateReader::u16s() {
  uint64_t n = count(2);
  std::vector<uint16_t> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(u16());
  return out;
}

std::vector<uint32_t> StateReader::u32s() {
  uint64_t n = count(4);
  std::vector<uint32_t> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(u32());
  return out;
}

std::vector<uint64_t> StateReader::u64s() {
  uint64_t n = count(8);
  std::vector<uint64_t> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(u64());
  return out;
}

std::vector<bool> StateReader::bools() { return bools(count(1)); }

// Reads no count of its own, so the caller supplies n; running out of bytes raises the truncation
// error inside the loop.
std::vector<bool> StateReader::bools(uint64_t n) {
  std::vector<bool> out;
  // n may come from the caller unchecked: reserve no more than the bytes left could hold.
  out.reserve(n < remaining() ? n : remaining());
  for (uint64_t i = 0; i < n; ++i) out.push_back(boolean());
  return out;
}

StateReader StateReader::nested() {
  auto blob = take(static_cast<int64_t>(count(1)));
  // The nested reader shares the buffer without a copy but has its own position and end, so it
  // cannot read past the blob. This reader already stands after it.
  size_t begin = static_cast<size_t>(blob.data() - buffer_->data());
  return StateReader(buffer_, begin, begin + blob.size(), context_);
}

bool isValidUTF8(std::span<const uint8_t> s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms; like stray continuation
    // bytes, they end up in the final refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // overlong
      else if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      else if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // Must come before the indexing below, or a sequence cut off at the end would be read past the
    // span.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace davoz
