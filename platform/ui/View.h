#pragma once
// Views: a tree of rectangles in their superview's coordinates (origin at the lower left unless
// the superview is flipped), each shown by a Qt widget of the window. A view may carry a layer
// (wantsLayer) whose contents it draws; hit testing, tracking areas and cursor rectangles use
// the view tree, not the widgets, so they hold offscreen too.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Responder.h"

namespace ui {

class NSWindow;
class NSCursor;
class NSMenu;
struct ViewBacking;

// What kind of element a view is to assistive technologies; `unknown` leaves the widget's own.
enum class NSAccessibilityRole { unknown, group, image, staticText, button, menuButton, radioButton };

struct NSTrackingArea {
  enum Options : uint32_t {
    mouseEnteredAndExited = 0x01,
    mouseMoved = 0x02,
    cursorUpdate = 0x04,
    activeInKeyWindow = 0x20,
    activeAlways = 0x80,
    inVisibleRect = 0x200,
  };
  CGRect rect;  // in the view's coordinates; the view's bounds with inVisibleRect
  uint32_t options = 0;
  std::weak_ptr<NSResponder> owner;
  bool inside = false;  // the pointer was inside at the last move
};

class NSView : public NSResponder {
 public:
  static std::shared_ptr<NSView> make(CGRect frame = {});
  ~NSView() override;

  // The model frame: set at once, also inside an animation, where the drawn frame follows over
  // its duration.
  CGRect frame() const { return frame_; }
  virtual void setFrame(CGRect frame);
  // Where the view is drawn now (the frame, or a step of an animation towards it); the drawing
  // reads its own copy, tests read this.
  CGRect presentationFrame() const { return drawnFrame_; }
  void setFrameOrigin(CGPoint origin) { setFrame(CGRect(origin, frame_.size)); }
  void setFrameSize(CGSize size) { setFrame(CGRect(frame_.origin, size)); }
  CGRect bounds() const { return CGRect(0, 0, frame_.width(), frame_.height()); }

  virtual bool isFlipped() const { return flipped_; }
  // How far below the top of the view the baseline of its first line of text lies as drawn (0
  // for a view that draws no text of its own); forms line captions up on it.
  virtual double firstBaselineOffsetFromTop() const { return 0; }
  void setFlipped(bool flipped);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  // Hidden itself or below a hidden view.
  bool isHiddenOrHasHiddenAncestor() const;
  // The model alpha: set at once, also inside an animation.
  double alphaValue() const { return alpha_; }
  // Inside an animation group or transaction the drawn alpha follows over its duration.
  void setAlphaValue(double alpha);
  // The opacity the view is drawn with now (the alpha, or a step of a fade towards it); the
  // drawing reads its own copy, tests read this.
  double presentationAlpha() const { return drawnAlpha_; }
  std::string toolTip() const { return toolTip_; }
  void setToolTip(const std::string& text);
  // What assistive technologies read for the view: its name (the label) and its help text.
  // Given to the toolkit's accessibility interface, so a screen reader gets them.
  virtual std::string accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(const std::string& label);
  std::string accessibilityHelp() const { return accessibilityHelp_; }
  void setAccessibilityHelp(const std::string& help);
  // The role a screen reader is given (tests read it back here).
  NSAccessibilityRole accessibilityRole() const { return accessibilityRole_; }
  void setAccessibilityRole(NSAccessibilityRole role);

  // The tree.
  std::shared_ptr<NSView> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<NSView>>& subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<NSView>& view);
  void removeFromSuperview();
  bool isDescendantOf(const NSView& view) const;
  std::shared_ptr<NSWindow> window() const { return window_.lock(); }

  // The deepest visible view under `point` (in the superview's coordinates), the topmost
  // subview first; none outside this view.
  virtual std::shared_ptr<NSView> hitTest(CGPoint point);
  // Point conversion between views of one window; a null view means window coordinates.
  CGPoint convertPointFromView(CGPoint point, const NSView* view) const;
  CGPoint convertPointToView(CGPoint point, const NSView* view) const;
  CGRect convertRectToView(CGRect rect, const NSView* view) const;
  // Scrolls the scroll view this view lies in as little as needed for the rectangle (in this
  // view's coordinates) to show; false when the view is in none.
  bool scrollRectToVisible(CGRect rect);

  // Layers.
  bool wantsLayer() const { return layer_ != nullptr; }
  void setWantsLayer(bool wants);
  std::shared_ptr<CALayer> layer() const { return layer_; }
  void setLayer(std::shared_ptr<CALayer> layer);
  void setNeedsDisplay(bool needs = true);

  // Focus.
  bool acceptsFirstResponder() const override { return acceptsFirstResponder_; }
  // Whether a press here may drag a window that moves by its background (controls say no).
  virtual bool mouseDownCanMoveWindow() const { return true; }
  // Lets a plain view take the keys without a subclass of its own (tests build key-view loops
  // of such views).
  void setAcceptsFirstResponder(bool accepts) { acceptsFirstResponder_ = accepts; }
  std::shared_ptr<NSView> nextKeyView() const { return nextKeyView_.lock(); }
  void setNextKeyView(const std::shared_ptr<NSView>& view);
  std::shared_ptr<NSView> previousKeyView() const { return previousKeyView_.lock(); }
  bool canBecomeKeyView() const;

  // Tracking areas and cursor rectangles.
  void addTrackingArea(const NSTrackingArea& area);
  void removeAllTrackingAreas() { trackingAreas_.clear(); }
  std::vector<NSTrackingArea>& trackingAreas() { return trackingAreas_; }
  void addCursorRect(CGRect rect, std::shared_ptr<NSCursor> cursor);
  void discardCursorRects() { cursorRects_.clear(); }
  // Subclasses add their cursor rectangles here; the window asks again after invalidation.
  virtual void resetCursorRects() {}
  std::shared_ptr<NSCursor> cursorAt(CGPoint pointInView) const;

  // The menu shown on a right click (a context menu) when the view does not take the click.
  std::shared_ptr<NSMenu> menu;
  // The context menu for this right click; `menu` unless a subclass picks by where the click
  // is (and may act first, as a list selecting the row under it). None passes the click on to
  // the next responder.
  virtual std::shared_ptr<NSMenu> menuForEvent(const NSEvent& event);
  void rightMouseDown(const NSEvent& event) override;

  // Called after the view joined or left a window.
  std::function<void()> onViewDidMoveToWindow;
  virtual void viewDidMoveToWindow() {}

  // The animator proxy: changes made through it land at once (animations only time their
  // completions, see Animation.h).
  std::shared_ptr<NSView> animator() { return std::static_pointer_cast<NSView>(shared_from_this()); }

  ViewBacking& backing() { return *backing_; }
  // Second step of making a view: the first frame (factories call it).
  void init(CGRect frame);

 protected:
  // Hands the current label to the toolkit (subclasses that derive it call this on changes).
  void applyAccessibilityLabel();
  NSView();
  // Controls create the Qt widget of their kind.
  explicit NSView(std::unique_ptr<ViewBacking> backing);

 private:
  friend class NSWindow;
  void setWindowRecursive(const std::weak_ptr<NSWindow>& window);
  void applyGeometry();
  void layoutSubviewWidgets();
  void applyDrawnAlpha(double alpha);
  void applyDrawnFrame(CGRect frame);

  std::unique_ptr<ViewBacking> backing_;
  CGRect frame_;
  CGRect drawnFrame_;
  // Counts frame changes, so a running frame animation stops once a newer change took over.
  uint64_t frameGeneration_ = 0;
  bool flipped_ = false;
  bool hidden_ = false;
  double alpha_ = 1;
  double drawnAlpha_ = 1;
  // Counts alpha changes, so a running fade stops once a newer change took over.
  uint64_t alphaGeneration_ = 0;
  std::string toolTip_;
  std::string accessibilityLabel_, accessibilityHelp_;
  NSAccessibilityRole accessibilityRole_ = NSAccessibilityRole::unknown;
  bool acceptsFirstResponder_ = false;
  std::weak_ptr<NSView> superview_;
  std::vector<std::shared_ptr<NSView>> subviews_;
  std::weak_ptr<NSWindow> window_;
  std::shared_ptr<CALayer> layer_;
  std::weak_ptr<NSView> nextKeyView_, previousKeyView_;
  std::vector<NSTrackingArea> trackingAreas_;
  struct CursorRect {
    CGRect rect;
    std::shared_ptr<NSCursor> cursor;
  };
  std::vector<CursorRect> cursorRects_;
};

}  // namespace ui
