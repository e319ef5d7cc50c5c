#pragma once
// A context that draws nothing and keeps every drawing call with the state it was made in, so
// tests can check the geometry a drawing produces (paths in device space, y up).
#include <vector>

#include "platform/graphics/CGContext.h"

namespace graphics {

class CGRecordingContext final : public CGContext {
 public:
  enum class Kind { fill, stroke, clip, linearGradient, radialGradient, image, text };

  struct Operation {
    Kind kind = Kind::fill;
    CGGState state;                         // the graphics state when the call was made
    int clipDepth = 0;                      // clips in effect, this one included for a clip
    CGPath path;                            // fill, stroke, clip: in device space
    CGPathFillRule rule = CGPathFillRule::winding;
    CGRect deviceBounds = CGRect::null();   // the device-space box the call can touch
    // Gradients (user space).
    std::optional<CGGradient> gradient;
    CGPoint start, end;
    CGFloat startRadius = 0, endRadius = 0;
    CGGradientDrawingOptions options;
    // Images and text (user space).
    CGRect rect;
    int imageWidth = 0, imageHeight = 0;
    std::string text;
    NSFont font;
    CGColor textColor;
  };

  explicit CGRecordingContext(CGSize size, CGAffineTransform baseCTM = {}) : CGContext(baseCTM), size_(size) {}

  CGSize size() const override { return size_; }
  const std::vector<Operation>& operations() const { return ops_; }
  std::vector<Operation> operations(Kind kind) const;

 protected:
  void renderFill(const CGPath& devicePath, CGPathFillRule rule) override;
  void renderStroke(const CGPath& devicePath) override;
  void renderClip(const CGPath& devicePath, CGPathFillRule rule) override;
  void renderLinearGradient(const CGGradient& gradient, CGPoint start, CGPoint end,
                            CGGradientDrawingOptions options) override;
  void renderRadialGradient(const CGGradient& gradient, CGPoint startCenter, CGFloat startRadius, CGPoint endCenter,
                            CGFloat endRadius, CGGradientDrawingOptions options) override;
  void renderImage(const CGImage& image, CGRect rect) override;
  void renderText(const std::string& text, CGPoint origin, const NSFont& font, CGColor color, CGSize box) override;
  void backendSave() override { clipStack_.push_back(clipDepth_); }
  void backendRestore() override;

 private:
  Operation& record(Kind kind);
  CGRect deviceBoxOf(CGRect userRect) const;

  CGSize size_;
  std::vector<Operation> ops_;
  int clipDepth_ = 0;
  std::vector<int> clipStack_;
};

}  // namespace graphics
