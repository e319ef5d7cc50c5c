/*
 * Carries out commands that arrive through ControlHooks on the guest window and the application:
 * size, view mode, capture, display settings, reports and the resume banner. install() fills the
 * hooks with the functions here and with lambdas over the display settings and the cursor. What
 * needs the window looks it up anew on each call and does nothing, or answers none, when it is not
 * there. The state kept between calls is a weak pointer to the resume banner now shown, which
 * decides what the next warning replaces.
 */
#include "pivla/window/WindowControl.h"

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

namespace pivla::WindowControl {

namespace {

// The resume warning now shown; a new warning replaces it.
std::weak_ptr<VMBannerView> resumeBanner;

}  // namespace

// Does nothing without a host for the banner. The close button's handler holds weak pointers
// because the banner owns the button: a strong pointer to the banner would keep it alive through
// its own handler.
void showResumeWarning(const std::string& message) {
  auto host = VMOverlayCoordinator::resumeBannerHost();
  if (!host) return;
  if (auto old = resumeBanner.lock()) host->removeBanner(old);
  auto banner = VMBannerView::make("exclamationmark.triangle.fill", message, true);
  std::weak_ptr<VMBannerView> weakBanner = banner;
  std::weak_ptr<VMOverlayCoordinator> weakHost = host;
  banner->addButton("Kapat", VMBannerView::ButtonStyle::close, [weakBanner, weakHost] {
    auto b = weakBanner.lock();
    if (!b) return;
    // Forgets the record if it still means this banner. Were it cleared for a banner already
    // replaced, the newer one would be lost from the record and the next warning would be stacked
    // beside it.
    if (resumeBanner.lock() == b) resumeBanner.reset();
    if (auto h = weakHost.lock()) h->removeBanner(b);
  });
  resumeBanner = banner;
  host->addBanner(banner);
}

void setContentSize(int width, int height) {
  for (auto& w : ui::NSApplication::shared().windows()) {
    if (!w->isVisible() || !w->contentView()) continue;
    // The content size changes and the top edge stays where it is, as a user's drag would.
    const CGRect content = w->contentRectForFrameRect(w->frame());
    // The y axis points up, so the origin is the bottom edge. Content at y 100 and 600 high that
    // becomes 400 high gets y = 100 + 600 - 400 = 300, and its top stays at 700.
    const double y = content.minY() + content.height() - height;
    w->setFrame(w->frameRectForContentRect(CGRect(content.minX(), y, width, height)));
    // The controller takes it as the end of a user resize.
    notify::NotificationCenter::defaultCenter().post(kWindowDidEndLiveResize, w.get());
    return;
  }
}

// The exact text "actual" gives the actual size; any other text, an empty one included, fits the
// picture to the window.
void setViewMode(const std::string& mode) {
  auto c = DisplaySettings::guestWindowController();
  if (!c) return;
  ui::NSApplication::shared().sendAction(mode == "actual" ? "actualSize:" : "fitToScreen:", c, nullptr);
}

void setCaptured(bool captured) {
  if (auto c = DisplaySettings::guestWindowController()) c->view->setCaptured(captured);
}

// An unknown word does nothing. "front" unhides and activates the application before it looks for
// a window to raise, and stops at the first visible one that can become main.
void application(const std::string& action) {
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

// The screen is not asked unless one of the three display variables is set and not empty. The
// result is in pixels: a 1440 by 900 frame at scale 2 gives 2880 by 1800.
std::optional<std::pair<int, int>> hostMainScreenPixelSize(const std::map<std::string, std::string>& env) {
  auto set = [&](const char* key) {
    auto v = GuestWindow::lookup(env, key);
    return v && !v->empty();
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) return std::nullopt;
  auto screen = ui::NSScreen::mainScreen();
  if (!screen) return std::nullopt;
  // A scale that is not positive counts as 1. Rounding below keeps a fractional scale from being
  // cut down: 1707 at 1.5 is 2560.5 and becomes 2561.
  const double scale = screen->backingScaleFactor > 0 ? screen->backingScaleFactor : 1;
  const int w = int(std::lround(screen->frame.width() * scale));
  const int h = int(std::lround(screen->frame.height() * scale));
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair(w, h);
}

std::optional<std::string> clickToolsOverlayHide() {
  auto c = DisplaySettings::guestWindowController();
  auto overlays = c ? VMOverlayCoordinator::attached(c.get()) : nullptr;
  auto overlay = overlays ? overlays->toolsOverlay : nullptr;
  auto button = overlay && overlay->isShown() ? overlay->hideControl() : nullptr;
  auto window = button && !button->isHidden() ? button->window() : nullptr;
  // Each lookup above passes a null on to the next, so this one check covers a missing controller,
  // coordinator, overlay or button, an overlay not shown and a hidden button.
  if (!window) return std::nullopt;
  const CGRect bounds = button->bounds();
  const CGPoint local{bounds.minX() + bounds.width() / 2, bounds.minY() + bounds.height() / 2};
  // Window coordinates, used for the log line alone; the injected click takes the local point.
  // They are worked out before the click, which may change the layout.
  const CGPoint centre = button->convertPointToView(local, nullptr);
  if (auto control = std::dynamic_pointer_cast<ui::NSButton>(button)) {
    // A toolkit button takes its clicks from the toolkit, not from the layer's event queue: it is
    // clicked as the control itself is clicked.
    control->performClick();
  } else {
    // The target is looked up once, so that the press and the release reach the same one and make
    // a click.
    auto target = ui::inject::pointerTargetAt(*button, local);
    ui::inject::mouse(target, ui::inject::MouseKind::press, 0, 0, 0);
    ui::inject::mouse(target, ui::inject::MouseKind::release, 0, -1, 0);
  }
  return "[control] toolsui clickhide: tık gönderildi (" + std::to_string(int(centre.x)) + "," +
         std::to_string(int(centre.y)) + ")";
}

// The hooks keep references to `settings` and `cursor`, so both must live as long as the hooks can
// be called.
void install(ControlHooks& hooks, const std::map<std::string, std::string>& env, DisplaySettings& settings,
             GuestCursor& cursor) {
  hooks.toolsOverlayClickHide = clickToolsOverlayHide;
  // The variables are copied, so `env` need not outlive this call. The names must match those
  // hostMainScreenPixelSize checks; one left out here would count there as not set.
  std::map<std::string, std::string> display;
  for (const char* key : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (auto v = GuestWindow::lookup(env, key)) display[key] = *v;
  }
  hooks.hostMainScreenPixelSize = [display] { return hostMainScreenPixelSize(display); };
  hooks.windowContentSize = setContentSize;
  hooks.viewMode = setViewMode;
  hooks.setCaptured = setCaptured;
  hooks.displayQuality = [&settings](const std::string& raw) {
    settings.applyDisplayQuality(davoz::DisplayQuality::fromRawValue(raw), std::nullopt);
  };
  hooks.reduceEffects = [&settings](bool reduce) { settings.applyDisplayQuality(std::nullopt, reduce); };
  hooks.fullScreenScale = [&settings](const std::string& raw) {
    // A text that does not parse is dropped and the present scale stays.
    if (auto scale = davoz::FullScreenScale::fromRawValue(raw)) settings.applyFullScreenScale(*scale);
  };
  hooks.cursorReport = [&cursor](const std::optional<std::string>& path) {
    return cursor.debugDescription(path);
  };
  hooks.application = application;
  hooks.resumeWarningBanner = showResumeWarning;
  hooks.suspendDisplayState = []() -> std::optional<davoz::SuspendDisplayState> {
    auto c = DisplaySettings::guestWindowController();
    return c ? c->resolution->suspendDisplayState() : std::nullopt;
  };
}

}  // namespace pivla::WindowControl
