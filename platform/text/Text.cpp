/*
 * Compares, searches, splits and changes the case of UTF-8 text through ICU, and formats and
 * parses dates and writes byte counts. Collators and the character iterator are built at their
 * first use in a thread and kept for it; if one cannot be built, its callers fall back to plain
 * comparison or to code points. Date formatters are built anew for each call instead, so that the
 * time zone is current.
 */
#include "platform/text/Text.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/smpdtfmt.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/timezone.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <memory>

namespace text {

namespace {

// Malformed UTF-8 does not fail here: ICU puts U+FFFD in its place.
icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// ICU collators and iterators may not be shared between threads while in use: one of each per
// thread.
icu::Collator* orderCollator() {
  // The initializer runs once per thread, so a later change of ICU's default locale does not reach
  // a thread that has already compared something. A failure is kept as a null pointer in the same
  // way.
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    // The C locale maps to en_US_POSIX, whose collation orders by code point (every capital
    // before every small letter); the root collation stands for "no language" instead.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    c->setStrength(icu::Collator::SECONDARY);  // accents count, letter case does not
    // Runs of digits compare as numbers, so "Disk 9" comes before "Disk 10".
    c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return c;
  }();
  return collator.get();
}

icu::RuleBasedCollator* searchCollator() {
  thread_local std::unique_ptr<icu::RuleBasedCollator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The root collation at primary strength: base letters only, so neither case nor
    // diacritics count (a Turkish collation would keep ö apart from o).
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    auto* rule = dynamic_cast<icu::RuleBasedCollator*>(c.get());
    if (U_FAILURE(status) || !rule) return std::unique_ptr<icu::RuleBasedCollator>();
    // Ownership moves to the pointer returned below; without the release both would delete the
    // collator. On the failure path above, c still owns it and frees it.
    c.release();
    rule->setStrength(icu::Collator::PRIMARY);
    return std::unique_ptr<icu::RuleBasedCollator>(rule);
  }();
  return collator.get();
}

// The iterator keeps a reference to the text last set, which is a local string of the caller. Each
// user must call setText before moving it, and keep that string alive and unchanged meanwhile.
icu::BreakIterator* characters() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  return it.get();
}

// Returns null when ICU refuses the pattern or locale data, which formatDate turns into an empty
// string and parseDate into no value.
std::unique_ptr<icu::SimpleDateFormat> dateFormat(std::string_view pattern, std::string_view locale,
                                                  std::optional<std::string_view> timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(unicode(pattern), icu::Locale(std::string(locale).c_str()),
                                                        status);
  if (U_FAILURE(status)) return nullptr;
  // Asked for on every call: the process's zone (TZ) may have changed since the last one.
  icu::TimeZone* zone = timeZone ? icu::TimeZone::createTimeZone(unicode(*timeZone)) : icu::TimeZone::detectHostTimeZone();
  // The formatter takes ownership of the zone, so it must not be deleted here. An unknown
  // identifier is no failure: ICU then gives a zone that behaves as GMT.
  format->adoptTimeZone(zone);
  return format;
}

}  // namespace

// Zero means equal in the collation, not the same bytes: "Ada" and "ada" give 0. Only the
// fallback, which compares bytes, tells them apart.
int standardCompare(std::string_view a, std::string_view b) {
  icu::Collator* collator = orderCollator();
  if (!collator) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                             icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

bool standardContains(std::string_view text, std::string_view part) {
  // Empty strings are settled before the search because ICU's StringSearch reports an error for an
  // empty pattern or text.
  if (part.empty()) return true;
  if (text.empty()) return false;
  icu::RuleBasedCollator* collator = searchCollator();
  icu::UnicodeString haystack = unicode(text), needle = unicode(part);
  // The fallback wants an exact match. With the collator "cek" is found in "Çekirdek"; without it,
  // it is not.
  if (!collator) return haystack.indexOf(needle) >= 0;
  UErrorCode status = U_ZERO_ERROR;
  icu::StringSearch search(needle, haystack, collator, nullptr, status);
  if (U_FAILURE(status)) return haystack.indexOf(needle) >= 0;
  int32_t at = search.first(status);
  return U_SUCCESS(status) && at != USEARCH_DONE;
}

size_t graphemeCount(std::string_view s) {
  if (s.empty()) return 0;
  icu::UnicodeString u = unicode(s);
  icu::BreakIterator* it = characters();
  // Code points are only an approximation: "e" followed by U+0301 counts as 2 here but as 1 with
  // the iterator.
  if (!it) return static_cast<size_t>(u.countChar32());
  it->setText(u);
  size_t count = 0;
  // setText leaves the iterator at the start, so the first next() already gives the end of the
  // first character. Each boundary reached thus stands for one character.
  for (int32_t at = it->next(); at != icu::BreakIterator::DONE; at = it->next()) ++count;
  return count;
}

std::vector<std::string> graphemes(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  icu::UnicodeString u = unicode(s);
  icu::BreakIterator* it = characters();
  auto piece = [&](int32_t from, int32_t to) {
    std::string utf8;
    u.tempSubStringBetween(from, to).toUTF8String(utf8);
    out.push_back(std::move(utf8));
  };
  if (!it) {
    // moveIndex32 steps over a surrogate pair as one, so no piece holds half a code point.
    for (int32_t at = 0; at < u.length(); at = u.moveIndex32(at, 1)) piece(at, u.moveIndex32(at, 1));
    return out;
  }
  it->setText(u);
  int32_t from = it->first();
  // Each piece starts where the last one ended, so the pieces joined in order give the whole text
  // again.
  for (int32_t to = it->next(); to != icu::BreakIterator::DONE; from = to, to = it->next()) piece(from, to);
  return out;
}

// The root locale keeps the result the same on every machine: "I" becomes "i" even where the
// user's language is Turkish.
std::string lowercased(std::string_view s) {
  std::string out;
  unicode(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Makes one key for spellings of a name that differ in case, in composed or decomposed accents, or
// in dotted and dotless i: "IŞIK" and "ışık" give the same key. Other accents stay, so ş and s
// remain apart.
std::string nameKey(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString u = unicode(s);
  if (U_SUCCESS(status)) u = nfd->normalize(u, status);
  u.foldCase();
  // Folding gives "i" + U+0307 for İ and keeps ı: both are the letter i here.
  icu::UnicodeString out;
  for (int32_t i = 0; i < u.length(); ++i) {
    const char16_t c = u.charAt(i);
    if (c == 0x0131) {
      out.append(char16_t(u'i'));
    } else if (c == 0x0307 && i > 0 && u.charAt(i - 1) == u'i') {
      // Only a dot directly after an i is dropped. The one in a decomposed ż follows a z and
      // stays.
      continue;
    } else {
      out.append(c);
    }
  }
  // Folding may leave composed characters, so the text is decomposed once more. The status is
  // cleared first because ICU does nothing when handed a failed one.
  status = U_ZERO_ERROR;
  if (nfd) {
    icu::UnicodeString d = nfd->normalize(out, status);
    if (U_SUCCESS(status)) out = d;
  }
  std::string key;
  out.toUTF8String(key);
  return key;
}

std::string uppercased(std::string_view s) {
  std::string out;
  unicode(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string formatDate(Time date, std::string_view pattern, std::string_view locale,
                       std::optional<std::string_view> timeZone) {
  auto format = dateFormat(pattern, locale, timeZone);
  if (!format) return {};
  // Floor rounds towards the past on both sides of 1970: half a millisecond before the epoch
  // becomes -1, where a plain cast would give 0.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
  icu::UnicodeString out;
  format->format(static_cast<UDate>(ms), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

std::optional<Time> parseDate(std::string_view s, std::string_view pattern, std::string_view locale,
                              std::optional<std::string_view> timeZone) {
  auto format = dateFormat(pattern, locale, timeZone);
  if (!format) return std::nullopt;
  // Strict parsing refuses a 31 February instead of rolling it over into March.
  format->setLenient(false);
  icu::UnicodeString u = unicode(s);
  icu::ParsePosition position(0);
  UDate when = format->parse(u, position);
  // The pattern must use up the whole input: with yyyy-MM-dd, "2024-05-01x" stops at index 10 of
  // 11 and gives no value.
  if (position.getErrorIndex() >= 0 || position.getIndex() != u.length()) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(static_cast<int64_t>(when))));
}

std::string byteCount(int64_t bytes) {
  if (bytes <= 999) return std::to_string(bytes) + " bayt";
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  // 999.95 would print as 1000,0 at one decimal: the next unit says it better.
  while (v >= 999.95 && unit < 3) {
    // 999960 bytes are 999.96 KB, so they move on and print as "1,0 MB". TB is the last unit, so
    // larger counts just grow: 5000000000000000 bytes give "5000 TB".
    v /= 1000.0;
    ++unit;
  }
  char buffer[64];
  // std::round rounds halves away from zero; to_chars never looks at the locale.
  auto [end, ec] = v >= 100 ? std::to_chars(buffer, buffer + sizeof buffer, std::round(v), std::chars_format::fixed, 0)
                            : std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 1);
  // to_chars writes no terminating zero, so the end pointer sets the length. 1500 bytes give "1.5"
  // here and "1,5 KB" in the end, while 123456 bytes lose the decimal and give "123 KB".
  std::string number(buffer, end);
  for (char& c : number)
    if (c == '.') c = ',';
  return number + " " + units[unit];
}

}  // namespace text
