#include "vmm/integration/TextRules.h"

#include "base/UTF8.h"
#include "base/Unicode.h"

namespace davoz::textrules {

std::u32string scalars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    int got = 1;
    while (got < len && i + got < s.size() && (static_cast<uint8_t>(s[i + got]) & 0xC0) == 0x80) {
      cp = (cp << 6) | (static_cast<uint8_t>(s[i + got]) & 0x3F);
      ++got;
    }
    if (got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += got;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) base::appendUTF8(out, c);
  return out;
}

bool isHorizontalSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isLineBreak(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

namespace {
template <class Pred>
std::string trimIf(std::string_view text, Pred pred) {
  std::u32string cps = scalars(text);
  size_t a = 0, b = cps.size();
  while (a < b && pred(cps[a])) ++a;
  while (b > a && pred(cps[b - 1])) --b;
  return utf8(std::u32string_view(cps).substr(a, b - a));
}
}  // namespace

std::string trimHorizontal(std::string_view t) { return trimIf(t, isHorizontalSpace); }
std::string trimSpacesAndTabs(std::string_view t) {
  return trimIf(t, [](char32_t c) { return c == ' ' || c == '\t'; });
}
std::string trimWhitespaceAndNewlines(std::string_view t) {
  return trimIf(t, [](char32_t c) { return isHorizontalSpace(c) || isLineBreak(c); });
}

std::string asciiLower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string lower(std::string_view text) { return base::unicode::lower(std::string(text)); }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool hasControlCharacter(std::string_view text) {
  // UTF-8 continuation and lead bytes are all 0x80 or above, so bytes suffice here.
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string pathExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

std::string deletingPathExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace davoz::textrules
