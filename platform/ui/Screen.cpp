/*
 * Lists the screens with y upwards, flipping each Qt rectangle on the way out. While a test list
 * is set, it replaces the Qt screens both in the listing and as the source of the anchor height,
 * so flips agree with the screens listed.
 */
#include "platform/ui/Screen.h"

#include <QGuiApplication>
#include <QScreen>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"

namespace ui {
namespace {
std::vector<NSScreen>& testScreens() {
  static std::vector<NSScreen> screens;
  return screens;
}

// The height of the first screen, which both coordinate systems share as their anchor.
double anchorHeight() {
  auto& t = testScreens();
  if (!t.empty()) return t.front().frame.maxY();
  ensureQtApplication();
  QScreen* primary = QGuiApplication::primaryScreen();
  return primary ? primary->geometry().height() + primary->geometry().y() : 0;
}
}  // namespace

// The flip is its own inverse, so one function serves both directions. With an anchor height of
// 1080, y 100 and height 50 give 1080 - 150 = 930; flipping that gives 1080 - 980 = 100 again.
CGRect flipScreenRect(const CGRect& r) {
  double h = anchorHeight();
  return CGRect(r.minX(), h - r.maxY(), r.width(), r.height());
}

std::vector<NSScreen> NSScreen::screens() {
  if (!testScreens().empty()) return testScreens();
  ensureQtApplication();
  std::vector<NSScreen> out;
  auto list = QGuiApplication::screens();
  // The primary screen first, as the platform lists the menu-bar screen first.
  if (auto* primary = QGuiApplication::primaryScreen()) {
    list.removeAll(primary);
    list.prepend(primary);
  }
  // IDs are positions in this list, so the primary gets 1 and another screen's number can change
  // when screens come or go.
  uint32_t id = 1;
  for (QScreen* q : list) {
    NSScreen s;
    QRect g = q->geometry(), a = q->availableGeometry();
    s.frame = flipScreenRect(CGRect(g.x(), g.y(), g.width(), g.height()));
    s.visibleFrame = flipScreenRect(CGRect(a.x(), a.y(), a.width(), a.height()));
    s.backingScaleFactor = q->devicePixelRatio();
    s.localizedName = ss(q->name());
    s.displayID = id++;
    out.push_back(s);
  }
  return out;
}

std::optional<NSScreen> NSScreen::mainScreen() {
  // A key window that is on no screen falls through to the first screen.
  if (auto key = NSApplication::shared().keyWindow())
    if (auto s = key->screen()) return s;
  auto all = screens();
  if (all.empty()) return std::nullopt;
  return all.front();
}

void NSScreen::setScreensForTesting(std::vector<NSScreen> screens) {
  testScreens() = std::move(screens);
  WindowServer::shared().updateOcclusion();
  notify::NotificationCenter::defaultCenter().post(NSApplicationDidChangeScreenParametersNotification,
                                                   &NSApplication::shared());
}

}  // namespace ui
