#include "vmm/input/PointerMapping.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>


namespace davoz {

bool PointerLayout::reachable() const {
  const GuestRect& r = reference;
  const GuestRect& m = monitor;
  // The rectangles come from the guest agent: the far edges are summed without overflow.
  using Wide = __int128;
  return r.width > 0 && r.height > 0 && m.width >= 1 && m.height >= 1 && m.x >= r.x &&
         m.y >= r.y && Wide{r.x} + r.width >= Wide{m.x} + m.width &&
         Wide{r.y} + r.height >= Wide{m.y} + m.height;
}

bool PointerLayout::needsMapping() const { return reachable() && monitor != reference; }

namespace {

double clampUnit(double n) {
  if (!(n > 0)) return 0;  // NaN included
  return n > 1 ? 1 : n;
}

// One axis into the sub-range of the shown monitor, keeping the position between the centres of
// the monitor's first and last pixels so it never lands on the neighbouring monitor.
int64_t mapAxis(double n, int64_t monitorPos, int64_t monitorSize, int64_t refPos,
                int64_t refSize) {
  double size = static_cast<double>(monitorSize);
  double p = size * n;
  if (p <= 0.5) p = 0.5;
  if (p > size - 0.5) p = size - 0.5;
  double v = (p + static_cast<double>(monitorPos - refPos)) / static_cast<double>(refSize) *
             static_cast<double>(PointerMapping::maxAbs);
  auto rounded = static_cast<int64_t>(std::round(v));  // halves away from zero
  return std::clamp<int64_t>(rounded, 0, PointerMapping::maxAbs);
}

}  // namespace

AbsolutePoint PointerMapping::map(double nx, double ny,
                                  const std::optional<PointerLayout>& layout) {
  nx = clampUnit(nx);
  ny = clampUnit(ny);
  if (layout && layout->needsMapping()) {
    const auto& m = layout->monitor;
    const auto& r = layout->reference;
    return {mapAxis(nx, m.x, m.width, r.x, r.width), mapAxis(ny, m.y, m.height, r.y, r.height)};
  }
  return {static_cast<int64_t>(nx * maxAbs), static_cast<int64_t>(ny * maxAbs)};
}

AbsolutePoint PointerMapping::guestPixel(int64_t absX, int64_t absY, const GuestRect& reference) {
  auto axis = [](int64_t abs, int64_t pos, int64_t size) {
    auto scaled = static_cast<int64_t>(static_cast<double>(abs) / maxAbs * static_cast<double>(size));
    return pos + std::min(size - 1, scaled);
  };
  return {axis(absX, reference.x, reference.width), axis(absY, reference.y, reference.height)};
}

void PointerLayoutStore::set(const std::optional<PointerLayout>& layout) {
  std::lock_guard guard(lock_);
  layout_ = layout;
}

std::optional<PointerLayout> PointerLayoutStore::current() const {
  std::lock_guard guard(lock_);
  return layout_;
}

void PointerLayoutStore::setDisplayed(int64_t width, int64_t height) {
  std::lock_guard guard(lock_);
  displayedW_ = width;
  displayedH_ = height;
}

std::optional<PointerLayout> PointerLayoutStore::effective(int64_t displayedW,
                                                           int64_t displayedH) const {
  if (!enabled()) return std::nullopt;
  auto layout = current();
  if (!layout || !layout->needsMapping()) return std::nullopt;
  // A layout for another frame size is stale: the guest has not reported the new one yet.
  if (displayedW > 0 && displayedH > 0 &&
      (layout->monitor.width != displayedW || layout->monitor.height != displayedH))
    return std::nullopt;
  return layout;
}

AbsolutePoint PointerLayoutStore::map(double nx, double ny, std::optional<int64_t> displayedW,
                                      std::optional<int64_t> displayedH) const {
  int64_t w, h;
  {
    std::lock_guard guard(lock_);
    w = displayedW.value_or(displayedW_);
    h = displayedH.value_or(displayedH_);
  }
  return PointerMapping::map(nx, ny, effective(w, h));
}

}  // namespace davoz
