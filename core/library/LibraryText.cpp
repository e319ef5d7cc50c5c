#include "core/library/LibraryText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/Graphemes.h"
#include "base/Unicode.h"
#include "platform/text/Text.h"

namespace kelto::text {
namespace {

bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

template <typename Trimmed>
std::string trimEnds(std::string_view text, Trimmed isTrimmed) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !isTrimmed(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, start, prev, c);
    if (c < 0 || !isTrimmed(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

}  // namespace

std::string trimWhitespace(std::string_view text) { return trimEnds(text, isBlank); }

std::string trimWhitespaceAndNewlines(std::string_view text) {
  return trimEnds(text, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string lowercased(std::string_view text) { return base::unicode::lower(std::string(text)); }

std::string nameKey(std::string_view text) { return ::text::nameKey(text); }

size_t graphemeCount(std::string_view text) { return base::graphemeCount(text); }

std::string graphemePrefix(std::string_view text, size_t limit) { return base::graphemePrefix(text, limit); }

bool hasControlCharacters(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || u_charType(c) == U_CONTROL_CHAR) return true;
  }
  return false;
}

int StandardOrder::compare(std::string_view a, std::string_view b) const { return ::text::standardCompare(a, b); }

}  // namespace kelto::text
