#pragma once
// A self-contained HTML page for a summary: header with icon, title and grey sub-lines, then a
// two-column table of the summary rows, with a light and a dark palette.
#include <optional>
#include <string>

#include "exe-inspect/ExeSummary.h"

namespace exeinspect {

namespace ExePreviewHTML {
std::string render(const ExeSummary& summary, const std::optional<std::string>& iconSrc);
std::string escape(const std::string& text);
// The fixed text that opens every page, up to and including the opening header tag.
const std::string& head();
}  // namespace ExePreviewHTML

}  // namespace exeinspect
