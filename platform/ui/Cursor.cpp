/*
 * Keeps the application's cursor as a small model (current cursor, push stack, hide count) and
 * shows it through Qt's override cursor. Calls that change the model then go through apply(),
 * which works out the visible cursor afresh, so a cursor chosen while hidden appears at the last
 * unhide. The rest follows the pointer: it turns reported positions into movement, holds the
 * pointer at an anchor while the mouse is detached, and answers where the mouse is, or where a
 * test says it is.
 */
#include "platform/ui/Cursor.h"

#include <QBitmap>
#include <QCursor>
#include <QGuiApplication>
#include <cmath>
#include <iterator>
#include <map>
#include <vector>

#include "platform/graphics/CGBitmapContext.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Event.h"
#include "platform/ui/Screen.h"

namespace ui {

namespace {
// One instance serves the whole process. A null current stands for the arrow, both in apply() and
// in currentCursor().
struct CursorState {
  std::shared_ptr<NSCursor> current;
  std::vector<std::shared_ptr<NSCursor>> stack;
  // Hides nest: after two hides, one unhide leaves 1 and the cursor stays blank.
  int hideCount = 0;
  // Set once apply() has put an entry on Qt's override stack; later calls replace that entry.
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
      {"resizeLeftRight", Qt::SizeHorCursor}, {"resizeUpDown", Qt::SizeVerCursor},
      {"operationNotAllowed", Qt::ForbiddenCursor},
      {"frameResize.top", Qt::SizeVerCursor},       {"frameResize.bottom", Qt::SizeVerCursor},
      {"frameResize.left", Qt::SizeHorCursor},      {"frameResize.right", Qt::SizeHorCursor},
      {"frameResize.topLeft", Qt::SizeFDiagCursor}, {"frameResize.bottomRight", Qt::SizeFDiagCursor},
      {"frameResize.topRight", Qt::SizeBDiagCursor}, {"frameResize.bottomLeft", Qt::SizeBDiagCursor}};
  // A frame-resize name ends in its directions, which the toolkit's shapes cannot tell apart.
  std::string key = name;
  // Cuts the last dotted part, so "frameResize.topLeft.inward" is looked up as
  // "frameResize.topLeft". Other names are looked up whole, and an unknown one falls back to the
  // arrow.
  if (key.rfind("frameResize.", 0) == 0) key = key.substr(0, key.rfind('.'));
  auto it = shapes.find(key);
  return it == shapes.end() ? Qt::ArrowCursor : it->second;
}

std::string positionName(NSCursorFrameResizePosition position) {
  using P = NSCursorFrameResizePosition;
  switch (position) {
    case P::top: return "top";
    case P::left: return "left";
    case P::bottom: return "bottom";
    case P::right: return "right";
    case P::topLeft: return "topLeft";
    case P::topRight: return "topRight";
    case P::bottomLeft: return "bottomLeft";
    case P::bottomRight: return "bottomRight";
  }
  // Reached only by a value that is none of the enumerators, such as 5.
  return "right";
}

// The direction stays in the cursor's name, so two directions at one edge are separate cached
// cursors although they share a Qt shape.
std::string directionsName(NSCursorFrameResizeDirections directions) {
  switch (directions) {
    case NSCursorFrameResizeDirections::inward: return "inward";
    case NSCursorFrameResizeDirections::outward: return "outward";
    case NSCursorFrameResizeDirections::all: return "all";
  }
  return "all";
}

// The arrow's picture, 12 × 18 points with the tip at (1, 1): a black arrow with a white rim.
std::shared_ptr<NSImage> drawArrow() {
  constexpr int w = 12, h = 18;
  auto cx = graphics::CGBitmapContext::create(w, h, graphics::PixelLayout::premultipliedBGRA);
  if (!cx) return nullptr;
  // Points are given from the top-left corner, as a cursor's hot spot is.
  cx->translateBy(0, h);
  // With this flip a point given at y = 1 lands at 18 - 1 = 17 in the context's own upward
  // coordinates.
  cx->scaleBy(1, -1);
  const CGPoint outline[] = {{1, 1}, {1, 15}, {4.5, 11.5}, {7, 17}, {9, 16}, {6.5, 10.5}, {11, 10.5}};
  auto trace = [&] {
    cx->beginPath();
    cx->move(outline[0]);
    for (size_t i = 1; i < std::size(outline); ++i) cx->addLine(outline[i]);
    cx->closePath();
  };
  cx->setLineJoin(graphics::CGLineJoin::round);
  // The stroke is centred on the outline: of its 2 points, one falls outside and stays as the
  // white rim, and the fill painted afterwards covers the inner one. Filling first would let the
  // white eat into the arrow.
  cx->setLineWidth(2);
  cx->setStrokeColor(graphics::CGColor::white(1));
  trace();
  cx->strokePath();
  cx->setFillColor(graphics::CGColor::black());
  trace();
  cx->fillPath();
  auto image = cx->makeImage();
  return std::make_shared<NSImage>(w, h, std::vector<uint8_t>(image->pixels().begin(), image->pixels().end()),
                                   image->bytesPerRow());
}

// Shows the model's cursor: blank while hidden, else the current one.
void apply() {
  ensureQtApplication();
  auto& s = cs();
  QCursor cursor;
  if (s.hideCount > 0) {
    cursor = QCursor(Qt::BlankCursor);
  } else if (s.current && s.current->image() && s.current->name().empty()) {
    // Only an unnamed cursor is built from its pixels. The arrow has both a name and a picture,
    // and must take the branch below to keep the desktop's own shape.
    QImage img = toQImage(*s.current->image()).copy();
    cursor = QCursor(QPixmap::fromImage(img), int(s.current->hotSpot().x), int(s.current->hotSpot().y));
  } else {
    cursor = QCursor(shapeFor(s.current ? s.current->name() : "arrow"));
  }
  // Qt stacks override cursors: setOverrideCursor pushes and changeOverrideCursor replaces the
  // top. Pushing on every call would make that stack grow without end.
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
  // For a 16 × 16 image a hot spot of (20, -3) becomes (15, 0). The inner max keeps the upper
  // bound from going below 0 when there is no image, since clamp needs ordered bounds.
  hotSpot_ = {std::clamp(hotSpot.x, 0.0, std::max(0.0, w - 1)), std::clamp(hotSpot.y, 0.0, std::max(0.0, h - 1))};
}

std::shared_ptr<NSCursor> NSCursor::standard(const std::string& name) {
  static std::map<std::string, std::shared_ptr<NSCursor>> cache;
  // A reference to the map's slot, so filling it caches the cursor and later calls with this name
  // return the same object.
  auto& c = cache[name];
  if (!c) {
    c = std::make_shared<NSCursor>(nullptr, CGPoint{});
    c->name_ = name;
  }
  return c;
}

std::shared_ptr<NSCursor> NSCursor::arrowCursor() {
  // Runs once and puts the picture into the cached "arrow" object itself. If drawing fails the
  // image stays null, and the cursor is still shown by its name.
  static const std::shared_ptr<NSCursor> arrow = [] {
    auto c = standard("arrow");
    c->image_ = drawArrow();
    c->hotSpot_ = {1, 1};
    return c;
  }();
  return arrow;
}
std::shared_ptr<NSCursor> NSCursor::IBeamCursor() { return standard("IBeam"); }
std::shared_ptr<NSCursor> NSCursor::pointingHandCursor() { return standard("pointingHand"); }
std::shared_ptr<NSCursor> NSCursor::crosshairCursor() { return standard("crosshair"); }
std::shared_ptr<NSCursor> NSCursor::openHandCursor() { return standard("openHand"); }
std::shared_ptr<NSCursor> NSCursor::closedHandCursor() { return standard("closedHand"); }
std::shared_ptr<NSCursor> NSCursor::resizeLeftRightCursor() { return standard("resizeLeftRight"); }
std::shared_ptr<NSCursor> NSCursor::resizeUpDownCursor() { return standard("resizeUpDown"); }
std::shared_ptr<NSCursor> NSCursor::operationNotAllowedCursor() { return standard("operationNotAllowed"); }
std::shared_ptr<NSCursor> NSCursor::frameResizeCursorFromPosition(NSCursorFrameResizePosition position,
                                                                 NSCursorFrameResizeDirections directions) {
  return standard("frameResize." + positionName(position) + "." + directionsName(directions));
}

std::shared_ptr<NSCursor> NSCursor::currentCursor() {
  return cs().current ? cs().current : arrowCursor();
}

void NSCursor::set() {
  // The lock gives null for a cursor no shared_ptr owns, such as a local variable. A copy is kept
  // then, so the shared state never refers to an object that has gone.
  auto self = weak_from_this().lock();
  cs().current = self ? self : std::make_shared<NSCursor>(*this);
  apply();
}

void NSCursor::push() {
  // Saved before set() replaces it. When nothing was set yet this saves the arrow, so pop() always
  // has a real cursor to restore.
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

// Held at (100, 100), a report of (105, 98) returns (5, -2) and warps back. The warp's own report
// of (100, 100) then returns (0, 0) and, being equal to the anchor, causes no further warp.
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

// Detaching also resets the last position, so the first detached move is measured from the anchor.
// Tying again drops the anchor but keeps the last position, so movement goes on without a jump.
void PointerMotion::setAssociated(bool associated, CGPoint cursorNow) {
  associated_ = associated;
  anchor_ = associated ? std::nullopt : std::optional<CGPoint>(cursorNow);
  if (!associated) last_ = cursorNow;
}

PointerMotion& PointerMotion::shared() {
  static PointerMotion motion = [] {
    PointerMotion m;
    // Only this shared instance is given a warp; one without it still reports movement but leaves
    // the pointer alone.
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
  // A test's location is returned as given, without the flip below, so it must already be in
  // upward screen coordinates.
  if (cs().testLocation) return *cs().testLocation;
  ensureQtApplication();
  const QPoint p = QCursor::pos();
  // Toolkit coordinates grow downwards from the first screen's top; the platform's upwards.
  return flipScreenRect(CGRect(p.x(), p.y(), 0, 0)).origin;
}

}  // namespace ui
