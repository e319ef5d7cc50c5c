#pragma once
// The platform's plane geometry: points, sizes and rectangles in double precision, origin at the
// lower left, as window frames, view bounds and screen areas are given to the decision code.
//
// A rectangle may have a negative width or height; the edge accessors and `intersection` read it
// standardised (the origin moved to the smaller corner), while == compares the stored fields.
#include <algorithm>
#include <cmath>
#include <limits>

using CGFloat = double;

struct CGPoint {
  CGFloat x = 0;
  CGFloat y = 0;
  bool operator==(const CGPoint&) const = default;
};

struct CGSize {
  CGFloat width = 0;
  CGFloat height = 0;
  bool operator==(const CGSize&) const = default;
};

struct CGRect {
  CGPoint origin;
  CGSize size;

  constexpr CGRect() = default;
  constexpr CGRect(CGPoint o, CGSize s) : origin(o), size(s) {}
  constexpr CGRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height)
      : origin{x, y}, size{width, height} {}

  // The rectangle with no position that `intersection` answers for disjoint rectangles.
  static CGRect null() {
    constexpr CGFloat inf = std::numeric_limits<CGFloat>::infinity();
    return CGRect(inf, inf, 0, 0);
  }
  bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  // Null, or without area.
  bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

  CGFloat width() const { return std::fabs(size.width); }
  CGFloat height() const { return std::fabs(size.height); }
  CGFloat minX() const { return std::min(origin.x, origin.x + size.width); }
  CGFloat maxX() const { return std::max(origin.x, origin.x + size.width); }
  CGFloat midX() const { return (minX() + maxX()) / 2; }
  CGFloat minY() const { return std::min(origin.y, origin.y + size.height); }
  CGFloat maxY() const { return std::max(origin.y, origin.y + size.height); }
  CGFloat midY() const { return (minY() + maxY()) / 2; }

  CGRect standardized() const { return CGRect(minX(), minY(), width(), height()); }

  // The common part; null when the rectangles do not meet (rectangles that only touch give a
  // rectangle of zero width or height).
  CGRect intersection(const CGRect& other) const {
    if (isNull() || other.isNull()) return null();
    CGFloat x0 = std::max(minX(), other.minX()), x1 = std::min(maxX(), other.maxX());
    CGFloat y0 = std::max(minY(), other.minY()), y1 = std::min(maxY(), other.maxY());
    if (x0 > x1 || y0 > y1) return null();
    return CGRect(x0, y0, x1 - x0, y1 - y0);
  }

  // The smallest rectangle holding both; a null operand contributes nothing.
  CGRect unionWith(const CGRect& other) const {
    if (isNull()) return other.isNull() ? null() : other.standardized();
    if (other.isNull()) return standardized();
    CGFloat x0 = std::min(minX(), other.minX()), x1 = std::max(maxX(), other.maxX());
    CGFloat y0 = std::min(minY(), other.minY()), y1 = std::max(maxY(), other.maxY());
    return CGRect(x0, y0, x1 - x0, y1 - y0);
  }
  // Whether the point lies inside: minX <= x < maxX and minY <= y < maxY.
  bool contains(CGPoint p) const {
    return !isNull() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }

  bool operator==(const CGRect&) const = default;
};
