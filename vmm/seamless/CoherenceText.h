#pragma once
// Unicode text helpers of the seamless engine, through ICU: locale-independent lower-casing and
// trimming of space separators and tabs. Names are ordered with text::standardCompare.
#include <string>

namespace davoz::CoherenceText {

// Full Unicode lower-casing, independent of the current locale.
std::string lowercased(const std::string& utf8);
std::string uppercased(const std::string& utf8);
// Leading and trailing characters of category Zs and tabs removed; line breaks stay.
std::string trimmedWhitespace(const std::string& utf8);

}  // namespace davoz::CoherenceText
