#pragma once
// A drawing context over a bitmap in one of the two pixel layouts, rasterised by cairo. Row 0
// of the memory is the top of the picture; user space starts with its origin at the lower-left
// corner and one unit per pixel.
#include <array>
#include <memory>
#include <span>

#include "platform/graphics/CGContext.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace graphics {

class CGBitmapContext final : public CGContext {
 public:
  // A zeroed bitmap (transparent, or black for BGRX) with rows of width * 4 bytes. Absent when
  // an edge is below 1 or above CGImage::kMaxDimension, or memory cannot be had.
  static std::shared_ptr<CGBitmapContext> create(int width, int height, PixelLayout layout);
  // Over memory the caller owns and keeps alive (a shared surface, a frame buffer). Absent for
  // the sizes above, or when bytesPerRow is below width * 4 or not a multiple of 4.
  static std::shared_ptr<CGBitmapContext> create(uint8_t* data, int width, int height, int bytesPerRow,
                                                 PixelLayout layout);
  ~CGBitmapContext() override;
  CGBitmapContext(const CGBitmapContext&) = delete;
  CGBitmapContext& operator=(const CGBitmapContext&) = delete;

  CGSize size() const override { return {static_cast<CGFloat>(width_), static_cast<CGFloat>(height_)}; }
  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerRow() const { return bytesPerRow_; }
  PixelLayout layout() const { return layout_; }
  // The pixels as drawn so far; call `markDirty` after writing them from outside.
  std::span<uint8_t> data();
  void markDirty();
  // {blue, green, red, fourth byte} at column x of memory row `row` (0 = top).
  std::array<uint8_t, 4> pixel(int x, int row);
  // A copy of the bitmap as it is now.
  std::shared_ptr<const CGImage> makeImage();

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
  void backendSave() override;
  void backendRestore() override;

 private:
  CGBitmapContext(cairo_surface_t* surface, int width, int height, int bytesPerRow, PixelLayout layout);
  // Runs `draw` with the blend mode, and through an offscreen layer when the state has a
  // shadow, so that the shape as a whole casts it.
  template <typename Draw>
  void paintShape(Draw&& draw);
  bool userSpaceUsable() const;

  cairo_surface_t* surface_;
  cairo_t* cr_;
  int width_, height_, bytesPerRow_;
  PixelLayout layout_;
};

}  // namespace graphics
