#pragma once
// The drawing context: a graphics-state stack (transform, colours, line style, blend mode,
// shadow, interpolation quality, clip), a current path, and the drawing calls. Points are
// in user space, y up; the current transform maps them to the context's device space, whose
// origin is the lower-left corner. Path points are transformed when they are added, the line
// width and dashes when the path is stroked, as the platform's contexts do.
//
// The back ends (a cairo bitmap, a recorder) implement the protected render calls; they get
// paths already in device space. One thread uses a context at a time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "platform/graphics/CGAffineTransform.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/CGPath.h"
#include "platform/graphics/NSFont.h"

namespace graphics {

enum class CGLineJoin { miter, round, bevel };
enum class CGBlendMode { normal, copy, clear };
enum class CGInterpolationQuality { defaultQuality, none, low, medium, high };

// Colours at locations 0...1, drawn from the first to the last.
struct CGGradient {
  std::vector<CGColor> colors;
  std::vector<CGFloat> locations;
  // Absent without colours, or when the locations are given but do not match the colours in
  // number. Without locations the colours are spread evenly from 0 to 1.
  static std::optional<CGGradient> create(std::vector<CGColor> colors, std::vector<CGFloat> locations = {});
  bool operator==(const CGGradient&) const = default;
};

struct CGGradientDrawingOptions {
  bool drawsBeforeStartLocation = false;
  bool drawsAfterEndLocation = false;
  bool operator==(const CGGradientDrawingOptions&) const = default;
};

struct CGShadow {
  CGSize offset;     // in the base space: not changed by the transform
  CGFloat blur = 0;  // the blur radius
  CGColor color = CGColor::black(1.0 / 3.0);
  bool operator==(const CGShadow&) const = default;
};

struct CGGState {
  CGAffineTransform ctm;
  CGColor fillColor = CGColor::black();
  CGColor strokeColor = CGColor::black();
  CGFloat lineWidth = 1;
  CGLineJoin lineJoin = CGLineJoin::miter;
  CGFloat miterLimit = 10;
  CGFloat lineDashPhase = 0;
  std::vector<CGFloat> lineDashLengths;
  CGBlendMode blendMode = CGBlendMode::normal;
  std::optional<CGShadow> shadow;
  CGInterpolationQuality interpolationQuality = CGInterpolationQuality::defaultQuality;
  bool operator==(const CGGState&) const = default;
};

class CGContext {
 public:
  virtual ~CGContext() = default;

  // The size of the device space in points.
  virtual CGSize size() const = 0;

  // Graphics state. An unbalanced restore does nothing.
  void saveGState();
  void restoreGState();
  const CGGState& gstate() const { return state_; }
  CGAffineTransform ctm() const { return state_.ctm; }
  void translateBy(CGFloat tx, CGFloat ty);
  void scaleBy(CGFloat sx, CGFloat sy);
  void rotate(CGFloat angle);
  void concatenate(const CGAffineTransform& transform);

  void setFillColor(CGColor color) { state_.fillColor = color; }
  void setStrokeColor(CGColor color) { state_.strokeColor = color; }
  void setLineWidth(CGFloat width) { state_.lineWidth = width; }
  void setLineJoin(CGLineJoin join) { state_.lineJoin = join; }
  void setMiterLimit(CGFloat limit) { state_.miterLimit = limit; }
  // No lengths (or only zeros) turn dashing off.
  void setLineDash(CGFloat phase, std::vector<CGFloat> lengths);
  void setBlendMode(CGBlendMode mode) { state_.blendMode = mode; }
  void setShadow(CGSize offset, CGFloat blur, std::optional<CGColor> color = std::nullopt);
  void setInterpolationQuality(CGInterpolationQuality quality) { state_.interpolationQuality = quality; }

  // The current path (kept in device space).
  void beginPath() { path_ = CGPath(); }
  void move(CGPoint to);
  void addLine(CGPoint to);
  void addCurve(CGPoint control1, CGPoint control2, CGPoint to);
  void addQuadCurve(CGPoint control, CGPoint to);
  void addArc(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise);
  void addArcToPoint(CGPoint tangent1End, CGPoint tangent2End, CGFloat radius);
  void addRect(CGRect rect);
  void addEllipse(CGRect rect);
  void addPath(const CGPath& path);
  void closePath() { path_.closeSubpath(); }
  // Tests check with it that painting consumed the path.
  bool isPathEmpty() const { return path_.isEmpty(); }
  // In user space; absent without a current point or when the transform cannot be inverted.
  std::optional<CGPoint> currentPointOfPath() const;
  // The current path as the back end receives it (device space).
  const CGPath& devicePath() const { return path_; }

  // Painting the current path consumes it.
  void fillPath(CGPathFillRule rule = CGPathFillRule::winding);
  void strokePath();
  void fillRect(CGRect rect);
  void fillEllipse(CGRect rect);
  void strokeRect(CGRect rect);
  void strokeEllipse(CGRect rect);
  // Intersects the clip with the current path (consumed).
  void clip(CGPathFillRule rule = CGPathFillRule::winding);

  // Both fill the whole clip.
  void drawLinearGradient(const CGGradient& gradient, CGPoint start, CGPoint end, CGGradientDrawingOptions options);
  void drawRadialGradient(const CGGradient& gradient, CGPoint startCenter, CGFloat startRadius, CGPoint endCenter,
                          CGFloat endRadius, CGGradientDrawingOptions options);
  // The whole image scaled into `rect`, right side up.
  void drawImage(const CGImage& image, CGRect rect);
  // One line of text (or lines split at line feeds) whose layout box has its lower-left corner
  // at `origin`; returns the box's size (the same as `textSize`).
  CGSize drawText(const std::string& text, CGPoint origin, const NSFont& font, CGColor color);

 protected:
  explicit CGContext(CGAffineTransform baseCTM = {}) { state_.ctm = baseCTM; }

  virtual void renderFill(const CGPath& devicePath, CGPathFillRule rule) = 0;
  virtual void renderStroke(const CGPath& devicePath) = 0;
  virtual void renderClip(const CGPath& devicePath, CGPathFillRule rule) = 0;
  // Gradients, images and text are given in user space with the state's transform.
  virtual void renderLinearGradient(const CGGradient& gradient, CGPoint start, CGPoint end,
                                    CGGradientDrawingOptions options) = 0;
  virtual void renderRadialGradient(const CGGradient& gradient, CGPoint startCenter, CGFloat startRadius,
                                    CGPoint endCenter, CGFloat endRadius, CGGradientDrawingOptions options) = 0;
  virtual void renderImage(const CGImage& image, CGRect rect) = 0;
  virtual void renderText(const std::string& text, CGPoint origin, const NSFont& font, CGColor color,
                          CGSize box) = 0;
  // The back end's own part of the state (the clip) is saved and restored with the rest.
  virtual void backendSave() = 0;
  virtual void backendRestore() = 0;

 private:
  // Appends a path built in user space, transformed; `skipLeadingMove` drops its first move,
  // which only repeated the current point.
  void appendUserPath(const CGPath& userPath, bool skipLeadingMove);

  CGGState state_;
  std::vector<CGGState> stack_;
  CGPath path_;
};

}  // namespace graphics
