#include "pivla/agent/PointerLayoutGlue.h"

#include "vmm/input/PointerMapping.h"

namespace pivla::PointerLayoutGlue {

namespace {
davoz::GuestRect rect(const Rect& r) {
  return davoz::GuestRect{r.x, r.y, r.width, r.height};
}
}  // namespace

std::optional<std::pair<Rect, Rect>> current(const davoz::PointerLayoutStore& store) {
  const auto layout = store.current();
  if (!layout) return std::nullopt;
  const auto& r = layout->reference;
  const auto& m = layout->monitor;
  return std::make_pair(Rect{r.x, r.y, r.width, r.height}, Rect{m.x, m.y, m.width, m.height});
}

std::shared_ptr<davoz::PointerLayoutStore> makeStore(bool enabled) {
  return std::make_shared<davoz::PointerLayoutStore>(enabled);
}

void clear(davoz::PointerLayoutStore& store) {
  store.set(std::nullopt);
}

Verdict set(davoz::PointerLayoutStore& store, const Rect& primary, const Rect& shown) {
  const davoz::PointerLayout layout{rect(primary), rect(shown)};
  store.set(layout);
  if (layout.needsMapping()) return store.enabled() ? Verdict::mapped : Verdict::unmapped;
  if (!layout.reachable()) return Verdict::unreachable;
  return Verdict::primary;
}

}  // namespace pivla::PointerLayoutGlue
