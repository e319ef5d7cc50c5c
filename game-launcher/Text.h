#pragma once
// Unicode helpers on UTF-8 text: lower-casing and walking scalars with their general category.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace gamelauncher::text {

// Full Unicode lower-casing (root locale). Malformed bytes become U+FFFD.
std::string lowercased(std::string_view s);
// ASCII-only lower-casing, for fixed keywords.
std::string asciiLowercased(std::string_view s);

// Calls f with each scalar value and its UTF-8 bytes; malformed bytes give U+FFFD.
void forEachScalar(std::string_view s, const std::function<void(char32_t, std::string_view)>& f);

// Calls f with the UTF-8 bytes of each user-perceived character (extended grapheme cluster).
void forEachCharacter(std::string_view s, const std::function<void(std::string_view)>& f);

bool isLetter(char32_t c);
bool isMark(char32_t c);
bool isNumber(char32_t c);  // any number category: decimal digits, letter numbers, others

}  // namespace gamelauncher::text
