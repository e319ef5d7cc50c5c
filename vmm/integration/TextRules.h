#pragma once
// Text helpers shared by the routing types: Unicode scalars of UTF-8 text, the white-space sets
// the trims use, ASCII case, and file-name parts. Ill-formed UTF-8 reads as U+FFFD, never fails.
#include <string>
#include <string_view>

namespace davoz::textrules {

std::u32string scalars(std::string_view utf8);
std::string utf8(std::u32string_view scalars);

// Tab and the Unicode space separators (the ordinary space among them).
bool isHorizontalSpace(char32_t c);
// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);
std::string trimHorizontal(std::string_view text);
std::string trimSpacesAndTabs(std::string_view text);
std::string trimWhitespaceAndNewlines(std::string_view text);

std::string asciiLower(std::string_view text);
// Unicode lower case, independent of the locale.
std::string lower(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool hasControlCharacter(std::string_view text);  // a scalar below U+0020 or U+007F

// "/"-separated path components; trailing slashes do not count.
std::string lastComponent(std::string_view path);
// The part after the last "." of a name, empty without one (a leading dot starts no extension).
std::string pathExtension(std::string_view name);
std::string deletingPathExtension(std::string_view name);

}  // namespace davoz::textrules
