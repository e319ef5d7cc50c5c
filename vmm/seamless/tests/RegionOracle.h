/*
 * Turns lists of rectangles into pixman regions, so that a test can work out the expected area
 * with set operations and compare it with the pieces the tested code returned. Both `of` overloads
 * build a region as a union; minus, plus and meet derive new regions and leave their operands
 * unchanged; coversExactly makes the final comparison. randomRect supplies input from a generator
 * the caller seeds, and toCG carries that input over to CGRect.
 */
#pragma once
// pixman's region32 as the oracle of our rectangle algebra: a small owning wrapper and checks
// that a list of pieces covers exactly a region and that no two pieces overlap.
#include <pixman.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace seamless_test {

class Region {
 public:
  Region() { pixman_region32_init(&r_); }
  Region(const Region& o) {
    // pixman_region32_copy needs an initialised destination, so the init comes first. Assignment
    // has no init because r_ is already live there.
    pixman_region32_init(&r_);
    pixman_region32_copy(&r_, &o.r_);
  }
  Region& operator=(const Region& o) {
    pixman_region32_copy(&r_, &o.r_);
    return *this;
  }
  ~Region() { pixman_region32_fini(&r_); }

  static Region of(const std::vector<davoz::VDisplayPCI::Rect>& rects) {
    Region out;
    // A negative side would become a huge value when cast to unsigned, so rectangles without area
    // are dropped first.
    for (const auto& r : rects)
      if (r.width > 0 && r.height > 0)
        pixman_region32_union_rect(&out.r_, &out.r_, r.x, r.y, unsigned(r.width),
                                   unsigned(r.height));
    return out;
  }
  // Integer-valued CGRects only.
  static Region of(const std::vector<CGRect>& rects) {
    Region out;
    for (const auto& r : rects)
      if (!r.isEmpty())
        pixman_region32_union_rect(&out.r_, &out.r_, int(r.minX()), int(r.minY()),
                                   unsigned(r.width()), unsigned(r.height()));
    return out;
  }

  Region minus(const Region& o) const {
    Region out;
    pixman_region32_subtract(&out.r_, &r_, &o.r_);
    return out;
  }
  Region plus(const Region& o) const {
    Region out;
    pixman_region32_union(&out.r_, &r_, &o.r_);
    return out;
  }
  Region meet(const Region& o) const {
    Region out;
    pixman_region32_intersect(&out.r_, &r_, &o.r_);
    return out;
  }
  // pixman keeps regions in one canonical banded form, so two regions covering the same points are
  // equal however they were built.
  bool operator==(const Region& o) const { return pixman_region32_equal(&r_, &o.r_); }
  bool empty() const { return !pixman_region32_not_empty(&r_); }
  int64_t area() const {
    int n = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&r_, &n);
    int64_t sum = 0;
    for (int i = 0; i < n; ++i)
      sum += int64_t(boxes[i].x2 - boxes[i].x1) * (boxes[i].y2 - boxes[i].y1);
    return sum;
  }

 private:
  // Mutable because pixman's query functions may take a non-const pointer, and the const methods
  // have to pass this member to them.
  mutable pixman_region32_t r_;
};

inline int64_t areaSum(const std::vector<davoz::VDisplayPCI::Rect>& rects) {
  int64_t sum = 0;
  for (const auto& r : rects) sum += int64_t(r.width) * r.height;
  return sum;
}
inline int64_t areaSum(const std::vector<CGRect>& rects) {
  int64_t sum = 0;
  for (const auto& r : rects) sum += int64_t(r.width()) * int64_t(r.height());
  return sum;
}

// The pieces cover exactly `expected` and none overlaps another: their union equals it and
// their areas add up to its area.
template <class R>
::testing::AssertionResult coversExactly(const std::vector<R>& pieces, const Region& expected) {
  Region got = Region::of(pieces);
  if (!(got == expected))
    return ::testing::AssertionFailure() << "covered area differs from pixman's region";
  // The union hides overlaps but the sum does not: two identical 10x10 pieces cover the expected
  // 100 yet add up to 200. A piece of zero area passes both checks, so a caller that forbids empty
  // pieces must test for them itself.
  if (areaSum(pieces) != expected.area())
    return ::testing::AssertionFailure() << "pieces overlap: " << areaSum(pieces) << " vs "
                                         << expected.area();
  return ::testing::AssertionSuccess();
}

inline davoz::VDisplayPCI::Rect randomRect(std::mt19937& rng, int span, int maxSide,
                                           bool allowEmpty = true) {
  // With span 400 and maxSide 300, positions run from -150 to 400, so a rectangle can start at
  // negative coordinates.
  std::uniform_int_distribution<int> pos(-maxSide / 2, span);
  std::uniform_int_distribution<int> side(allowEmpty ? 0 : 1, maxSide);
  return {pos(rng), pos(rng), side(rng), side(rng)};
}

inline CGRect toCG(const davoz::VDisplayPCI::Rect& r) { return CGRect(r.x, r.y, r.width, r.height); }

}  // namespace seamless_test
