#pragma once
// Unicode text helpers of the seamless engine, through ICU: locale-independent lower-casing,
// trimming of space separators and tabs, and the natural ordering of names.
#include <string>

namespace davoz::CoherenceText {

// Full Unicode lower-casing, independent of the current locale.
std::string lowercased(const std::string& utf8);
std::string uppercased(const std::string& utf8);
// Leading and trailing characters of category Zs and tabs removed; line breaks stay.
std::string trimmedWhitespace(const std::string& utf8);
// Natural ordering: letters without regard to case, runs of digits by their value. Returns
// negative, 0 or positive.
int naturalCompare(const std::string& a, const std::string& b);

}  // namespace davoz::CoherenceText
