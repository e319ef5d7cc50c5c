#pragma once
// Cursors: images with a hot spot, the system's standard shapes, set/push/pop, and hiding that
// balances (each hide needs an unhide; extra unhides are ignored).
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/geometry/CGGeometry.h"
#include "platform/ui/Layer.h"

namespace ui {

// The edge or corner of a window a frame-resize cursor stands for, and which ways it points.
enum class NSCursorFrameResizePosition : uint8_t {
  top = 1, left = 2, bottom = 4, right = 8, topLeft = 3, topRight = 9, bottomLeft = 6, bottomRight = 12,
};
enum class NSCursorFrameResizeDirections : uint8_t { inward = 1, outward = 2, all = 3 };

class NSCursor : public std::enable_shared_from_this<NSCursor> {
 public:
  NSCursor(std::shared_ptr<NSImage> image, CGPoint hotSpot);
  static std::shared_ptr<NSCursor> arrowCursor();
  static std::shared_ptr<NSCursor> IBeamCursor();
  static std::shared_ptr<NSCursor> pointingHandCursor();
  static std::shared_ptr<NSCursor> crosshairCursor();
  static std::shared_ptr<NSCursor> openHandCursor();
  static std::shared_ptr<NSCursor> closedHandCursor();
  static std::shared_ptr<NSCursor> resizeLeftRightCursor();
  static std::shared_ptr<NSCursor> resizeUpDownCursor();
  static std::shared_ptr<NSCursor> operationNotAllowedCursor();
  // The toolkit's resize shapes point both ways: every direction shows the edge's double arrow.
  static std::shared_ptr<NSCursor> frameResizeCursorFromPosition(NSCursorFrameResizePosition position,
                                                                  NSCursorFrameResizeDirections directions);
  static std::shared_ptr<NSCursor> currentCursor();

  // Named cursors are shown as the desktop's own shape; the arrow also carries a picture of
  // itself, for cursors drawn on top of it.
  std::shared_ptr<NSImage> image() const { return image_; }
  CGPoint hotSpot() const { return hotSpot_; }
  const std::string& name() const { return name_; }

  void set();
  void push();
  static void pop();
  static void hide();
  static void unhide();
  static bool isHidden();

 private:
  static std::shared_ptr<NSCursor> standard(const std::string& name);
  std::shared_ptr<NSImage> image_;
  CGPoint hotSpot_;
  std::string name_;
};

// Detaches the mouse from the cursor (false) or ties them again (true): while detached the cursor
// stays where it was and mouse events still report the movement in deltaX and deltaY.
void CGAssociateMouseAndMouseCursorPosition(bool connected);

// Where NSEvent::mouseLocation says the mouse is (tests); none: the host's pointer again.
void setMouseLocationForTesting(std::optional<CGPoint> location);

// The raw movement of the mouse from the pointer positions the host reports (toolkit global
// coordinates, y downwards). While the mouse is detached the pointer is put back where it was
// held after every move, so the next position is measured from there again.
class PointerMotion {
 public:
  // The movement from the previous position to `global`; the first position moves nothing.
  CGPoint moved(CGPoint global);
  void setAssociated(bool associated, CGPoint cursorNow);
  bool associated() const { return associated_; }
  // Where the detached cursor is held (tests read it).
  std::optional<CGPoint> anchor() const { return anchor_; }
  // Called with the anchor when the pointer must go back there (the host's warp).
  std::function<void(CGPoint)> warp;

  // The application's one mouse.
  static PointerMotion& shared();

 private:
  std::optional<CGPoint> last_;
  std::optional<CGPoint> anchor_;
  bool associated_ = true;
};

}  // namespace ui
