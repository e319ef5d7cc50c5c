#include "pivla/window/WindowControl.h"

#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/VMBannerView.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace pivla::WindowControl {

namespace {

// The resume warning now shown; a new warning replaces it.
std::weak_ptr<VMBannerView> resumeBanner;

}  // namespace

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
    const double y = content.minY() + content.height() - height;
    w->setFrame(w->frameRectForContentRect(CGRect(content.minX(), y, width, height)));
    // The controller takes it as the end of a user resize.
    notify::NotificationCenter::defaultCenter().post(kWindowDidEndLiveResize, w.get());
    return;
  }
}

void setViewMode(const std::string& mode) {
  auto c = DisplaySettings::guestWindowController();
  if (!c) return;
  ui::NSApplication::shared().sendAction(mode == "actual" ? "actualSize:" : "fitToScreen:", c, nullptr);
}

void setCaptured(bool captured) {
  if (auto c = DisplaySettings::guestWindowController()) c->view->setCaptured(captured);
}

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

void install(ControlHooks& hooks) {
  hooks.windowContentSize = setContentSize;
  hooks.viewMode = setViewMode;
  hooks.setCaptured = setCaptured;
  hooks.displayQuality = [](const std::string& raw) {
    DisplaySettings::shared().applyDisplayQuality(davoz::DisplayQuality::fromRawValue(raw), std::nullopt);
  };
  hooks.reduceEffects = [](bool reduce) { DisplaySettings::shared().applyDisplayQuality(std::nullopt, reduce); };
  hooks.fullScreenScale = [](const std::string& raw) {
    if (auto scale = davoz::FullScreenScale::fromRawValue(raw)) DisplaySettings::shared().applyFullScreenScale(*scale);
  };
  hooks.cursorReport = [](const std::optional<std::string>& path) {
    return GuestCursor::shared().debugDescription(path);
  };
  hooks.application = application;
  hooks.resumeWarningBanner = showResumeWarning;
  hooks.suspendDisplayState = []() -> std::optional<davoz::SuspendDisplayState> {
    auto c = DisplaySettings::guestWindowController();
    return c ? c->resolution->suspendDisplayState() : std::nullopt;
  };
}

}  // namespace pivla::WindowControl
