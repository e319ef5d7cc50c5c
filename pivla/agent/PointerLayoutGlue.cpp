#include "pivla/agent/PointerLayoutGlue.h"

#include "vmm/input/PointerMapping.h"

namespace pivla::PointerLayoutGlue {

namespace {
davoz::GuestRect rect(const Rect& r) {
  return davoz::GuestRect{r.x, r.y, r.width, r.height};
}
}  // namespace

davoz::PointerLayoutStore& sharedStore() {
  return davoz::PointerLayoutStore::shared();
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
