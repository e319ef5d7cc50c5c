/*
 * Keeps the graphics state and the current path, and hands finished drawing requests to the back
 * end's render calls. Path points pass through the transform in force when they are added, so a
 * later transform change leaves them where they are. Painting and clipping send the device-space
 * path on and then start a new one. Gradients, images and text go on in user space instead, and
 * the back end applies the transform itself. Saving and restoring cover the state and the back
 * end's share of it, but not the current path.
 */
#include "platform/graphics/CGContext.h"

#include <algorithm>
#include <cmath>

namespace graphics {

std::optional<CGGradient> CGGradient::create(std::vector<CGColor> colors, std::vector<CGFloat> locations) {
  if (colors.empty()) return std::nullopt;
  if (locations.empty()) {
    // Three colours get 0, 0.5 and 1; a single colour gets 0, which avoids dividing zero by zero.
    for (size_t i = 0; i < colors.size(); ++i)
      locations.push_back(colors.size() == 1 ? 0.0 : static_cast<CGFloat>(i) / static_cast<CGFloat>(colors.size() - 1));
  }
  if (locations.size() != colors.size()) return std::nullopt;
  // Clamping alone would let NaN through, so non-finite locations are set to 0 first.
  for (CGFloat& l : locations) l = std::isfinite(l) ? std::clamp(l, 0.0, 1.0) : 0.0;
  return CGGradient{std::move(colors), std::move(locations)};
}

void CGContext::saveGState() {
  stack_.push_back(state_);
  backendSave();
}

void CGContext::restoreGState() {
  // Returning before backendRestore keeps the back end's saved states in step with this stack.
  if (stack_.empty()) return;
  state_ = stack_.back();
  stack_.pop_back();
  backendRestore();
}

void CGContext::translateBy(CGFloat tx, CGFloat ty) { concatenate(CGAffineTransform::translation(tx, ty)); }
void CGContext::scaleBy(CGFloat sx, CGFloat sy) { concatenate(CGAffineTransform::scale(sx, sy)); }
void CGContext::rotate(CGFloat angle) { concatenate(CGAffineTransform::rotation(angle)); }
void CGContext::concatenate(const CGAffineTransform& transform) { state_.ctm = state_.ctm.prepending(transform); }

void CGContext::setLineDash(CGFloat phase, std::vector<CGFloat> lengths) {
  bool any = false;
  for (CGFloat l : lengths) {
    // Written as a negation so that NaN fails too; returning here leaves the previous dash pattern
    // and phase untouched.
    if (!(l >= 0) || !std::isfinite(l)) return;  // a negative or non-finite length is refused
    any = any || l > 0;
  }
  state_.lineDashPhase = std::isfinite(phase) ? phase : 0;
  // Lengths {0, 0} become an empty list, which means a solid line, while {4, 0} is stored as
  // given.
  state_.lineDashLengths = any ? std::move(lengths) : std::vector<CGFloat>{};
}

void CGContext::setShadow(CGSize offset, CGFloat blur, std::optional<CGColor> color) {
  CGShadow s;
  s.offset = offset;
  s.blur = std::isfinite(blur) ? std::max(0.0, blur) : 0.0;
  // Without a colour the shadow keeps its default, black at one third alpha; it is not switched
  // off.
  if (color) s.color = *color;
  state_.shadow = s;
}

void CGContext::move(CGPoint to) { path_.move(state_.ctm.apply(to)); }
void CGContext::addLine(CGPoint to) { path_.addLine(state_.ctm.apply(to)); }
void CGContext::addCurve(CGPoint c1, CGPoint c2, CGPoint to) {
  path_.addCurve(state_.ctm.apply(c1), state_.ctm.apply(c2), state_.ctm.apply(to));
}
void CGContext::addQuadCurve(CGPoint c, CGPoint to) { path_.addQuadCurve(state_.ctm.apply(c), state_.ctm.apply(to)); }

void CGContext::addArc(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise) {
  // Built in user space, where the arc is circular, then carried to device space; a current
  // point joins it with a line as in the path itself.
  CGPath arc;
  // Seeding the temporary path with the current point lets CGPath::addArc add the joining line
  // itself.
  if (auto cp = currentPointOfPath()) arc.move(*cp);
  arc.addArc(center, radius, startAngle, endAngle, clockwise);
  // The seed move is dropped on appending, since a second move would split the sub-path. path_ has
  // not changed since the check above, so both calls give the same answer.
  appendUserPath(arc, currentPointOfPath().has_value());
}

void CGContext::addArcToPoint(CGPoint tangent1End, CGPoint tangent2End, CGFloat radius) {
  CGPath arc;
  // Read once, before anything is appended, because it decides both the seed and whether that seed
  // is dropped later.
  auto cp = currentPointOfPath();
  if (cp) arc.move(*cp);
  arc.addArcToPoint(tangent1End, tangent2End, radius);
  appendUserPath(arc, cp.has_value());
}

void CGContext::appendUserPath(const CGPath& userPath, bool skipLeadingMove) {
  bool first = true;
  for (const CGPathElement& e : userPath.elements()) {
    // Applies to the first element alone; later moves start real sub-paths and are kept.
    if (first && skipLeadingMove && e.type == CGPathElementType::moveToPoint) {
      first = false;
      continue;
    }
    first = false;
    // closeSubpath carries no points, so pts stays empty there and its case must not index it.
    std::vector<CGPoint> pts;
    for (CGPoint p : e.points) pts.push_back(state_.ctm.apply(p));
    switch (e.type) {
      case CGPathElementType::moveToPoint: path_.move(pts[0]); break;
      case CGPathElementType::addLineToPoint: path_.addLine(pts[0]); break;
      case CGPathElementType::addQuadCurveToPoint: path_.addQuadCurve(pts[0], pts[1]); break;
      case CGPathElementType::addCurveToPoint: path_.addCurve(pts[0], pts[1], pts[2]); break;
      case CGPathElementType::closeSubpath: path_.closeSubpath(); break;
    }
  }
}

void CGContext::addRect(CGRect rect) {
  CGPath p;
  p.addRect(rect);
  path_.addPath(p, state_.ctm);
}

void CGContext::addEllipse(CGRect rect) {
  CGPath p;
  p.addEllipse(rect);
  path_.addPath(p, state_.ctm);
}

void CGContext::addPath(const CGPath& path) { path_.addPath(path, state_.ctm); }

std::optional<CGPoint> CGContext::currentPointOfPath() const {
  auto cp = path_.currentPoint();
  if (!cp) return std::nullopt;
  const CGAffineTransform& m = state_.ctm;
  // Inverts the matrix by its determinant. With scale 2 and translation (10, 0), device point (14,
  // 6) gives x = 4, y = 6 and det = 4, hence user point (2, 3).
  CGFloat det = m.a * m.d - m.b * m.c;
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  CGFloat x = cp->x - m.tx, y = cp->y - m.ty;
  return CGPoint{(m.d * x - m.c * y) / det, (m.a * y - m.b * x) / det};
}

void CGContext::fillPath(CGPathFillRule rule) {
  // An empty path causes no render call, but the path is reset either way.
  if (!path_.isEmpty()) renderFill(path_, rule);
  beginPath();
}

void CGContext::strokePath() {
  if (!path_.isEmpty()) renderStroke(path_);
  beginPath();
}

void CGContext::fillRect(CGRect rect) {
  // Drops whatever path was being built, so the rectangle is painted alone.
  beginPath();
  addRect(rect);
  fillPath();
}

void CGContext::fillEllipse(CGRect rect) {
  beginPath();
  addEllipse(rect);
  fillPath();
}

void CGContext::strokeRect(CGRect rect) {
  beginPath();
  addRect(rect);
  strokePath();
}

void CGContext::strokeEllipse(CGRect rect) {
  beginPath();
  addEllipse(rect);
  strokePath();
}

void CGContext::clip(CGPathFillRule rule) {
  renderClip(path_, rule);  // an empty path clips everything away
  beginPath();
}

void CGContext::drawLinearGradient(const CGGradient& gradient, CGPoint start, CGPoint end,
                                   CGGradientDrawingOptions options) {
  renderLinearGradient(gradient, start, end, options);
}

void CGContext::drawRadialGradient(const CGGradient& gradient, CGPoint startCenter, CGFloat startRadius,
                                   CGPoint endCenter, CGFloat endRadius, CGGradientDrawingOptions options) {
  // The negated comparisons reject NaN radii along with negative ones.
  if (!(startRadius >= 0) || !(endRadius >= 0)) return;
  renderRadialGradient(gradient, startCenter, startRadius, endCenter, endRadius, options);
}

void CGContext::drawImage(const CGImage& image, CGRect rect) {
  if (rect.isEmpty()) return;
  renderImage(image, rect.standardized());
}

CGSize CGContext::drawText(const std::string& text, CGPoint origin, const NSFont& font, CGColor color) {
  // Measured before the empty check, so empty text still returns what textSize reports although
  // nothing is rendered.
  CGSize box = textSize(text, font);
  if (!text.empty()) renderText(text, origin, font, color, box);
  return box;
}

}  // namespace graphics
