// Scans an arbitrary frame for console text. Input: width, height and row stride (two bytes
// each, little-endian; a stride of 0 means none), the region as four signed bytes in hundredths,
// minPixels and the threshold (one byte each), then the pixels. The scan must stay inside the
// buffer whatever the sizes say.
#include <cstdint>
#include <optional>
#include <span>

#include "vmm/display/policies/BootSplashRules.h"

using namespace davoz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  auto u16 = [&](size_t at) { return int(data[at] | (data[at + 1] << 8)); };
  const int width = u16(0), height = u16(2), stride = u16(4);
  auto frac = [&](size_t at) { return static_cast<int8_t>(data[at]) / 100.0; };
  const CGRect region(frac(6), frac(7), frac(8), frac(9));
  const int minPixels = data[10];
  const uint8_t threshold = data[11];
  std::span<const uint8_t> pixels(data + 12, size - 12);
  (void)BootFrame::hasContent(pixels, width, height,
                              stride ? std::optional<int>(stride) : std::nullopt, region,
                              minPixels, threshold);
  if (auto rule = BootSplashConsoleRule::forGuest(GuestOSHint::windows, {}))
    (void)rule->consoleContent(pixels, width, height,
                               stride ? std::optional<int>(stride) : std::nullopt);
  return 0;
}
