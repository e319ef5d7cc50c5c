#pragma once
// The guest's URL handlers from a registry export (the text the Windows registry editor writes of
// the URL-protocol keys). Never fails: what it does not understand is skipped.
#include <string>
#include <vector>

#include "vmm/integration/URLSchemePolicy.h"

namespace davoz {

struct URLSchemeRegistry {
  // Schemes with the URL-protocol marker and an open command, in the order in which each first
  // had a readable value line.
  static std::vector<URLSchemeHandler> parseRegExport(const std::string& text);
  // The export's logical lines: hex values continued with a trailing backslash are joined.
  static std::vector<std::string> logicalLines(const std::string& text);
};

}  // namespace davoz
