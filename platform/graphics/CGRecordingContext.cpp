/*
 * Records drawing calls as a list of operations instead of producing pixels. Each render call
 * appends an entry through record, which captures the graphics state and clip depth of that
 * moment, and then fills in the fields for its kind. Fills, strokes and clips keep their
 * device-space path, while images and text keep user-space rectangles plus a box mapped to device
 * space. The clip depth grows with each clip and returns to its saved value on restore.
 */
#include "platform/graphics/CGRecordingContext.h"

namespace graphics {

// Returns copies in drawing order, so the list can be kept while recording goes on.
std::vector<CGRecordingContext::Operation> CGRecordingContext::operations(Kind kind) const {
  std::vector<Operation> out;
  for (const Operation& op : ops_)
    if (op.kind == kind) out.push_back(op);
  return out;
}

// The reference points at the newest entry; callers fill it in before anything else is recorded.
CGRecordingContext::Operation& CGRecordingContext::record(Kind kind) {
  Operation op;
  op.kind = kind;
  op.state = gstate();
  op.clipDepth = clipDepth_;
  ops_.push_back(std::move(op));
  return ops_.back();
}

CGRect CGRecordingContext::deviceBoxOf(CGRect userRect) const {
  CGPath p;
  p.addRect(userRect);
  // Going through a path maps all four corners, so a 10 by 10 square turned by 45 degrees gives a
  // box about 14.14 wide.
  return p.applying(ctm()).boundingBox();
}

void CGRecordingContext::renderFill(const CGPath& devicePath, CGPathFillRule rule) {
  Operation& op = record(Kind::fill);
  op.path = devicePath;
  op.rule = rule;
  op.deviceBounds = devicePath.boundingBox();
}

void CGRecordingContext::renderStroke(const CGPath& devicePath) {
  Operation& op = record(Kind::stroke);
  op.path = devicePath;
  // Bounds the path itself; the line width is not added.
  op.deviceBounds = devicePath.boundingBox();
}

void CGRecordingContext::renderClip(const CGPath& devicePath, CGPathFillRule rule) {
  // Raised before recording, so the clip's own entry already carries the new depth.
  ++clipDepth_;
  Operation& op = record(Kind::clip);
  op.path = devicePath;
  op.rule = rule;
  op.deviceBounds = devicePath.boundingBox();
}

void CGRecordingContext::renderLinearGradient(const CGGradient& gradient, CGPoint start, CGPoint end,
                                              CGGradientDrawingOptions options) {
  Operation& op = record(Kind::linearGradient);
  op.gradient = gradient;
  op.start = start;
  op.end = end;
  op.options = options;
  // A gradient has no outline of its own, so its bounds are the whole device area, not narrowed by
  // the clip.
  op.deviceBounds = CGRect(0, 0, size_.width, size_.height);
}

void CGRecordingContext::renderRadialGradient(const CGGradient& gradient, CGPoint startCenter, CGFloat startRadius,
                                              CGPoint endCenter, CGFloat endRadius, CGGradientDrawingOptions options) {
  Operation& op = record(Kind::radialGradient);
  op.gradient = gradient;
  op.start = startCenter;
  op.end = endCenter;
  op.startRadius = startRadius;
  op.endRadius = endRadius;
  op.options = options;
  op.deviceBounds = CGRect(0, 0, size_.width, size_.height);
}

void CGRecordingContext::renderImage(const CGImage& image, CGRect rect) {
  Operation& op = record(Kind::image);
  op.rect = rect;
  // The size is kept, not the pixels.
  op.imageWidth = image.width();
  op.imageHeight = image.height();
  op.deviceBounds = deviceBoxOf(rect);
}

void CGRecordingContext::renderText(const std::string& text, CGPoint origin, const NSFont& font, CGColor color,
                                    CGSize box) {
  Operation& op = record(Kind::text);
  op.rect = CGRect(origin, box);
  op.text = text;
  op.font = font;
  op.textColor = color;
  op.deviceBounds = deviceBoxOf(op.rect);
}

void CGRecordingContext::backendRestore() {
  if (clipStack_.empty()) return;
  clipDepth_ = clipStack_.back();
  clipStack_.pop_back();
}

}  // namespace graphics
