/*
 * Each helper decodes UTF-8 into a UTF-16 ICU string, works on that and encodes it back, keeping
 * nothing between calls.
 */
#include "vmm/seamless/CoherenceText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>


namespace davoz::CoherenceText {

std::string lowercased(const std::string& utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(utf8);
  // The root locale keeps results the same on every host; under a Turkish locale "I" would become
  // a dotless i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string uppercased(const std::string& utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(utf8);
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string trimmedWhitespace(const std::string& utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(utf8);
  auto space = [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; };
  int32_t begin = 0, end = s.length();
  while (begin < end && space(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin) {
    // Steps back a whole code point, so a surrogate pair is not split.
    int32_t prev = s.moveIndex32(end, -1);
    if (!space(s.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  s.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

}  // namespace davoz::CoherenceText
