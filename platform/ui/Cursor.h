#pragma once
// Cursors: images with a hot spot, the system's standard shapes, set/push/pop, and hiding that
// balances (each hide needs an unhide; extra unhides are ignored).
//
// Main thread only.
#include <memory>
#include <string>

#include "platform/geometry/CGGeometry.h"
#include "platform/ui/Layer.h"

namespace ui {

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
  static std::shared_ptr<NSCursor> currentCursor();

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

}  // namespace ui
