#pragma once
// The pointer layout store seen from the agent bridge. The agent's messages and the pointer
// mapping each declare a guest rectangle of their own, so the two meet only through plain
// numbers in this one translation unit.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace davoz {
class PointerLayoutStore;
}

namespace pivla::PointerLayoutGlue {

struct Rect {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

enum class Verdict { mapped, unmapped, unreachable, primary };

// A store of its own, with mapping on or off as HV_POINTER_MAP would set it.
std::shared_ptr<davoz::PointerLayoutStore> makeStore(bool enabled);
// The stored layout as (reference, monitor), or nothing.
std::optional<std::pair<Rect, Rect>> current(const davoz::PointerLayoutStore& store);
void clear(davoz::PointerLayoutStore& store);
// Stores the layout (reference = the primary monitor, monitor = the shown one) and says how the
// pointer reaches the shown monitor: mapped (or unmapped when mapping is off) into part of the
// primary, unreachable (not inside the primary), or the primary itself.
Verdict set(davoz::PointerLayoutStore& store, const Rect& primary, const Rect& shown);

}  // namespace pivla::PointerLayoutGlue
