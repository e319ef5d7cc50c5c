#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text. The agent protocol
// limits its texts in these units so that a cut never splits a letter from its marks.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Number of extended grapheme clusters in the text.
size_t graphemeCount(std::string_view text);
// The first `limit` clusters of the text (the whole text when it has no more than that).
std::string graphemePrefix(std::string_view text, size_t limit);
// The clusters of the text in order, as views into it.
std::vector<std::string_view> graphemeClusters(std::string_view text);

}  // namespace base
