// The window's frames kept in the user defaults under a name, frames fitted to a screen, and the
// screen a window is on.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Window.h"

namespace ui {

// --- Autosaved frames -----------------------------------------------------------------------

namespace {
std::string frameKey(const std::string& name) { return "NSWindow Frame " + name; }
}  // namespace

bool NSWindow::setFrameAutosaveName(const std::string& name) {
  for (auto& weak : WindowServer::shared().all)
    if (auto w = weak.lock(); w && w.get() != this && !name.empty() && w->autosaveName_ == name)
      return false;  // one window per name
  autosaveName_ = name;
  if (!name.empty() && !setFrameUsingName(name)) saveFrameUsingName(name);
  return true;
}

void NSWindow::saveFrameUsingName(const std::string& name) const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.0f %.0f %.0f %.0f", frame_.minX(), frame_.minY(),
                frame_.width(), frame_.height());
  UserDefaults::standard()->set(std::string(buf), frameKey(name));
}

std::optional<CGRect> NSWindow::frameSavedUnder(const std::string& name) {
  auto text = UserDefaults::standard()->stringForKey(frameKey(name));
  if (!text) return std::nullopt;
  double x, y, w, h;
  if (std::sscanf(text->c_str(), "%lf %lf %lf %lf", &x, &y, &w, &h) != 4 || !(w > 0) || !(h > 0) ||
      !std::isfinite(x) || !std::isfinite(y) || w > 1e6 || h > 1e6)
    return std::nullopt;
  return CGRect(x, y, w, h);
}

bool NSWindow::setFrameUsingName(const std::string& name) {
  auto saved = frameSavedUnder(name);
  if (!saved) return false;
  CGRect f = constrainFrameRect(*saved);
  std::string keep = autosaveName_;
  autosaveName_.clear();  // restoring must not write back
  setFrame(f);
  autosaveName_ = keep;
  return true;
}

CGRect NSWindow::constrainFrameRect(CGRect frame, std::optional<NSScreen> screen, bool keepBorder) const {
  frame = frame.standardized();
  auto screens = NSScreen::screens();
  if (!screen) {
    double bestArea = 0;
    for (auto& s : screens) {
      CGRect part = frame.intersection(s.frame);
      double area = part.isNull() ? 0 : part.width() * part.height();
      if (area > bestArea) {
        bestArea = area;
        screen = s;
      }
    }
  }
  // A frame saved on a screen that is gone goes onto the main one.
  if (!screen && !screens.empty()) screen = screens.front();
  if (!screen) return frame;
  const bool framed = (style_ & NSWindowStyle::titled) != 0;
  const double top = framed ? kManagerTitleRoom : 0, side = framed ? kManagerBorderRoom : 0;
  const CGRect v = screen->visibleFrame;
  const double roomW = std::max(0.0, v.width() - (keepBorder ? 2 * side : 0));
  const double roomH = std::max(0.0, v.height() - top - (keepBorder ? side : 0));
  frame.size.width = std::max(minSize.width, std::min(frame.width(), roomW));
  frame.size.height = std::max(minSize.height, std::min(frame.height(), roomH));
  // Without room for the border it gives way, never the title bar.
  const double sideX = std::min(side, std::max(0.0, (v.width() - frame.width()) / 2));
  const double sideY = std::min(side, std::max(0.0, v.height() - top - frame.height()));
  // Left and top edges win where even the minimum size does not fit: the title bar stays reachable.
  frame.origin.x = std::max(v.minX() + sideX, std::min(frame.minX(), v.maxX() - sideX - frame.width()));
  frame.origin.y = std::min(v.maxY() - top - frame.height(), std::max(frame.minY(), v.minY() + sideY));
  return frame;
}

std::optional<NSScreen> NSWindow::screen() const {
  std::optional<NSScreen> best;
  double bestArea = 0;
  for (auto& s : NSScreen::screens()) {
    CGRect part = frame_.intersection(s.frame);
    double area = part.isNull() ? 0 : part.width() * part.height();
    if (area > bestArea) {
      bestArea = area;
      best = s;
    }
  }
  return best;
}

double NSWindow::backingScaleFactor() const {
  auto s = screen();
  return s ? s->backingScaleFactor : 1.0;
}

}  // namespace ui
