#pragma once
// The two views of a seamless panel. The surface view shows the panel's crop of the shared guest
// frame (the frame object is shared by every panel, only the contents rectangle differs), masks
// the parts that other guest windows cover and rounds notification cards, keeps its own cursor,
// and hands every mouse and key event of the panel to the seamless-mode controller. The underlay
// view sits below it while a drag passes over the window and never takes the mouse.
//
// Main thread only. Every setter compares with the current value first, so an unchanged window
// list costs no drawing.
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Cursor.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "vmm/seamless/CoherenceToast.h"

namespace pivla {

class CoherenceWindow;

class CoherenceSurfaceView : public ui::NSView {
 public:
  using Contents = ui::CALayer::Contents;
  static std::shared_ptr<CoherenceSurfaceView> make(CGRect frame);

  std::weak_ptr<CoherenceWindow> owner;
  std::shared_ptr<ui::NSCursor> cursor;
  // View-local rectangles (points) that stay visible; none: no occlusion mask.
  std::optional<std::vector<CGRect>> visibleRegion;
  // View-local card rectangles of a notification or popup window.
  std::optional<std::vector<CGRect>> cards;
  CGFloat cardRadius = davoz::CoherenceToast::cornerRadius;

  void setContents(const Contents& contents, CGRect contentsRect, double scale);
  void setCornerRadius(CGFloat radius);
  void setBorder(bool on);
  void updateMask();

  // How many times contents were handed to the layer (repeated identical images do not count).
  uint64_t contentsSets() const { return contentsSets_; }
  // The shape of the current mask, when there is one.
  const std::optional<davoz::CoherenceMaskPath>& maskShape() const { return maskShape_; }

  void setFrame(CGRect frame) override;
  bool isFlipped() const override { return true; }
  bool acceptsFirstResponder() const override { return true; }
  void resetCursorRects() override;

  void mouseMoved(const ui::NSEvent& event) override;
  void mouseDragged(const ui::NSEvent& event) override;
  void rightMouseDragged(const ui::NSEvent& event) override;
  void mouseDown(const ui::NSEvent& event) override;
  void mouseUp(const ui::NSEvent& event) override;
  void rightMouseDown(const ui::NSEvent& event) override;
  void rightMouseUp(const ui::NSEvent& event) override;
  void scrollWheel(const ui::NSEvent& event) override;
  void keyDown(const ui::NSEvent& event) override;
  void keyUp(const ui::NSEvent& event) override;
  void flagsChanged(const ui::NSEvent& event) override;

 protected:
  CoherenceSurfaceView() = default;

 private:
  uint64_t contentsSets_ = 0;
  std::optional<davoz::CoherenceMaskPath> maskShape_;
};

class CoherenceUnderlayView : public ui::NSView {
 public:
  static std::shared_ptr<CoherenceUnderlayView> make(CGRect frame);
  bool isFlipped() const override { return true; }
  std::shared_ptr<ui::NSView> hitTest(CGPoint) override { return nullptr; }
  // `unknown` in view-local points (top-left origin); `color` as 0xRRGGBB.
  void apply(const ui::CALayer::Contents& contents, const std::vector<CGRect>& unknown,
             std::optional<uint32_t> color, CGRect contentsRect);

 protected:
  CoherenceUnderlayView() = default;
};

}  // namespace pivla
