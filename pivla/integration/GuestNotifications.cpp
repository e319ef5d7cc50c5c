/*
 * Shows guest toasts on the Mac, through the system's user notifications or as the runner's own
 * banner windows, and reports clicks back to the guest. post() filters a toast through gate_,
 * remembers it and picks the route; postSystem asks for permission on first use and falls back to
 * postBanner when there is no centre. Clicks on both routes end in activate(), which brings the
 * guest window forward and sends the toast's id to the agent. banners_ is kept oldest first, an
 * order that the size limit, the layout and clickLatest rely on. The function that finds the guest
 * window also serves GuestIntegrations.
 */
#include "pivla/integration/GuestNotifications.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pivla/agent/GuestAgentBridge.h"
#include "base/Log.h"
#include "base/Graphemes.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/integration/Images.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/integration/IntegrationSupport.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/log/RunnerLog.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/workspace/Bundle.h"
#include "vmm/agent/Clipboard.h"
#include "vmm/integration/OwnedFiles.h"

namespace pivla {
std::shared_ptr<GuestNotifications> GuestNotifications::make(Options options) {
  // Shared ownership is required: the callbacks and the centre's delegate are all taken from
  // weak_from_this().
  return std::shared_ptr<GuestNotifications>(new GuestNotifications(std::move(options)));
}

GuestNotifications::GuestNotifications(Options options)
    : options_(std::move(options)),
      systemAvailable_(options_.systemAvailable.value_or(processSystemAvailable())) {
  if (!options_.links) options_.links = std::make_shared<integration::RunnerLinks>();
}

// Computed once per process. macOS ties user notifications to an application bundle, so a bare
// executable, with no bundle identifier or no ".app" path, uses banners instead.
bool GuestNotifications::processSystemAvailable() {
  static const bool available = [] {
    const auto& main = workspace::Bundle::main();
    return main.bundleIdentifier().has_value() &&
           std::filesystem::path(main.bundlePath()).extension() == ".app";
  }();
  return available;
}

void GuestNotifications::post(const davoz::GuestToast& toast) {
  const double now = integration::uptimeSeconds();
  auto verdict = gate_.check(toast, now);
  // A rejected toast only raises the dropped count; last_ keeps the previous one, so "notif click"
  // never answers for a toast that was skipped.
  if (verdict != davoz::ToastGate::Verdict::show) {
    ++droppedCount_;
    base::logInfo(base::LogTag::notification, std::string("atlandı (") +
            (verdict == davoz::ToastGate::Verdict::duplicate ? "yinelenen" : "hız sınırı") + "): " + GuestAgentBridge::guestText(toast.app));
    return;
  }
  last_ = toast;
  ++postedCount_;
  base::logInfo(base::LogTag::notification, GuestAgentBridge::guestText(toast.app) + ": " +
                                                GuestAgentBridge::guestText(base::graphemePrefix(toast.title, 80)));
  // Until permission has been asked for, the system route is taken so that postSystem can ask.
  // After that, toasts become banners for as long as authorized_ is false, which covers both a
  // pending answer and a refusal.
  if (systemAvailable_ && (authorized_ || !askedPermission_))
    postSystem(toast);
  else
    postBanner(toast);
}

// With the app "Mail" and no guestSystem this gives "Mail · Windows"; without an app name it gives
// just "Windows".
std::string GuestNotifications::subtitle(const davoz::GuestToast& toast) const {
  const std::string system = options_.guestSystem.empty() ? "Windows" : options_.guestSystem;
  return toast.app.empty() ? system : toast.app + " · " + system;
}

void GuestNotifications::postSystem(const davoz::GuestToast& toast) {
  if (!center_) center_ = options_.center ? options_.center() : usernotify::UserNotificationCenter::current();
  if (!center_) {
    // askedPermission_ is still unset here, so the next toast tries to get a centre again.
    postBanner(toast);
    return;
  }
  std::weak_ptr<GuestNotifications> weak = weak_from_this();
  if (!askedPermission_) {
    // Set before the request goes out, so a toast arriving while the user is still deciding does
    // not ask a second time. The current toast is submitted below without waiting for the answer.
    askedPermission_ = true;
    center_->setDelegate(weak_from_this());
    center_->requestAuthorization(usernotify::alert | usernotify::sound,
                                  [weak](bool granted, std::optional<std::string> error) {
                                    base::logInfo(base::LogTag::notification, std::string("izin: ") + (granted ? "verildi" : "yok") +
                                            (error ? " (" + *error + ")" : ""));
                                    // The system may call back on a background thread, while
                                    // authorized_ is read by post() on the main queue; the hop
                                    // keeps all access there.
                                    runloop::DispatchQueue::main()->async([weak, granted, error] {
                                      if (auto self = weak.lock()) self->authorizationFinished(granted, error);
                                    });
                                  });
  }

  usernotify::NotificationRequest request;
  // The system replaces a notification that has the same identifier, so a toast with id 42 posted
  // again updates "guest-42" rather than adding another.
  request.identifier = "guest-" + std::to_string(toast.id);
  auto& content = request.content;
  content.title = toast.title.empty() ? toast.app : toast.title;
  content.subtitle = subtitle(toast);
  content.body = toast.body;
  content.threadIdentifier = toast.aumid ? *toast.aumid : toast.app;
  // Read back in didReceiveNotificationResponse when the user clicks. A missing aumid travels as
  // an empty string and becomes no value again there.
  content.userInfo = {{"guestID", toast.id}, {"aumid", toast.aumid.value_or("")}};
  if (toast.icon) {
    if (auto bytes = davoz::Base64::decode(*toast.icon)) {
      std::string dir = options_.tempDir.empty() ? std::filesystem::temp_directory_path().string() : options_.tempDir;
      // The unique name keeps icons of toasts posted close together from overwriting each other.
      std::string path = dir + "/pivla-toast-" + davoz::ownedfiles::uuidString() + ".png";
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
      out.close();
      // Tested after close(), so a failed open, write or final flush all lead to a notification
      // without an icon.
      if (out) {
        try {
          content.attachments = {usernotify::NotificationAttachment::make("icon", path)};
        } catch (const std::exception&) {
          // The platform refused the picture: the notification goes without an icon.
        }
      }
    }
  }
  center_->addNotificationRequest(request, [](std::optional<std::string> error) {
    if (error) base::logInfo(base::LogTag::notification, "gönderilemedi: " + *error);
  });
}

void GuestNotifications::authorizationFinished(bool granted, const std::optional<std::string>&) {
  authorized_ = granted;
  answered_ = true;
}

// Without this answer macOS shows no banner while the runner is the frontmost application.
void GuestNotifications::willPresentNotification(usernotify::UserNotificationCenter&, const usernotify::Notification&,
                                                 std::function<void(unsigned)> completion) {
  completion(usernotify::presentBanner | usernotify::presentList);
}

void GuestNotifications::didReceiveNotificationResponse(usernotify::UserNotificationCenter&,
                                                        const usernotify::NotificationResponse& response,
                                                        std::function<void()> completion) {
  const auto& info = response.notification.request.content.userInfo;
  // Fields that are missing or of the wrong type leave id at 0 and aumid empty; the click is still
  // passed on and still raises the window.
  int64_t id = 0;
  std::optional<std::string> aumid;
  if (info.is_object()) {
    auto g = info.find("guestID");
    if (g != info.end() && g->is_number_integer()) id = g->get<int64_t>();
    auto a = info.find("aumid");
    if (a != info.end() && a->is_string() && !a->get<std::string>().empty()) aumid = a->get<std::string>();
  }
  std::weak_ptr<GuestNotifications> weak = weak_from_this();
  runloop::DispatchQueue::main()->async([weak, id, aumid] {
    if (auto self = weak.lock()) self->activate(id, aumid);
  });
  // Called at once, without waiting for the queued activation, since the system expects a prompt
  // completion.
  completion();
}

// The window comes forward even when the agent is not ready; in that case the guest is simply not
// told about the click.
void GuestNotifications::activate(int64_t id, const std::optional<std::string>& aumid) {
  activateGuestWindow(*options_.links);
  if (options_.links->agent.ready(5))
    options_.links->agent.send(davoz::AgentMessage{davoz::AgentMessage::NotifyTray{
        davoz::NotifyTrayMessage{davoz::NotifyTrayMessage::NotifyActivate{id, aumid}}}});
}

std::string GuestNotifications::summary(const davoz::GuestToast& toast) {
  return toast.app + "|" + toast.title + "|" + toast.body + "|simge=" + boolText(toast.icon.has_value());
}

std::string GuestNotifications::debugSummary() const {
  std::string numbers = "[";
  for (size_t i = 0; i < banners_.size(); ++i) {
    if (i) numbers += ", ";
    numbers += std::to_string(banners_[i]->windowNumber());
  }
  numbers += "]";
  return "sistem=" + boolText(systemAvailable_) + " izin=" + boolText(authorized_) +
         " gösterilen=" + std::to_string(postedCount_) + " atlanan=" + std::to_string(droppedCount_) +
         " afiş=" + numbers + " son=" + (last_ ? summary(*last_) : "-");
}

void GuestNotifications::clickLatest() {
  if (!banners_.empty()) {
    // The copied pointer keeps the banner alive during close(), whose callback removes it from
    // banners_.
    auto newest = banners_.back();
    newest->close(true);
  } else if (last_) {
    // Covers toasts that have no banner: those shown by the system, those whose banner has closed,
    // and those of a windowless run.
    activate(last_->id, last_->aumid);
  } else {
    base::logInfo(base::LogTag::v5Test, "gösterilmiş bildirim yok");
  }
}

// Banners.

void GuestNotifications::postBanner(const davoz::GuestToast& toast) {
  // Without the application's loop a banner would never be drawn or clicked: the toast stays
  // logged and remembered ("notif click" still answers the guest).
  if (options_.links->windowless) return;
  std::shared_ptr<ui::NSImage> icon;
  if (toast.icon)
    if (auto image = integration::decodeBase64Image(*toast.icon)) icon = integration::nsImage(*image);
  std::weak_ptr<GuestNotifications> weak = weak_from_this();
  // The callback keeps its own copy of the toast, so a later click still knows the id and aumid to
  // report.
  auto banner = ToastBanner::make(toast, subtitle(toast), icon, [weak, toast](ToastBanner& b, bool clicked) {
    if (auto self = weak.lock()) self->bannerClosed(b, clicked, toast);
  });
  banners_.push_back(banner);
  if (banners_.size() > maxBanners) {
    auto oldest = banners_.front();
    // Taken out of the list before closing, so bannerClosed finds nothing left to erase for it.
    banners_.erase(banners_.begin());
    oldest->close(false);
  }
  // Positions are set before the new banner is shown, so it appears in its final place.
  layoutBanners();
  showBanner(banner);
  base::logInfo(base::LogTag::notification, "afiş penceresi " + std::to_string(banner->windowNumber()));
}

void GuestNotifications::showBanner(const std::shared_ptr<ToastBanner>& banner) {
  banner->orderFrontRegardless();
  std::weak_ptr<ToastBanner> weak = banner;
  runloop::DispatchQueue::main()->asyncAfter(bannerSeconds, [weak] {
    // The timer holds only a weak pointer, so a banner that was clicked away and released earlier
    // is not kept alive or closed again.
    if (auto b = weak.lock()) b->close(false);
  });
}

void GuestNotifications::layoutBanners() {
  auto screen = ui::NSScreen::mainScreen();
  if (!screen) return;
  const CGRect visible = screen->visibleFrame;
  // Screen coordinates grow upwards, so stacking goes down from the top with the newest banner
  // first. With a visible top of 900 and banners 80 high, the first origin is 890 - 80 = 810, y
  // drops to 802, and the second origin is 722.
  double y = visible.maxY() - 10;
  for (auto it = banners_.rbegin(); it != banners_.rend(); ++it) {
    const CGRect frame = (*it)->frame();
    (*it)->setFrameOrigin(CGPoint{visible.maxX() - 10 - frame.width(), y - frame.height()});
    y -= frame.height() + 8;
  }
}

void GuestNotifications::bannerClosed(ToastBanner& banner, bool clicked, const davoz::GuestToast& toast) {
  if (clicked) activate(toast.id, toast.aumid);
  // Matches by address, not by toast id, so another banner with the same id stays. The layout that
  // follows closes the gap.
  std::erase_if(banners_, [&](const std::shared_ptr<ToastBanner>& b) { return b.get() == &banner; });
  layoutBanners();
}

// Runner-wide.

std::shared_ptr<GuestWindowController> guestWindowController(const integration::RunnerLinks& links) {
  // No window exists, and asking the window system would start it.
  if (links.windowless) return nullptr;
  // The guest window is recognised by its delegate's type; the first match wins, and windows with
  // other delegates are passed over.
  for (const auto& window : ui::NSApplication::shared().windows())
    if (auto wc = std::dynamic_pointer_cast<GuestWindowController>(window->delegate())) return wc;
  return nullptr;
}

void activateGuestWindow(const integration::RunnerLinks& links) {
  if (links.windowless) return;
  ui::NSApplication::shared().activate();
  auto wc = guestWindowController(links);
  if (!wc || !wc->win) return;
  const bool starting = links.seamlessMode && links.seamlessMode->starting();
  // In seamless mode the guest window is left as it is, except while the mode is still starting;
  // the application itself has already been activated above.
  if (links.seamless() && !starting) return;
  if (wc->win->isMiniaturized()) wc->win->deminiaturize();
  wc->win->makeKeyAndOrderFront();
}

}  // namespace pivla
