/*
 * Control commands reach the window here by three routes: toolkit calls on the application and its
 * windows, calls on the guest window controller looked up afresh each time, and calls on the
 * display settings and cursor given at construction. The only thing that changes between calls is
 * a weak reference to the resume warning's banner, which that banner's close button also uses.
 */
#include "pivla/window/GuestWindowControl.h"

#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/VMBannerView.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"
#include "platform/ui/EventInjection.h"
#include "platform/ui/Screen.h"

#include <cmath>
#include <cstdlib>

namespace pivla {

GuestWindowControl::GuestWindowControl(bool hostDisplay, DisplaySettings& settings, GuestCursor& cursor)
    : hostDisplay_(hostDisplay), settings_(settings), cursor_(cursor) {}

void GuestWindowControl::showResumeWarning(const std::string& message) {
  // The resume health check's banner goes to the run's window.
  auto host = VMOverlayCoordinator::attached(DisplaySettings::guestWindowController().get());
  if (!host) return;
  auto& resumeBanner = *resumeBanner_;
  // The slot never keeps a banner alive: one that is already gone locks to null and there is
  // nothing to remove.
  if (auto old = resumeBanner.lock()) host->removeBanner(old);
  auto banner = VMBannerView::make("exclamationmark.triangle.fill", message, true);
  std::weak_ptr<VMBannerView> weakBanner = banner;
  std::weak_ptr<VMOverlayCoordinator> weakHost = host;
  // The handler holds weak references only. The banner owns its button's handler, so a strong
  // reference back to the banner would keep both alive for good, and the weak slot lets the
  // handler outlive this object.
  banner->addButton("Kapat", VMBannerView::ButtonStyle::close, [weakBanner, weakHost, shown = std::weak_ptr(resumeBanner_)] {
    auto b = weakBanner.lock();
    if (!b) return;
    // The slot is cleared only while it still names this banner. Closing an older warning must not
    // make a newer one forgotten, or the next warning could not replace it.
    if (auto s = shown.lock(); s && s->lock() == b) s->reset();
    if (auto h = weakHost.lock()) h->removeBanner(b);
  });
  resumeBanner = banner;
  host->addBanner(banner);
}

void GuestWindowControl::setContentSize(int width, int height) {
  // The first visible window with a content view is resized and the rest are left alone. The
  // height is that of the whole content, status bar included, unlike
  // GuestWindowController::setContentSize(), which adds the chrome itself.
  for (auto& w : ui::NSApplication::shared().windows()) {
    if (!w->isVisible() || !w->contentView()) continue;
    // The content size changes and the top edge stays where it is, as a user's drag would.
    const CGRect content = w->contentRectForFrameRect(w->frame());
    // The origin is at the bottom, so keeping the top means moving minY: content at 100 with
    // height 600 has its top at 700, and a new height of 480 gives y = 220.
    const double y = content.minY() + content.height() - height;
    w->setFrame(w->frameRectForContentRect(CGRect(content.minX(), y, width, height)));
    // The controller takes it as the end of a user resize.
    notify::NotificationCenter::defaultCenter().post(ui::NSWindowDidEndLiveResizeNotification, w.get());
    return;
  }
}

void GuestWindowControl::setViewMode(const std::string& mode) {
  auto c = DisplaySettings::guestWindowController();
  if (!c) return;
  // Any text but "actual" means fit. The action is sent to the controller as its target, so the
  // command runs the same handler as the menu item.
  ui::NSApplication::shared().sendAction(mode == "actual" ? "actualSize:" : "fitToScreen:", c, nullptr);
}

void GuestWindowControl::setCaptured(bool captured) {
  if (auto c = DisplaySettings::guestWindowController()) c->view->setCaptured(captured);
}

void GuestWindowControl::application(const std::string& action) {
  auto& app = ui::NSApplication::shared();
  if (action == "hide") {
    app.hide();
  } else if (action == "unhide") {
    app.unhide();
  } else if (action == "front") {
    app.unhide();
    app.activate();
    for (auto& w : app.windows()) {
      if (w->canBecomeMainWindow() && w->isVisible()) {
        w->orderFrontRegardless();
        break;
      }
    }
  }
}

std::optional<std::pair<int, int>> GuestWindowControl::hostMainScreenPixelSize(bool hostDisplay) {
  if (!hostDisplay) return std::nullopt;
  auto screen = ui::NSScreen::mainScreen();
  if (!screen) return std::nullopt;
  // A scale of zero or less counts as 1. A frame of 1440 by 900 at scale 2 gives 2880 by 1800.
  const double scale = screen->backingScaleFactor > 0 ? screen->backingScaleFactor : 1;
  const int w = int(std::lround(screen->frame.width() * scale));
  const int h = int(std::lround(screen->frame.height() * scale));
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair(w, h);
}

std::optional<std::string> GuestWindowControl::clickToolsOverlayHide() {
  // Each step hands null on to the next, so the single test of the window below covers a missing
  // controller, overlay or button as well as a hidden one.
  auto c = DisplaySettings::guestWindowController();
  auto overlays = c ? VMOverlayCoordinator::attached(c.get()) : nullptr;
  auto overlay = overlays ? overlays->toolsOverlay : nullptr;
  auto button = overlay && overlay->isShown() ? overlay->hideControl() : nullptr;
  auto window = button && !button->isHidden() ? button->window() : nullptr;
  if (!window) return std::nullopt;
  const CGRect bounds = button->bounds();
  const CGPoint local{bounds.minX() + bounds.width() / 2, bounds.minY() + bounds.height() / 2};
  // Converting to a null view gives window coordinates. They are used only in the returned log
  // line; the click itself takes the local point.
  const CGPoint centre = button->convertPointToView(local, nullptr);
  if (auto control = std::dynamic_pointer_cast<ui::NSButton>(button)) {
    // A toolkit button takes its clicks from the toolkit, not from the layer's event queue: it is
    // clicked as the control itself is clicked.
    control->performClick();
  } else {
    auto target = ui::inject::pointerTargetAt(*button, local);
    ui::inject::mouse(target, ui::inject::MouseKind::press, 0, 0, 0);
    ui::inject::mouse(target, ui::inject::MouseKind::release, 0, -1, 0);
  }
  return "[control] toolsui clickhide: tık gönderildi (" + std::to_string(int(centre.x)) + "," +
         std::to_string(int(centre.y)) + ")";
}

std::optional<std::pair<int, int>> GuestWindowControl::hostMainScreenPixelSize() const {
  return hostMainScreenPixelSize(hostDisplay_);
}

void GuestWindowControl::setDisplayQuality(const std::string& raw) {
  settings_.applyDisplayQuality(davoz::DisplayQuality::fromRawValue(raw), std::nullopt);
}

void GuestWindowControl::setReduceEffects(bool reduce) { settings_.applyDisplayQuality(std::nullopt, reduce); }

void GuestWindowControl::setFullScreenScale(const std::string& raw) {
  // An unknown scale name is dropped and the present scale stays.
  if (auto scale = davoz::FullScreenScale::fromRawValue(raw)) settings_.applyFullScreenScale(*scale);
}

std::string GuestWindowControl::cursorReport(const std::optional<std::string>& path) {
  return cursor_.debugDescription(path);
}

std::optional<davoz::SuspendDisplayState> GuestWindowControl::suspendDisplayState() {
  auto c = DisplaySettings::guestWindowController();
  return c ? c->resolution->suspendDisplayState() : std::nullopt;
}

}  // namespace pivla
