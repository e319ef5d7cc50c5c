/*
 * Computes the guest mode to request from the view's size, the window mode and the user's
 * settings. The window mode picks a scale, AutoResolution turns view and scale into an ideal size,
 * and the device limits either accept it or force a substitute with a recomputed scale. The logon
 * size is a separate choice: the first usable of three sources.
 */
#include "vmm/display/policies/GuestResolutionPolicy.h"

#include <algorithm>
#include <cmath>

#include "vmm/display/policies/UEFIVarStoreResolution.h"
#include "vmm/display/policies/PolicyMath.h"

namespace davoz {

namespace GuestResolutionPolicy {

const ModeLimits& ModeLimits::vdisplay() {
  static const ModeLimits limits{
      8192, 8192, 125829120, {{1024, 768},  {1280, 720},  {1280, 800},  {1280, 1024}, {1366, 768},
                              {1440, 900},  {1600, 900},  {1600, 1200}, {1680, 1050}, {1920, 1080},
                              {1920, 1200}, {2048, 1152}, {2560, 1440}, {2560, 1600}, {2880, 1800},
                              {3008, 1692}, {3200, 1800}, {3840, 2160}, {3840, 2400}, {4096, 2304},
                              {5120, 2880}}};
  return limits;
}

bool ModeLimits::offers(Size size) const {
  // The byte limit can refuse a mode whose sides both fit: 7680 x 4320 needs 132710400 bytes,
  // above the 125829120 of vdisplay. The product is 64-bit, so large sides do not overflow.
  return size.width >= 320 && size.height >= 200 && size.width <= maxWidth &&
         size.height <= maxHeight && size.pixels() * 4 <= maxBytes;
}

// No branch gives less than 1, so the 1x size that target adds as a candidate is never larger than
// the ideal.
double scale(SuspendDisplayState::Mode mode, DisplayQuality quality, double backing,
             FullScreenScale fullScreen) {
  switch (mode) {
    case SuspendDisplayState::Mode::actual:
      return quality.guestScale(backing);
    case SuspendDisplayState::Mode::fit:
      return 1.0;
    case SuspendDisplayState::Mode::full:
      return fullScreen.guestScale(quality, backing);
  }
  return 1.0;
}

std::optional<Choice> target(SuspendDisplayState::Mode mode, CGSize viewPoints, double backing,
                             DisplayQuality quality, FullScreenScale fullScreen,
                             const std::optional<ModeLimits>& limits) {
  const double policyScale = scale(mode, quality, backing, fullScreen);
  auto ideal = AutoResolution::target(viewPoints, policyScale, true);
  if (!ideal) return std::nullopt;
  if (!limits || limits->offers(*ideal))
    return Choice{ideal->width, ideal->height, policyScale, *ideal};

  std::vector<Size> candidates;
  for (const Size& m : limits->standardModes)
    if (limits->offers(m) && m.width <= ideal->width && m.height <= ideal->height)
      candidates.push_back(m);
  // The view at 1x joins the standard modes because it keeps the window's proportions, which a
  // listed mode may not.
  if (auto oneX = AutoResolution::target(viewPoints, 1, true); oneX && limits->offers(*oneX))
    candidates.push_back(*oneX);
  // Possible for extreme shapes: an ideal of 16384 x 480 is too wide for vdisplay, and no standard
  // mode is that low.
  if (candidates.empty()) return std::nullopt;

  Size chosen = candidates.front();
  for (const Size& c : candidates) {
    // Most pixels win, then the greater width; on a full tie the earlier candidate stays.
    if (c.pixels() > chosen.pixels() || (c.pixels() == chosen.pixels() && c.width > chosen.width))
      chosen = c;
  }
  // The scale follows the substitute, rounded down to a quarter. A 3840 x 2160 view at scale 2
  // falls back to 5120 x 2880; the ratio 1.33 becomes 1.25. The divisors are above 0, since an
  // ideal size exists only for a positive view.
  double ratio = std::min(chosen.height / viewPoints.height, chosen.width / viewPoints.width);
  double chosenScale = std::clamp(std::floor(ratio * 4) / 4, 1.0, std::max(policyScale, 1.0));
  return Choice{chosen.width, chosen.height, chosenScale, *ideal};
}

}  // namespace GuestResolutionPolicy

namespace AutoResolution {

std::optional<GuestResolutionPolicy::Size> target(CGSize viewPoints, double backing, bool retina) {
  const double w = viewPoints.width, h = viewPoints.height;
  if (!(std::isfinite(w) && w > 0 && std::isfinite(h) && h > 0)) return std::nullopt;
  const double s = retina && policy::validScale(backing) ? backing : 1.0;
  const double W = std::floor(w * s), H = std::floor(h * s);
  // Must precede the casts: converting a double beyond the int range is undefined.
  if (!(W < 2147483647.0 && H < 2147483647.0)) return std::nullopt;
  // Integer division drops the remainder: 1366 becomes 1360. The bounds applied next are multiples
  // of 8 and 2 themselves, so they keep the alignment.
  int width = static_cast<int>(W) / 8 * 8;
  int height = static_cast<int>(H) / 2 * 2;
  width = std::max(std::min(width, maxSide), minW);
  height = std::max(std::min(height, maxSide), minH);
  return GuestResolutionPolicy::Size(width, height);
}

}  // namespace AutoResolution

namespace LogonResolution {

std::optional<GuestResolutionPolicy::Size> pick(
    const std::optional<GuestResolutionPolicy::Size>& lastRequested,
    const std::optional<std::string>& configured,
    const std::optional<GuestResolutionPolicy::Size>& window) {
  auto usable = [](const std::optional<GuestResolutionPolicy::Size>& s) {
    return s && s->width >= 320 && s->width <= 16384 && s->height >= 200 && s->height <= 16384;
  };
  if (usable(lastRequested)) return lastRequested;
  // The parser has its own range, so configured text such as "500x400" is passed over and the
  // window's size is tried.
  if (auto r = UEFIVarStore::parseResolution(configured))
    return GuestResolutionPolicy::Size(static_cast<int>(r->width), static_cast<int>(r->height));
  if (usable(window)) return window;
  return std::nullopt;
}

}  // namespace LogonResolution

}  // namespace davoz
