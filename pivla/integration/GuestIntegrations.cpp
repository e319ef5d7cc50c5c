/*
 * Connects the agent bridge's posts to the toast and tray handlers, and keeps the guest agent told
 * which of the two streams it should send. start() registers observers and a one-second timer,
 * whose callbacks lead to handleIntegrationMessage, agentDisconnected, agentEvent and
 * syncSubscriptions. sentNotify_ and sentTray_ hold the last value sent successfully, and are
 * empty when nothing has been sent since the last agent event; syncSubscriptions compares them
 * with the current switches and sends only the differences. The RunnerLinks object is shared with
 * GuestNotifications, so both read the same seamless and windowless state.
 */
#include "pivla/integration/GuestIntegrations.h"

#include <cstdio>
#include <mutex>

#include "base/Environment.h"
#include "base/Log.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/log/RunnerLog.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/runloop/DispatchQueue.h"

namespace pivla {
namespace {

davoz::AgentMessage notifyTray(davoz::NotifyTrayMessage message) {
  return davoz::AgentMessage{davoz::AgentMessage::NotifyTray{std::move(message)}};
}

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<int64_t> parseID(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // A lone "+" or "-" has no digits left after the sign and is rejected here.
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  // The digit check does not bound the length: "9223372036854775808", one past the largest value,
  // makes stoll throw, and the catch turns that into no value.
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used, 10);
    if (used != text.size()) return std::nullopt;
    return int64_t(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<GuestIntegrations> GuestIntegrations::start(Options options) {
  std::shared_ptr<GuestIntegrations> made(new GuestIntegrations(std::move(options)));
  // Observers can only be installed once a shared_ptr owns the object, because install() captures
  // weak_from_this(), which is empty during construction.
  made->install();
  return made;
}

std::string GuestIntegrations::toString(davoz::GuestIntegrationSetting setting) {
  switch (setting) {
    case davoz::GuestIntegrationSetting::always: return "always";
    case davoz::GuestIntegrationSetting::never: return "never";
    case davoz::GuestIntegrationSetting::coherenceOnly: return "coherenceOnly";
  }
  // Reached only if the setting holds a value outside the three enumerators.
  return "coherenceOnly";
}

namespace {
// Guarantees a non-null links pointer before any member is built, so the rest of the class
// dereferences options_.links unchecked. The same pointer overwrites whatever the caller put in
// the notification options.
GuestIntegrations::Options withLinks(GuestIntegrations::Options options) {
  if (!options.links) options.links = std::make_shared<integration::RunnerLinks>();
  options.notifications.links = options.links;
  return options;
}
}  // namespace

// The members initialise in declaration order, and options_ must stay first because the others
// read from it.
GuestIntegrations::GuestIntegrations(Options options)
    : options_(withLinks(std::move(options))),
      notifySetting_(options_.notifySetting),
      traySetting_(options_.traySetting),
      notifications_(GuestNotifications::make(options_.notifications)) {}

GuestIntegrations::~GuestIntegrations() {
  // Must resolve to the same centre as install(), or the tokens would be removed from one that
  // never issued them.
  auto& center = options_.center ? *options_.center : notify::NotificationCenter::defaultCenter();
  for (auto token : observers_) center.removeObserver(token);
  if (timer_) timer_->invalidate();
  if (tray_) tray_->removeItem();
}

void GuestIntegrations::install() {
  auto& center = options_.center ? *options_.center : notify::NotificationCenter::defaultCenter();
  std::weak_ptr<GuestIntegrations> weak = weak_from_this();
  // The bridge posts on the main queue and its message lives only while the post runs: the
  // observers are called right there, not queued again.
  observers_.push_back(center.addObserver(GuestAgentBridge::integrationMessage, nullptr, nullptr,
                                          [weak](const notify::Notification& n) {
                                            auto self = weak.lock();
                                            // A post without an object carries no message and is
                                            // ignored.
                                            if (self && n.object)
                                              self->handleIntegrationMessage(
                                                  *static_cast<const davoz::AgentMessage*>(n.object));
                                          }));
  observers_.push_back(center.addObserver(GuestAgentBridge::agentDisconnected, nullptr, nullptr,
                                          [weak](const notify::Notification&) {
                                            if (auto self = weak.lock()) self->agentDisconnected();
                                          }));
  // Both events share one handler, which tells them apart by the notification's name.
  for (const char* name : {GuestAgentBridge::agentConnected, GuestAgentBridge::userSessionStarted})
    observers_.push_back(center.addObserver(name, nullptr, nullptr, [weak](const notify::Notification& n) {
      if (auto self = weak.lock()) self->agentEvent(n.name);
    }));
  timer_ = runloop::Timer::make(1.0, true, [weak](runloop::Timer&) {
    if (auto self = weak.lock()) self->syncSubscriptions();
  });
  // Common modes keep the timer firing while a menu is being tracked, when the default mode alone
  // would pause it.
  runloop::RunLoop::main().add(timer_, runloop::RunLoopMode::common);
  base::logInfo(base::LogTag::v5, "bildirimler: " + toString(notifySetting_) + ", tepsi: " + toString(traySetting_));
}

// Evaluated afresh at each call, so a switch into or out of seamless mode is noticed by the next
// timer tick without any event.
bool GuestIntegrations::notificationsEnabled() const {
  return davoz::enabled(notifySetting_, options_.links->seamless());
}

bool GuestIntegrations::trayEnabled() const {
  // The tray is a menu-bar item, which a runner without the application's loop cannot offer.
  const auto& links = *options_.links;
  return !links.windowless && davoz::enabled(traySetting_, links.seamless());
}

GuestTrayMenu& GuestIntegrations::tray() {
  if (!tray_) tray_ = GuestTrayMenu::make(weak_from_this());
  return *tray_;
}

void GuestIntegrations::handleIntegrationMessage(const davoz::AgentMessage& message) {
  auto* nt = message.get<davoz::AgentMessage::NotifyTray>();
  if (!nt) return;
  if (auto* items = std::get_if<davoz::NotifyTrayMessage::TrayItems>(&nt->message.value)) {
    // Checked again on arrival, since a list may still come in after the tray was switched off but
    // before the agent has acted on it.
    if (trayEnabled()) tray().apply(items->seq, items->items);
  } else if (auto* toast = std::get_if<davoz::NotifyTrayMessage::NotifyToast>(&nt->message.value)) {
    if (notificationsEnabled()) notifications_->post(toast->toast);
  }
}

void GuestIntegrations::emptyTray() { tray().clear(); }

// Forgetting the sent values makes the next sync send both subscriptions again, even if the
// switches have not changed in the meantime.
void GuestIntegrations::agentDisconnected() {
  sentNotify_.reset();
  sentTray_.reset();
  emptyTray();
}

void GuestIntegrations::agentEvent(const std::string& name) {
  sentNotify_.reset();
  sentTray_.reset();
  // A new user session starts with an empty tray, while a plain reconnection leaves the list alone
  // here.
  if (name == GuestAgentBridge::userSessionStarted) emptyTray();
  syncSubscriptions();
}

// Runs on each timer tick and agent event, so it must be cheap and repeatable: with nothing
// changed it sends nothing and only reasserts the tray's visibility.
void GuestIntegrations::syncSubscriptions() {
  const auto& agent = options_.links->agent;
  if (!agent.ready(5)) {
    if (tray_) tray_->removeItem();
    return;
  }
  const bool notify = notificationsEnabled();
  // An empty sentNotify_ differs from both true and false, so an "off" is also sent explicitly.
  // For example, empty with notify false sends false; the next tick sees false equal to false and
  // stays quiet.
  if ((!sentNotify_ || *sentNotify_ != notify) && agent.ready(5)) {
    if (agent.send(notifyTray({davoz::NotifyTrayMessage::NotifySubscribe{notify}}))) {
      // Recorded only after a successful send; a failed one leaves the old value, and the next
      // tick tries again.
      sentNotify_ = notify;
      base::logInfo(base::LogTag::v5, std::string("bildirim aboneliği: ") + (notify ? "açık" : "kapalı"));
      const auto& links = *options_.links;
      auto wc = guestWindowController(links);
      if (wc && links.seamless() && links.seamlessMode) links.seamlessMode->reapplyLastList();
    }
  }
  const bool trayOn = trayEnabled();
  if ((!sentTray_ || *sentTray_ != trayOn) && agent.ready(5)) {
    if (agent.send(notifyTray({davoz::NotifyTrayMessage::TraySubscribe{trayOn}}))) {
      sentTray_ = trayOn;
      base::logInfo(base::LogTag::v5, std::string("tepsi aboneliği: ") + (trayOn ? "açık" : "kapalı"));
      if (!trayOn) emptyTray();
    }
  }
  // Applied whether or not the send above succeeded. The call also creates the tray object on the
  // first sync with a ready agent, even when the tray is off.
  tray().setVisible(trayOn);
}

void GuestIntegrations::handleTestCommand(const std::vector<std::string>& words) {
  // Missing words read as empty strings, so short commands fall through to the final branch
  // instead of indexing out of range.
  auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
  GuestIntegrations* self = this;
  const std::string w0 = word(0), w1 = word(1);
  if (w0 == "notif" && w1 == "dump") {
    base::logInfo(base::LogTag::v5Test, "bildirim: ayar=" + toString(self->notifySetting_) + " etkin=" +
            boolText(self->notificationsEnabled()) + " " + self->notifications_->debugSummary());
  } else if (w0 == "notif" && w1 == "click") {
    self->notifications_->clickLatest();
  } else if (w0 == "tray" && w1 == "dump") {
    base::logInfo(base::LogTag::v5Test, "tepsi: ayar=" + toString(self->traySetting_) + " etkin=" + boolText(self->trayEnabled()) +
            " " + self->tray().debugSummary());
  } else if (w0 == "tray" && w1 == "click") {
    if (auto id = parseID(word(2))) {
      auto button = davoz::parseGuestTrayButton(words.size() > 3 ? words[3] : "left");
      // An absent button means left, and so does one the parser does not recognise: "tray click 7
      // foo" is a left click on icon 7.
      self->tray().click(*id, button.value_or(davoz::GuestTrayButton::left));
    } else {
      base::logInfo(base::LogTag::v5Test, "kullanım: tray click <id> [left|right|double]");
    }
  } else if (w0 == "tray" && w1 == "shot") {
    if (words.size() > 2) self->tray().snapshot(words[2]);
  } else {
    std::string all;
    for (size_t i = 0; i < words.size(); ++i) all += (i ? " " : "") + words[i];
    base::logInfo(base::LogTag::v5Test, "bilinmeyen: " + all);
  }
}

}  // namespace pivla
