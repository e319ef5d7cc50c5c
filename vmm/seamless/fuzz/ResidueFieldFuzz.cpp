// The per-window DWM text field: whatever reads back must write out and read back to the same
// value, and planning residue regions from it must neither crash nor overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmm/seamless/CoherenceResidueMask.h"

using namespace davoz::CoherenceResidueMask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto field = parseDWMField(text);
  if (!field) return 0;
  std::string written = formatDWMField(field->efb, field->buttons, field->caption);
  auto again = parseDWMField(written);
  if (!again || !(*again == *field)) std::abort();
  Window w(1, field->efb, field->efb, field->buttons, field->caption);
  for (std::optional<int64_t> dpi : {std::optional<int64_t>(), std::optional<int64_t>(250)}) {
    Plan p = plan({w}, 2, field->caption.value_or(std::vector<Rect>{}), dpi, {field->efb});
    (void)p.describe(Mode::post);
    for (size_t i = 0; i < p.regions.size(); ++i) (void)p.pathOverlap(i);
    (void)p.regionAt(double(field->efb.x), double(field->efb.y));
  }
  return 0;
}
