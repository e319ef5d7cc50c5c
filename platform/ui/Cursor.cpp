#include "platform/ui/Cursor.h"

#include <QBitmap>
#include <QCursor>
#include <QGuiApplication>
#include <cmath>
#include <map>
#include <vector>

#include "platform/ui/Backing.h"
#include "platform/ui/Event.h"
#include "platform/ui/Screen.h"

namespace ui {

namespace {
struct CursorState {
  std::shared_ptr<NSCursor> current;
  std::vector<std::shared_ptr<NSCursor>> stack;
  int hideCount = 0;
  bool overrideInstalled = false;
  std::optional<CGPoint> testLocation;
};
CursorState& cs() {
  static CursorState s;
  return s;
}

Qt::CursorShape shapeFor(const std::string& name) {
  static const std::map<std::string, Qt::CursorShape> shapes = {
      {"arrow", Qt::ArrowCursor},           {"IBeam", Qt::IBeamCursor},
      {"pointingHand", Qt::PointingHandCursor}, {"crosshair", Qt::CrossCursor},
      {"openHand", Qt::OpenHandCursor},     {"closedHand", Qt::ClosedHandCursor},
      {"resizeLeftRight", Qt::SizeHorCursor}, {"resizeUpDown", Qt::SizeVerCursor}};
  auto it = shapes.find(name);
  return it == shapes.end() ? Qt::ArrowCursor : it->second;
}

// Shows the model's cursor: blank while hidden, else the current one.
void apply() {
  ensureQtApplication();
  auto& s = cs();
  QCursor cursor;
  if (s.hideCount > 0) {
    cursor = QCursor(Qt::BlankCursor);
  } else if (s.current && s.current->image() && s.current->name().empty()) {
    QImage img = toQImage(*s.current->image()).copy();
    cursor = QCursor(QPixmap::fromImage(img), int(s.current->hotSpot().x), int(s.current->hotSpot().y));
  } else {
    cursor = QCursor(shapeFor(s.current ? s.current->name() : "arrow"));
  }
  if (s.overrideInstalled)
    QGuiApplication::changeOverrideCursor(cursor);
  else
    QGuiApplication::setOverrideCursor(cursor);
  s.overrideInstalled = true;
}
}  // namespace

NSCursor::NSCursor(std::shared_ptr<NSImage> image, CGPoint hotSpot) : image_(std::move(image)) {
  // The hot spot lies inside the image.
  double w = image_ ? image_->size().width : 0, h = image_ ? image_->size().height : 0;
  hotSpot_ = {std::clamp(hotSpot.x, 0.0, std::max(0.0, w - 1)), std::clamp(hotSpot.y, 0.0, std::max(0.0, h - 1))};
}

std::shared_ptr<NSCursor> NSCursor::standard(const std::string& name) {
  static std::map<std::string, std::shared_ptr<NSCursor>> cache;
  auto& c = cache[name];
  if (!c) {
    c = std::make_shared<NSCursor>(nullptr, CGPoint{});
    c->name_ = name;
  }
  return c;
}

std::shared_ptr<NSCursor> NSCursor::arrowCursor() { return standard("arrow"); }
std::shared_ptr<NSCursor> NSCursor::IBeamCursor() { return standard("IBeam"); }
std::shared_ptr<NSCursor> NSCursor::pointingHandCursor() { return standard("pointingHand"); }
std::shared_ptr<NSCursor> NSCursor::crosshairCursor() { return standard("crosshair"); }
std::shared_ptr<NSCursor> NSCursor::openHandCursor() { return standard("openHand"); }
std::shared_ptr<NSCursor> NSCursor::closedHandCursor() { return standard("closedHand"); }
std::shared_ptr<NSCursor> NSCursor::resizeLeftRightCursor() { return standard("resizeLeftRight"); }
std::shared_ptr<NSCursor> NSCursor::resizeUpDownCursor() { return standard("resizeUpDown"); }

std::shared_ptr<NSCursor> NSCursor::currentCursor() {
  return cs().current ? cs().current : arrowCursor();
}

void NSCursor::set() {
  auto self = weak_from_this().lock();
  cs().current = self ? self : std::make_shared<NSCursor>(*this);
  apply();
}

void NSCursor::push() {
  cs().stack.push_back(currentCursor());
  set();
}

void NSCursor::pop() {
  auto& s = cs();
  if (s.stack.empty()) return;
  s.current = s.stack.back();
  s.stack.pop_back();
  apply();
}

void NSCursor::hide() {
  ++cs().hideCount;
  apply();
}

void NSCursor::unhide() {
  if (cs().hideCount == 0) return;  // an unhide without a hide changes nothing
  --cs().hideCount;
  apply();
}

bool NSCursor::isHidden() { return cs().hideCount > 0; }

CGPoint PointerMotion::moved(CGPoint global) {
  CGPoint d{0, 0};
  if (last_) d = CGPoint{global.x - last_->x, global.y - last_->y};
  last_ = global;
  if (!associated_ && anchor_ && (global.x != anchor_->x || global.y != anchor_->y)) {
    // The cursor stays put: back to where it is held, and the next move is measured from there
    // (the move the warp itself causes then gives no movement).
    if (warp) warp(*anchor_);
    last_ = anchor_;
  }
  return d;
}

void PointerMotion::setAssociated(bool associated, CGPoint cursorNow) {
  associated_ = associated;
  anchor_ = associated ? std::nullopt : std::optional<CGPoint>(cursorNow);
  if (!associated) last_ = cursorNow;
}

PointerMotion& PointerMotion::shared() {
  static PointerMotion motion = [] {
    PointerMotion m;
    m.warp = [](CGPoint p) { QCursor::setPos(int(std::lround(p.x)), int(std::lround(p.y))); };
    return m;
  }();
  return motion;
}

void CGAssociateMouseAndMouseCursorPosition(bool connected) {
  ensureQtApplication();
  const QPoint now = QCursor::pos();
  PointerMotion::shared().setAssociated(connected, CGPoint{double(now.x()), double(now.y())});
}

void setMouseLocationForTesting(std::optional<CGPoint> location) { cs().testLocation = location; }

CGPoint NSEvent::mouseLocation() {
  if (cs().testLocation) return *cs().testLocation;
  ensureQtApplication();
  const QPoint p = QCursor::pos();
  // Toolkit coordinates grow downwards from the first screen's top; the platform's upwards.
  return flipScreenRect(CGRect(p.x(), p.y(), 0, 0)).origin;
}

}  // namespace ui
