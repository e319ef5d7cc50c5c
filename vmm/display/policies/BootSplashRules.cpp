/*
 * Maps guest names to a hint, chooses the console detection rule for that guest and scans frame
 * pixels with it. forGuest builds the rule from the hint and the setting; consoleContent then runs
 * BootFrame::hasContent on the text region and, if that is lit, on the logo region. The scan
 * checks the buffer's size against the stride before it touches a pixel, and ends as soon as
 * enough pixels are lit.
 */
#include "vmm/display/policies/BootSplashRules.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

namespace davoz {
namespace {

// A frame edge: v scaled to the frame and limited to 0...limit (a value that is not a number
// gives 0, so the range is empty).
int edge(double v, int limit) {
  // Written as a negated test so that NaN, which fails every comparison, also gives 0. The limit
  // is compared before the cast, which keeps the conversion within int.
  if (!(v > 0)) return 0;
  return v >= limit ? limit : static_cast<int>(v);
}

// The whole text as a decimal number: sign, digits with an optional fraction, an optional
// exponent. No blanks, no hexadecimal, no infinity.
std::optional<double> decimalNumber(const std::string& text) {
  // The shape is checked by hand because strtod_l alone would accept more. `digits` advances the
  // shared index and returns how many digits it passed.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // "5." and ".5" pass, while "." and "+" have no digit and fail.
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  static locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  double v = ::strtod_l(text.c_str(), nullptr, cLocale);
  // A well-formed text can still overflow: "1e999" becomes infinity.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

GuestOSHint GuestOSHint::fromText(const std::optional<std::string>& text) {
  if (!text) return unknown;
  std::string t = *text;
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "windows") return windows;
  if (t == "linux") return linux;
  return unknown;
}

std::optional<GuestOSHint> GuestOSHint::fromRawValue(std::string_view raw) {
  if (raw == "windows") return windows;
  if (raw == "linux") return linux;
  if (raw == "unknown") return unknown;
  return std::nullopt;
}

std::string GuestOSHint::rawValue() const {
  switch (case_) {
    case windows:
      return "windows";
    case linux:
      return "linux";
    case unknown:
      return "unknown";
  }
  return "unknown";
}

bool GuestOSHint::agentExpected(GuestOSHint guest, bool agentPort) {
  // An unknown guest is treated like Windows here: the port alone decides.
  return guest != linux && agentPort;
}

std::string GuestOSHint::splashStatus() const {
  switch (case_) {
    case windows:
      return "Windows başlatılıyor…";
    case linux:
      return "Linux başlatılıyor…";
    case unknown:
      return "Başlatılıyor…";
  }
  return "Başlatılıyor…";
}

namespace BootFrame {

bool hasContent(std::span<const uint8_t> buffer, int width, int height,
                std::optional<int> bytesPerRow, CGRect region, int minPixels, uint8_t threshold) {
  if (width < 1 || height < 1) return false;
  const int64_t rowBytes = int64_t(width) * 4;
  const int64_t stride = bytesPerRow ? int64_t(*bytesPerRow) : rowBytes;
  if (stride < rowBytes) return false;
  // The last row needs its pixels but no padding: 100x10 with a stride of 512 needs 9 * 512 + 400
  // = 5008 bytes. The sums are 64-bit so that large sizes do not overflow int.
  if (int64_t(buffer.size()) < int64_t(height - 1) * stride + rowBytes) return false;

  // Floor and ceil widen the region to whole pixels, and edge keeps it inside the frame. The
  // topLeft region of a 1024x768 frame covers x 0 to 256 and y 0 to 154.
  const int x0 = edge(std::floor(region.minX() * width), width);
  const int x1 = edge(std::ceil(region.maxX() * width), width);
  const int y0 = edge(std::floor(region.minY() * height), height);
  const int y1 = edge(std::ceil(region.maxY() * height), height);
  const int needed = std::max(minPixels, 1);
  int lit = 0;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* row = buffer.data() + int64_t(y) * stride;
    for (int x = x0; x < x1; ++x) {
      const uint8_t* p = row + int64_t(x) * 4;
      // The fourth byte is alpha, not colour.
      if (p[0] > threshold || p[1] > threshold || p[2] > threshold) {
        if (++lit >= needed) return true;
      }
    }
  }
  return false;
}

}  // namespace BootFrame

std::optional<BootSplashConsoleRule> BootSplashConsoleRule::forGuest(GuestOSHint guest,
                                                                     const std::optional<std::string>& setting) {
  if (setting == "off") return std::nullopt;
  std::optional<double> hold;
  if (setting) {
    // Text that is not a number leaves `hold` unset, so the guest's own default applies; a
    // negative number becomes 0.
    if (auto n = decimalNumber(*setting)) hold = std::max(*n, 0.0);
  }
  // For Linux the whole frame is searched, with no logo test and no hold unless the setting gives
  // one. The 24 is minPixels; consoleContent passes the brightness threshold separately.
  if (guest == GuestOSHint::linux)
    return BootSplashConsoleRule{CGRect(0, 0, 1, 1), hold.value_or(0), 24, std::nullopt};
  return BootSplashConsoleRule{topLeft, hold.value_or(defaultHold), 24, firmwareLogo};
}

bool BootSplashConsoleRule::consoleContent(std::span<const uint8_t> buffer, int width, int height,
                                           std::optional<int> bytesPerRow) const {
  if (!BootFrame::hasContent(buffer, width, height, bytesPerRow, region, minPixels, 24))
    return false;
  // Without a logo region, lit text is enough; with one, a lit logo turns the answer to false.
  return !logoRegion ||
         !BootFrame::hasContent(buffer, width, height, bytesPerRow, *logoRegion, minPixels, 24);
}

}  // namespace davoz
