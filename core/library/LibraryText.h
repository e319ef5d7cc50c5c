#pragma once
// Text rules the VM library shares: what counts as white space at the ends of a name, Unicode
// lower case, user-perceived characters, the characters a name may never hold, and the Finder's
// order of names.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelto::text {

// Removes Unicode space separators and tabs from both ends; line breaks stay.
std::string trimWhitespace(std::string_view text);
// Removes all Unicode white space, line breaks included, from both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);
// Locale-independent Unicode lower case.
std::string lowercased(std::string_view text);
// What two VM names are compared by: letter case ignored, the Turkish I's taken for one letter.
std::string nameKey(std::string_view text);
// Extended grapheme clusters.
size_t graphemeCount(std::string_view text);
// The first `limit` clusters (all of the text when it has no more).
std::string graphemePrefix(std::string_view text, size_t limit);
// True for text that is not valid UTF-8 or holds a control character (U+0000-U+001F,
// U+007F-U+009F). Such a name could cut a C path short or break a log line, so no VM, clone or
// share name may hold one.
bool hasControlCharacters(std::string_view text);

// The Finder's order (text::standardCompare): the current locale's collation with letter case
// ignored and runs of digits compared by value ("VM 2" before "VM 10").
class StandardOrder {
 public:
  // Negative, zero or positive.
  int compare(std::string_view a, std::string_view b) const;
};

}  // namespace kelto::text
