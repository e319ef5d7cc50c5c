/*
 * Lays out panes along one axis with draggable dividers between them, and keeps the divider
 * positions in the user defaults. A drag or setPosition() goes through moveDivider(), which writes
 * the chosen thicknesses to wanted_; layout() fits these to the length and the limits, stores the
 * result in shown_ and sets the frames. positionOfDivider() reads shown_, so a change counts there
 * once layout() has run. restore() turns saved positions into wanted_ when the number of panes
 * matches, and save() writes the laid-out positions.
 */
#include "platform/ui/SplitView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Cursor.h"
#include "platform/ui/Event.h"

namespace ui {

namespace {
// A thin divider is one point wide but grabbed this far on either side of it.
constexpr double kGrabMargin = 3;
const NSColor kThinColour{0, 0, 0, 0.1};
const NSColor kThickColour{0, 0, 0, 0.16};
}  // namespace

// The bar between two panes; it takes the drags that move it.
class NSSplitView::Divider : public NSView {
 public:
  static std::shared_ptr<Divider> make(NSSplitView* owner, int index) {
    auto d = std::shared_ptr<Divider>(new Divider());
    d->owner_ = owner;
    d->index_ = index;
    d->init({});
    d->setWantsLayer(true);
    return d;
  }
  // Keeps how far into the bar the press landed, so the bar does not jump to the pointer. Pressed
  // at 203 with the divider at 200, grab_ is 3, and a drag to 250 asks for 247.
  void mouseDown(const NSEvent& event) override { grab_ = along(event) - owner_->positionOfDivider(index_); }
  void mouseDragged(const NSEvent& event) override { owner_->moveDivider(along(event) - grab_, index_); }
  // The defaults are written once here, at the end of the drag; the moves before it change the
  // layout alone.
  void mouseUp(const NSEvent& event) override {
    owner_->moveDivider(along(event) - grab_, index_);
    owner_->save();
  }
  void resetCursorRects() override {
    addCursorRect(bounds(), owner_->isVertical() ? NSCursor::resizeLeftRightCursor() : NSCursor::resizeUpDownCursor());
  }

 private:
  Divider() = default;
  // Measured in the owner's coordinates rather than the divider's own, which shift under the
  // pointer while it is dragged.
  double along(const NSEvent& event) const {
    CGPoint p = owner_->convertPointFromView(event.locationInWindow, nullptr);
    return owner_->isVertical() ? p.x : p.y;
  }
  NSSplitView* owner_ = nullptr;  // the divider lives inside its owner
  int index_ = 0;
  double grab_ = 0;
};

std::shared_ptr<NSSplitView> NSSplitView::make(CGRect frame) {
  auto s = std::shared_ptr<NSSplitView>(new NSSplitView());
  s->init(frame);
  // Positions count from the top, as the platform's split view does.
  s->setFlipped(true);
  return s;
}

void NSSplitView::setVertical(bool vertical) {
  vertical_ = vertical;
  layout();
}

void NSSplitView::setDividerStyle(DividerStyle style) {
  style_ = style;
  layout();
}

double NSSplitView::dividerThickness() const { return style_ == DividerStyle::thin ? 1 : 9; }

double NSSplitView::length() const { return vertical_ ? frame().width() : frame().height(); }

void NSSplitView::addSplitViewItem(const NSSplitViewItem& item) {
  if (!item.view) return;
  items_.push_back(item);
  // The view's present size along the axis becomes its wanted thickness, so give a view its frame
  // before adding it.
  wanted_.push_back(vertical_ ? item.view->frame().width() : item.view->frame().height());
  addSubview(item.view);
  if (items_.size() > 1) {
    // Divider i sits between panes i and i + 1 and is also dividers_[i]; the second pane brings
    // divider 0.
    auto divider = Divider::make(this, int(items_.size()) - 2);
    dividers_.push_back(divider);
    addSubview(divider);
  }
  restore();
  layout();
}

double NSSplitView::positionOfDivider(int index) const {
  if (index < 0 || index + 1 >= int(items_.size())) return 0;
  double p = 0;
  for (int i = 0; i <= index; ++i) p += shown_[size_t(i)];
  return p + index * dividerThickness();
}

void NSSplitView::setPosition(double position, int dividerIndex) {
  if (dividerIndex < 0 || dividerIndex + 1 >= int(items_.size()) || !std::isfinite(position)) return;
  moveDivider(position, dividerIndex);
  save();
}

void NSSplitView::moveDivider(double position, int i) {
  if (i < 0 || i + 1 >= int(items_.size()) || !std::isfinite(position)) return;
  // The two panes beside the divider share their room; the others keep theirs.
  wanted_ = shown_;
  const auto& a = items_[size_t(i)];
  const auto& b = items_[size_t(i) + 1];
  double start = positionOfDivider(i) - shown_[size_t(i)];
  double pair = shown_[size_t(i)] + shown_[size_t(i) + 1];
  // Pane a's range is narrowed by what b can take. With panes of 200 and 300 and a minimum of 100
  // for b, hi is 400, so asking for 450 gives 400 and 100.
  double lo = std::max(a.minimumThickness, pair - b.maximumThickness);
  double hi = std::min(a.maximumThickness, pair - b.minimumThickness);
  // std::clamp needs lo <= hi; where the two panes' limits contradict each other, lo wins.
  if (hi < lo) hi = lo;
  double t = std::clamp(position - start, lo, hi);
  wanted_[size_t(i)] = t;
  wanted_[size_t(i) + 1] = pair - t;
  layout();
}

// Reads wanted_ without changing it, so panes squeezed by a small length get their chosen
// thickness back when the view grows again.
void NSSplitView::layout() {
  size_t n = items_.size();
  shown_.assign(n, 0);
  if (n == 0) return;
  double avail = std::max(0.0, length() - double(n - 1) * dividerThickness());
  double sum = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    shown_[i] = std::clamp(wanted_[i], items_[i].minimumThickness, items_[i].maximumThickness);
    sum += shown_[i];
  }
  // The last pane takes what is left; when that breaks its limits, the panes before it give
  // or take room, nearest first, within theirs.
  double last = avail - sum;
  double fit = std::clamp(last, items_[n - 1].minimumThickness, items_[n - 1].maximumThickness);
  double excess = last - fit;  // > 0: room to hand out; < 0: room to find
  // Walks from the pane before the last towards the first. With 500 available, a wanted first pane
  // of 200 and a last pane of at least 350, last is 300 and excess -50; the first pane drops to
  // 150 and excess reaches 0.
  for (size_t k = n - 1; k-- > 0 && excess != 0;) {
    double t = std::clamp(shown_[k] + excess, items_[k].minimumThickness, items_[k].maximumThickness);
    excess -= t - shown_[k];
    shown_[k] = t;
  }
  shown_[n - 1] = std::max(0.0, fit + excess);  // limits that cannot all hold: the last gives way

  const double across = vertical_ ? frame().height() : frame().width();
  const double dt = dividerThickness();
  double p = 0;
  for (size_t i = 0; i < n; ++i) {
    CGRect pane = vertical_ ? CGRect(p, 0, shown_[i], across) : CGRect(0, p, across, shown_[i]);
    if (items_[i].view->frame() != pane) items_[i].view->setFrame(pane);
    p += shown_[i];
    if (i + 1 < n) {
      auto& d = dividers_[i];
      d->setFrame(vertical_ ? CGRect(p, 0, dt, across) : CGRect(0, p, across, dt));
      d->layer()->backgroundColor = style_ == DividerStyle::thin ? kThinColour : kThickColour;
      // The cursor area was made from the old bounds, so it is renewed after each move of the bar.
      d->discardCursorRects();
      d->resetCursorRects();
      p += dt;
    }
  }
}

void NSSplitView::setFrame(CGRect frame) {
  NSView::setFrame(frame);
  layout();
}

std::shared_ptr<NSView> NSSplitView::hitTest(CGPoint point) {
  if (isHidden() || !frame().contains(point)) return nullptr;
  // In this view's own (flipped) coordinates.
  CGPoint local{point.x - frame().minX(), point.y - frame().minY()};
  // The point comes in the superview's coordinates. If those count from the bottom, or there is no
  // superview, y is turned over to count from the top.
  if (auto super = superview(); !super || !super->isFlipped()) local.y = frame().height() - local.y;
  double along = vertical_ ? local.x : local.y;
  for (size_t i = 0; i < dividers_.size(); ++i) {
    double start = positionOfDivider(int(i));
    // Dividers are tested before the panes, as the margin overlaps them. A thin divider at 200
    // takes points from 197 up to, but not including, 204.
    if (along >= start - kGrabMargin && along < start + dividerThickness() + kGrabMargin) return dividers_[i];
  }
  return NSView::hitTest(point);
}

std::string NSSplitView::defaultsKey(const std::string& autosaveName) {
  return "NSSplitView Subview Frames " + autosaveName;
}

void NSSplitView::setAutosaveName(const std::string& name) {
  autosaveName_ = name;
  // Positions still waiting under the previous name must not be applied under the new one.
  pendingRestore_.reset();
  if (name.empty()) return;
  auto text = UserDefaults::standard()->stringForKey(defaultsKey(name));
  if (!text) return;
  std::istringstream in(*text);
  std::vector<double> positions;
  for (double p; in >> p;) {
    if (!std::isfinite(p) || p < 0 || p > 1e6) return;  // a damaged entry is ignored
    positions.push_back(p);
  }
  // Reading must have stopped at the end of the text; "200 x" stops earlier and the whole entry is
  // dropped.
  if (!in.eof() || positions.empty()) return;
  pendingRestore_ = positions;
  restore();
  layout();
}

// Does nothing until there is one pane more than saved positions, so the name may be set before
// the panes are added. Once applied, the positions are dropped and later panes do not bring them
// back.
void NSSplitView::restore() {
  if (!pendingRestore_ || pendingRestore_->size() + 1 != items_.size()) return;
  // The positions become the panes' thicknesses; the last pane keeps what is left.
  double before = 0;
  for (size_t i = 0; i < pendingRestore_->size(); ++i) {
    double p = (*pendingRestore_)[i];
    // Undoes positionOfDivider(). With a thickness of 9, "200 409" gives 200 for the first pane
    // and 409 - 209 = 200 for the second.
    wanted_[i] = std::max(0.0, p - before);
    before = p + dividerThickness();
  }
  pendingRestore_.reset();
}

void NSSplitView::save() const {
  if (autosaveName_.empty() || items_.size() < 2) return;
  std::string text;
  char buf[32];
  for (size_t i = 0; i + 1 < items_.size(); ++i) {
    // Rounded to whole points and parted by spaces, the form setAutosaveName() parses.
    std::snprintf(buf, sizeof buf, "%s%.0f", i ? " " : "", positionOfDivider(int(i)));
    text += buf;
  }
  UserDefaults::standard()->set(text, defaultsKey(autosaveName_));
}

}  // namespace ui
