#pragma once
// Affine transforms of the plane, as the drawing context's current transform matrix (CTM) uses
// them: x' = a*x + c*y + tx, y' = b*x + d*y + ty.
#include <cmath>

#include "platform/geometry/CGGeometry.h"

namespace graphics {

struct CGAffineTransform {
  CGFloat a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static CGAffineTransform identity() { return {}; }
  static CGAffineTransform translation(CGFloat x, CGFloat y) { return {1, 0, 0, 1, x, y}; }
  static CGAffineTransform scale(CGFloat sx, CGFloat sy) { return {sx, 0, 0, sy, 0, 0}; }
  static CGAffineTransform rotation(CGFloat angle) {
    CGFloat cs = std::cos(angle), sn = std::sin(angle);
    return {cs, sn, -sn, cs, 0, 0};
  }

  // `t` applied first, then this one: the result of prepending `t` (what translateBy and friends
  // do to a context's CTM).
  CGAffineTransform prepending(const CGAffineTransform& t) const { return t.concatenating(*this); }
  // This one applied first, then `t`.
  CGAffineTransform concatenating(const CGAffineTransform& t) const {
    return {a * t.a + b * t.c,         a * t.b + b * t.d,         c * t.a + d * t.c,
            c * t.b + d * t.d,         tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
  }
  CGPoint apply(CGPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  // The transform's effect on a distance, for line widths: the geometric mean of the scales.
  CGFloat lengthScale() const { return std::sqrt(std::fabs(a * d - b * c)); }
  // Tests check recorded transforms with it.
  bool isIdentity() const { return *this == CGAffineTransform{}; }

  bool operator==(const CGAffineTransform&) const = default;
};

}  // namespace graphics
