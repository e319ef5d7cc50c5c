/*
 * Escaping steps through the input one UTF-8 sequence at a time with ICU and either copies the
 * sequence whole or spells out its bytes; unescaping turns each NUL-led triple back into one byte
 * in a single pass. The two undo each other because escape writes a NUL only as the start of a
 * triple.
 */
#include "base/EscapedBytes.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace base::escapedbytes {

namespace {

// Upper-case digits are accepted too, although appendEscaped writes only lower-case ones.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscaped(std::string& out, uint8_t byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '\0';
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

}  // namespace

std::string escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const int64_t length = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < length) {
    // ICU's indices are 32-bit: the text is walked in pieces it can index.
    const int32_t window = static_cast<int32_t>(std::min<int64_t>(length - i, 1 << 30));
    // Both the window and this offset start afresh at every sequence, so a sequence is never split
    // at a window's edge.
    int32_t at = 0;
    UChar32 c;
    U8_NEXT(b + i, at, window, c);
    // ICU gives 0 for NUL and a negative value for an ill-formed sequence, so one test catches
    // both.
    if (c > 0) {
      out.append(bytes.substr(size_t(i), size_t(at)));
    } else {
      // NUL, or the bytes of an ill-formed sequence, one by one.
      for (int32_t k = 0; k < at; ++k) appendEscaped(out, b[i + k]);
    }
    i += at;
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') {
      out += text[i];
      continue;
    }
    // Both digits must exist: a NUL at index 0 needs a size of at least 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace base::escapedbytes
