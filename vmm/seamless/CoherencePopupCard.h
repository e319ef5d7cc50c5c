#pragma once
// Finds the opaque cards a guest popup paints inside its larger window rectangle, from a coarse
// grid of samples of the guest frame, so the Mac window shows only the cards.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/agent/GuestWindowModel.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace davoz {

namespace CoherencePopupCard {

using Rect = VDisplayPCI::Rect;

struct Grid {
  int64_t x0 = 0, y0 = 0, step = 0, cols = 0, rows = 0;
  std::vector<uint32_t> rgb;  // 0x00RRGGBB, row after row
  uint32_t operator()(int64_t col, int64_t row) const { return rgb.at(size_t(col + row * cols)); }
  bool operator==(const Grid&) const = default;
};

struct Result {
  enum class Kind { cards, full, unknown, blank };
  Kind kind = Kind::unknown;
  std::vector<Rect> list;  // for cards

  static Result makeCards(std::vector<Rect> rects) { return {Kind::cards, std::move(rects)}; }
  static Result full() { return {Kind::full, {}}; }
  static Result unknown() { return {Kind::unknown, {}}; }
  static Result blank() { return {Kind::blank, {}}; }
  std::optional<std::vector<Rect>> cards() const;
  // The rectangles to show: nothing means the whole window.
  std::optional<std::vector<Rect>> shown(bool final) const;
  bool operator==(const Result&) const = default;
};

inline constexpr double recheck[] = {0.05, 0.12, 0.25, 0.45, 0.8};

bool applies(const GuestWindowInfo& w);
int64_t step(std::optional<int64_t> dpi);
struct Dominant {
  uint32_t color = 0;
  double share = 0;
  bool operator==(const Dominant&) const = default;
};
std::optional<Dominant> dominant(const std::vector<uint32_t>& samples, int64_t tolerance);
Result detect(const Grid& grid, const Rect& frame, int64_t tolerance, double minShare,
              int64_t gapRows, int64_t rowTolerance);
std::optional<std::vector<CGRect>> localCards(const std::vector<Rect>& cards, const CGRect& crop,
                                              CGFloat scale);

}  // namespace CoherencePopupCard

}  // namespace davoz
