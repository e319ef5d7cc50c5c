#include "base/Graphemes.h"

#include <unicode/locid.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace base {
namespace {

// Calls visit(utf8End) at the end of each cluster until it returns false.
// Calls visit(utf8End) at the end of each cluster until it returns false. The break iterator
// works on the UTF-8 bytes directly (UText), so its offsets are byte offsets.
template <typename Visit>
void eachClusterEnd(std::string_view text, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) {
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
      for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
        if (!visit(static_cast<size_t>(end))) break;
    }
  }
  utext_close(ut);
}

}  // namespace

size_t graphemeCount(std::string_view text) {
  size_t n = 0;
  eachClusterEnd(text, [&](size_t) {
    ++n;
    return true;
  });
  return n;
}

std::string graphemePrefix(std::string_view text, size_t limit) {
  // Every cluster takes at least one byte, so short texts need no segmentation.
  if (text.size() <= limit) return std::string(text);
  if (limit == 0) return {};
  size_t n = 0, cut = text.size();
  bool cutFound = false;
  eachClusterEnd(text, [&](size_t end) {
    if (++n == limit) {
      cut = end;
      cutFound = true;
      return false;
    }
    return true;
  });
  if (!cutFound) return std::string(text);
  return std::string(text.substr(0, cut));
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  eachClusterEnd(text, [&](size_t end) {
    out.push_back(text.substr(start, end - start));
    start = end;
    return true;
  });
  return out;
}

}  // namespace base
