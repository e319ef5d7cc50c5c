/*
 * Builds the error's full text once, in the constructor, so that what() only hands out a stored
 * string.
 */
#include "vmm/snapshot/SuspendError.h"

namespace davoz {

// description_ is built from detail_, not from the moved-from parameter, so it must stay declared
// after detail_.
SuspendError::SuspendError(Case errorCase, std::string detail)
    : case_(errorCase), detail_(std::move(detail)), description_(prefix(errorCase) + detail_) {}

const char* SuspendError::prefix(Case errorCase) {
  switch (errorCase) {
    case Case::truncated: return "askı durumu kesik: ";
    case Case::corrupt: return "askı durumu bozuk: ";
    case Case::unsupportedVersion: return "askı durumu sürümü desteklenmiyor: ";
    case Case::mismatch: return "askı durumu bu yapılandırmayla uyuşmuyor: ";
    case Case::refused: return "askıya alınamaz: ";
    case Case::io: return "askı durumu G/Ç hatası: ";
  }
  return "";
}

}  // namespace davoz
