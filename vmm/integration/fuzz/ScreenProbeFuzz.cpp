// Guest screen samples through the three probes: any picture, of any size the bytes allow,
// gives an answer and never a read outside the sample.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vmm/integration/ToolsScreenProbe.h"

using namespace davoz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Two samples of the same size (as the runner takes them), so the change tests run in full.
  const int width = 1 + data[0] % 96, height = 1 + data[1] % 64;
  const size_t bytes = size_t(width) * size_t(height) * 4;
  std::vector<uint8_t> a(bytes), b(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    a[i] = 2 + i < size ? data[2 + i] : 0;
    b[i] = 2 + bytes + i < size ? data[2 + bytes + i] : a[i];
  }
  auto before = ToolsScreenSample::make(width, height, std::move(a));
  auto after = ToolsScreenSample::make(width, height, std::move(b));
  if (!before || !after) std::abort();
  const auto rect = before->contentRect();
  if (rect.x < 0 || rect.y < 0 || rect.w < 1 || rect.h < 1 || rect.x + rect.w > width || rect.y + rect.h > height)
    std::abort();
  if (auto bar = ToolsScreenProbe::taskbar(*before)) {
    const auto trimmed = before->trimmingBlackBorders();
    if (bar->top < 2 || bar->height < 1 || bar->top + bar->height != trimmed.height) std::abort();
  }
  (void)ToolsScreenProbe::runDialogAppeared(*before, *after);
  (void)ToolsScreenProbe::uacPrompt(*before, *after);
  return 0;
}
