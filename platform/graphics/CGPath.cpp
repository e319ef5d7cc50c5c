/*
 * Builds paths as a list of moves, lines, curves and closes, reducing arcs, ellipses and rounded
 * corners to cubic curves. The shape methods go through the basic ones, which keep the current
 * point and the sub-path's start in step with the element list. The tangent arc works out its
 * centre and angles and leaves the drawing to the circular arc. Appending another path replays its
 * elements through the same basic methods, so the tracked points stay right after a transform as
 * well.
 */
#include "platform/graphics/CGPath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace graphics {

namespace {

constexpr CGFloat kTwoPi = 2 * std::numbers::pi;
// Control-point distance for a cubic approximating a quarter of a unit circle.
constexpr CGFloat kQuarterKappa = 0.5522847498307936;

bool samePoint(CGPoint a, CGPoint b) { return std::fabs(a.x - b.x) < 1e-9 && std::fabs(a.y - b.y) < 1e-9; }

}  // namespace

void CGPath::append(CGPathElementType type, std::vector<CGPoint> points) {
  elements_.push_back({type, std::move(points)});
}

void CGPath::move(CGPoint to) {
  append(CGPathElementType::moveToPoint, {to});
  current_ = to;
  subpathStart_ = to;
}

void CGPath::addLine(CGPoint to) {
  // With nothing to draw from, the line's end becomes the start of a sub-path.
  if (!current_) return move(to);
  append(CGPathElementType::addLineToPoint, {to});
  current_ = to;
}

void CGPath::addQuadCurve(CGPoint control, CGPoint to) {
  // Gives the curve a starting point when there is none: its own control point.
  if (!current_) move(control);
  append(CGPathElementType::addQuadCurveToPoint, {control, to});
  current_ = to;
}

void CGPath::addCurve(CGPoint control1, CGPoint control2, CGPoint to) {
  if (!current_) move(control1);
  append(CGPathElementType::addCurveToPoint, {control1, control2, to});
  current_ = to;
}

void CGPath::closeSubpath() {
  if (!current_) return;
  append(CGPathElementType::closeSubpath, {});
  // A line added after closing therefore continues from the sub-path's start without a new move.
  current_ = subpathStart_;
}

void CGPath::addArc(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise) {
  if (!std::isfinite(radius) || !std::isfinite(startAngle) || !std::isfinite(endAngle)) return;
  radius = std::fabs(radius);
  CGFloat sweep = endAngle - startAngle;
  // Brings the sweep into 0 to a full turn for increasing angles. From 0 to -π/2 the sweep is
  // -π/2, which becomes 3π/2, the long way round.
  if (!clockwise) {
    if (sweep >= kTwoPi) sweep = kTwoPi;
    else if (sweep < 0) {
      sweep = std::fmod(sweep, kTwoPi) + kTwoPi;
      // A sweep of exactly minus one turn leaves remainder 0 and would come out as a full circle;
      // it counts as an empty arc.
      if (sweep >= kTwoPi) sweep = 0;
    }
  } else {
    // The mirror image for decreasing angles: the sweep ends between minus a full turn and 0.
    if (sweep <= -kTwoPi) sweep = -kTwoPi;
    else if (sweep > 0) {
      sweep = std::fmod(sweep, kTwoPi) - kTwoPi;
      if (sweep <= -kTwoPi) sweep = 0;
    }
  }
  auto at = [&](CGFloat angle) {
    return CGPoint{center.x + radius * std::cos(angle), center.y + radius * std::sin(angle)};
  };
  CGPoint start = at(startAngle);
  if (current_) {
    // Skips a zero-length line when the current point already lies on the arc's start.
    if (!samePoint(*current_, start)) addLine(start);
  } else {
    move(start);
  }
  // The joining line or move above remains even when there is no arc to draw.
  if (sweep == 0 || radius == 0) return;
  // Pieces of at most a quarter turn keep the cubic within a tiny fraction of the circle.
  int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / (std::numbers::pi / 2) - 1e-9)));
  // Signed, so a clockwise arc steps through decreasing angles. A sweep of 3π/2 makes three pieces
  // of π/2 each.
  CGFloat step = sweep / pieces;
  // Handle length for one piece: a quarter turn of a unit circle gives 4/3 * tan(π/8), about
  // 0.5523, the same as kQuarterKappa. It turns negative with step, which points the handles along
  // a clockwise arc.
  CGFloat k = 4.0 / 3.0 * std::tan(step / 4) * radius;
  CGFloat a0 = startAngle;
  for (int i = 0; i < pieces; ++i) {
    CGFloat a1 = a0 + step;
    CGPoint p0 = at(a0), p3 = at(a1);
    // (-sin, cos) is the circle's tangent, so neighbouring pieces meet without a kink.
    CGPoint c1{p0.x - k * std::sin(a0), p0.y + k * std::cos(a0)};
    CGPoint c2{p3.x + k * std::sin(a1), p3.y - k * std::cos(a1)};
    addCurve(c1, c2, p3);
    a0 = a1;
  }
}

void CGPath::addArcToPoint(CGPoint t1, CGPoint t2, CGFloat radius) {
  if (!current_) {
    move(t1);
    return;
  }
  CGPoint p0 = *current_;
  CGFloat ux = p0.x - t1.x, uy = p0.y - t1.y;  // towards the current point
  CGFloat vx = t2.x - t1.x, vy = t2.y - t1.y;  // towards the second end
  CGFloat lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
  CGFloat cross = ux * vy - uy * vx;
  // The cross product is lu * lv times the sine of the angle, so comparing it with lu * lv makes
  // the collinearity test independent of scale. The same branch keeps the divisions by lu and lv
  // below away from zero.
  if (!(radius > 0) || !std::isfinite(radius) || lu == 0 || lv == 0 || std::fabs(cross) < 1e-12 * lu * lv) {
    addLine(t1);
    return;
  }
  ux /= lu; uy /= lu; vx /= lv; vy /= lv;
  CGFloat cosTheta = std::clamp(ux * vx + uy * vy, -1.0, 1.0);
  CGFloat theta = std::acos(cosTheta);  // the corner's opening angle
  // Distance from the corner to both tangent points. For (0,0), (10,0), (10,10) and radius 5 the
  // angle is 90 degrees and dist is 5, giving tangent points (5,0) and (10,5).
  CGFloat dist = radius / std::tan(theta / 2);
  CGPoint tp1{t1.x + ux * dist, t1.y + uy * dist};
  CGPoint tp2{t1.x + vx * dist, t1.y + vy * dist};
  CGFloat bx = ux + vx, by = uy + vy, lb = std::hypot(bx, by);
  CGFloat cd = radius / std::sin(theta / 2);
  // The centre lies on the corner's bisector. In the same example cd is about 7.07, which puts it
  // at (5,5).
  CGPoint center{t1.x + bx / lb * cd, t1.y + by / lb * cd};
  // Turning left (seen along the path p0 → t1 → t2) goes counterclockwise round the centre.
  CGFloat turn = (t1.x - p0.x) * (t2.y - t1.y) - (t1.y - p0.y) * (t2.x - t1.x);
  bool clockwise = turn < 0;
  // atan2 may put the two angles either side of its jump at π; addArc corrects the sweep from the
  // direction passed to it.
  CGFloat a0 = std::atan2(tp1.y - center.y, tp1.x - center.x);
  CGFloat a1 = std::atan2(tp2.y - center.y, tp2.x - center.x);
  if (!samePoint(p0, tp1)) addLine(tp1);
  addArc(center, radius, a0, a1, clockwise);
}

void CGPath::addRect(CGRect rect) {
  CGRect r = rect.standardized();
  move({r.minX(), r.minY()});
  addLine({r.maxX(), r.minY()});
  addLine({r.maxX(), r.maxY()});
  addLine({r.minX(), r.maxY()});
  closeSubpath();
}

void CGPath::addEllipse(CGRect rect) {
  CGRect r = rect.standardized();
  CGFloat rx = r.width() / 2, ry = r.height() / 2, cx = r.midX(), cy = r.midY();
  CGFloat kx = rx * kQuarterKappa, ky = ry * kQuarterKappa;
  move({cx + rx, cy});
  // Four quarter curves; the last ends on the starting point, so closing adds no visible edge.
  addCurve({cx + rx, cy + ky}, {cx + kx, cy + ry}, {cx, cy + ry});
  addCurve({cx - kx, cy + ry}, {cx - rx, cy + ky}, {cx - rx, cy});
  addCurve({cx - rx, cy - ky}, {cx - kx, cy - ry}, {cx, cy - ry});
  addCurve({cx + kx, cy - ry}, {cx + rx, cy - ky}, {cx + rx, cy});
  closeSubpath();
}

void CGPath::addRoundedRect(CGRect rect, CGFloat cornerWidth, CGFloat cornerHeight) {
  CGRect r = rect.standardized();
  // Each axis is limited separately: corners of 30 by 30 in a 100 by 20 rectangle become 30 by 10.
  CGFloat rx = std::clamp(cornerWidth, 0.0, r.width() / 2);
  CGFloat ry = std::clamp(cornerHeight, 0.0, r.height() / 2);
  if (rx == 0 || ry == 0) return addRect(r);
  CGFloat kx = rx * kQuarterKappa, ky = ry * kQuarterKappa;
  CGFloat x0 = r.minX(), x1 = r.maxX(), y0 = r.minY(), y1 = r.maxY();
  move({x0 + rx, y0});
  addLine({x1 - rx, y0});
  addCurve({x1 - rx + kx, y0}, {x1, y0 + ry - ky}, {x1, y0 + ry});
  addLine({x1, y1 - ry});
  addCurve({x1, y1 - ry + ky}, {x1 - rx + kx, y1}, {x1 - rx, y1});
  addLine({x0 + rx, y1});
  addCurve({x0 + rx - kx, y1}, {x0, y1 - ry + ky}, {x0, y1 - ry});
  addLine({x0, y0 + ry});
  addCurve({x0, y0 + ry - ky}, {x0 + rx - kx, y0}, {x0 + rx, y0});
  closeSubpath();
}

void CGPath::addPath(const CGPath& path, const CGAffineTransform& transform) {
  for (const CGPathElement& e : path.elements_) {
    std::vector<CGPoint> pts;
    // Mapping the control points is enough, because an affine transform of a Bézier curve is the
    // curve of its transformed points.
    for (CGPoint p : e.points) pts.push_back(transform.apply(p));
    switch (e.type) {
      case CGPathElementType::moveToPoint: move(pts[0]); break;
      case CGPathElementType::addLineToPoint: addLine(pts[0]); break;
      case CGPathElementType::addQuadCurveToPoint: addQuadCurve(pts[0], pts[1]); break;
      case CGPathElementType::addCurveToPoint: addCurve(pts[0], pts[1], pts[2]); break;
      case CGPathElementType::closeSubpath: closeSubpath(); break;
    }
  }
}

CGRect CGPath::boundingBox() const {
  // The null rectangle adds nothing to a union; starting from a zero rectangle would pull the
  // origin into the box.
  CGRect box = CGRect::null();
  for (const CGPathElement& e : elements_)
    for (CGPoint p : e.points) box = box.unionWith(CGRect(p.x, p.y, 0, 0));
  return box;
}

CGPath CGPath::applying(const CGAffineTransform& transform) const {
  CGPath out;
  out.addPath(*this, transform);
  return out;
}

}  // namespace graphics
