#pragma once
// Paths: sub-paths of lines and cubic or quadratic curves. Arcs, tangent arcs, ellipses and
// rounded rectangles are turned into cubic curves as they are added, so every consumer (the
// cairo rasteriser, the recording context, a test) sees the same elements.
#include <optional>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "platform/graphics/CGAffineTransform.h"

namespace graphics {

enum class CGPathElementType { moveToPoint, addLineToPoint, addQuadCurveToPoint, addCurveToPoint, closeSubpath };

struct CGPathElement {
  CGPathElementType type = CGPathElementType::moveToPoint;
  // moveTo and lineTo: the point; quad: control, end; cubic: control 1, control 2, end.
  std::vector<CGPoint> points;
  bool operator==(const CGPathElement&) const = default;
};

enum class CGPathFillRule { winding, evenOdd };

class CGPath {
 public:
  void move(CGPoint to);
  void addLine(CGPoint to);
  void addQuadCurve(CGPoint control, CGPoint to);
  void addCurve(CGPoint control1, CGPoint control2, CGPoint to);
  void closeSubpath();

  // An arc of the circle around `center` from `startAngle` to `endAngle` (radians, measured
  // from the positive x axis towards positive y). Clockwise means decreasing angles. A line
  // joins the current point to the arc's start; without a current point the arc starts a new
  // sub-path. A sweep of a full turn or more draws the whole circle once.
  void addArc(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise);
  // The tangent arc: a line from the current point towards `tangent1End`, then an arc of
  // `radius` tangent to both the line current point → tangent1End and the line tangent1End →
  // tangent2End. Ends at the second tangent point, not at tangent2End. When the three points are
  // collinear, coincide or the radius is zero, it is a straight line to `tangent1End`. Without
  // a current point it starts a sub-path at `tangent1End`.
  void addArcToPoint(CGPoint tangent1End, CGPoint tangent2End, CGFloat radius);
  void addRect(CGRect rect);
  // Counterclockwise from the right edge's midpoint.
  void addEllipse(CGRect rect);
  // A closed rounded rectangle; the corner sizes are limited to half the width and height.
  void addRoundedRect(CGRect rect, CGFloat cornerWidth, CGFloat cornerHeight);
  void addPath(const CGPath& path, const CGAffineTransform& transform = {});

  bool isEmpty() const { return elements_.empty(); }
  std::optional<CGPoint> currentPoint() const { return current_; }
  const std::vector<CGPathElement>& elements() const { return elements_; }
  // Holds every point of the path, control points included; null for an empty path.
  CGRect boundingBox() const;
  CGPath applying(const CGAffineTransform& transform) const;

  bool operator==(const CGPath&) const = default;

 private:
  void append(CGPathElementType type, std::vector<CGPoint> points);

  std::vector<CGPathElement> elements_;
  std::optional<CGPoint> current_;
  std::optional<CGPoint> subpathStart_;
};

}  // namespace graphics
