#include "base/Unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace base::unicode {

namespace {

std::string toUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString normalize(const icu::Normalizer2* n, const std::string& s) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(s);
  if (!n) return src;
  icu::UnicodeString out = n->normalize(src, err);
  return U_SUCCESS(err) ? out : src;
}

const icu::Normalizer2* nfcN() {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
  return U_SUCCESS(err) ? n : nullptr;
}

const icu::Normalizer2* nfdN() {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(err);
  return U_SUCCESS(err) ? n : nullptr;
}

}  // namespace

bool isValidUTF8(std::span<const uint8_t> b) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(b.size());
  if (static_cast<size_t>(len) != b.size()) return false;
  while (i < len) {
    UChar32 c;
    U8_NEXT(b.data(), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

bool isValidUTF8(const std::string& s) {
  return isValidUTF8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// ASCII text is already in every normal form; most names are ASCII, and this skips two
// conversions and the normalizer for them.
bool isASCII(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string nfc(const std::string& s) { return isASCII(s) ? s : toUTF8(normalize(nfcN(), s)); }
std::string nfd(const std::string& s) { return isASCII(s) ? s : toUTF8(normalize(nfdN(), s)); }

std::string lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

std::string nfcLower(const std::string& s) { return lower(nfc(s)); }

std::string caselessKey(const std::string& s) {
  // Canonical caseless match: NFD(fold(NFD(s))).
  icu::UnicodeString u = normalize(nfdN(), s);
  u.foldCase();
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nfdN();
  if (n) {
    icu::UnicodeString d = n->normalize(u, err);
    if (U_SUCCESS(err)) u = d;
  }
  return toUTF8(u);
}

std::string decodeLossy(std::span<const uint8_t> b) {
  return toUTF8(icu::UnicodeString::fromUTF8(
      icu::StringPiece(reinterpret_cast<const char*>(b.data()), static_cast<int32_t>(b.size()))));
}

}  // namespace base::unicode
