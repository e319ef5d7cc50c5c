/*
 * Wraps ICU for UTF-8 strings. Lower-casing goes through a UTF-16 copy, while the two walkers pass
 * their callback slices of the caller's own buffer, in order, so a slice must not outlive that
 * buffer. The category tests take the scalars that forEachScalar yields.
 */
#include "game-launcher/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace gamelauncher::text {

std::string lowercased(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string asciiLowercased(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void forEachScalar(std::string_view s, const std::function<void(char32_t, std::string_view)>& f) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // Advances i past one sequence, or past at least one byte of a malformed one, so the loop
    // ends. A malformed sequence sets c negative; the slice still carries its original bytes.
    U8_NEXT(bytes, i, n, c);
    if (c < 0) c = 0xFFFD;
    f(static_cast<char32_t>(c), s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

void forEachCharacter(std::string_view s, const std::function<void(std::string_view)>& f) {
  UErrorCode status = U_ZERO_ERROR;
  // UText over the UTF-8 bytes: the break iterator's offsets are byte offsets.
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status)) return;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) it->setText(ut, status);
  if (U_SUCCESS(status)) {
    size_t start = 0;
    // The boundary at 0 is implied, so next() first yields the end of the first cluster: for e
    // followed by U+0301 that is 3, and f gets all three bytes at once.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
      f(s.substr(start, static_cast<size_t>(end) - start));
      start = static_cast<size_t>(end);
    }
  }
  utext_close(ut);
}

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool isNumber(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

}  // namespace gamelauncher::text
