/*
 * Turns agent session events into log lines, notifications and replies to the guest. A bridge is
 * constructed first and wired by install() second, which hooks the session callbacks and starts
 * the clipboard and time timers. Events enter through portOpenChanged, handleHello and
 * handleMessage on the delivery thread, which pass work on through onQ or mainAsync. Both hold the
 * bridge weakly, so queued work is dropped once the bridge is gone. The clipboard filter is
 * touched on q_ alone, which is why clipboard messages and polls both go through that queue.
 */
#include "pivla/agent/GuestAgentBridge.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/Log.h"
#include "pivla/agent/AgentIntegrations.h"
#include "pivla/agent/AgentNetwork.h"
#include "pivla/agent/AgentWindow.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/HostClipboard.h"
#include "pivla/agent/PointerLayoutGlue.h"
#include "pivla/agent/UpdateGuard.h"
#include "vmm/agent/ShareProfileMessage.h"
#include "vmm/gpu3d/GPU3DReports.h"
#include "vmm/input/GuestCursorRules.h"

namespace pivla {

namespace {

// The host's time-zone identifier as the system names it; `given` is the settings' TZ.
std::string timeZoneName(const std::optional<std::string>& given) {
  // The first source that answers wins: the setting, the first line of /etc/timezone, the target
  // of the /etc/localtime link, then UTC. For a link to /usr/share/zoneinfo/Europe/Istanbul,
  // "zoneinfo/" is found at 11 and is 9 characters long, so the text from 20 on is the name
  // Europe/Istanbul.
  if (given) return *given;
  std::ifstream file("/etc/timezone");
  std::string name;
  if (std::getline(file, name) && !name.empty()) return name;
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  const auto at = target.find("zoneinfo/");
  if (!ec && at != std::string::npos) return target.substr(at + 9);
  return "UTC";
}

}  // namespace

std::string GuestAgentBridge::guestText(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare below 0x20 and
    // UTF-8 text would be escaped. A line feed, 0x0A, has the halves 0 and 10 and comes out as
    // \x0A.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

const AgentHosts& GuestAgentBridge::hosts() const {
  // Static, because the function returns a reference that must stay valid after the call.
  static const AgentHosts none;  // every part absent
  return options_.hosts ? *options_.hosts : none;
}

std::shared_ptr<GuestAgentBridge> GuestAgentBridge::start(AgentBridgeSlot& slot, std::shared_ptr<davoz::AgentPort> port,
                                                          Options options) {
  // fill() runs this lambda before it returns, and not at all when a bridge exists, so capturing
  // by reference is enough and `port` and `options` are moved from just when a bridge is made.
  return slot.fill([&]() -> std::shared_ptr<GuestAgentBridge> {
    if (!port) return nullptr;
    auto bridge = create(std::move(port), std::move(options));
    // The boot thread does not wait for the integrations. The block holds the bridge strongly,
    // unlike mainAsync, so it is still there when the main queue gets to it.
    runloop::DispatchQueue::main()->async([bridge] {
      if (auto* integrations = bridge->hosts().integrations) integrations->create();
    });
    return bridge;
  });
}

std::shared_ptr<GuestAgentBridge> GuestAgentBridge::create(std::shared_ptr<davoz::AgentPort> port,
                                                           Options options) {
  // install() calls shared_from_this(), which needs an owning shared_ptr, so it cannot run inside
  // the constructor. The constructor is private, which rules out make_shared here.
  std::shared_ptr<GuestAgentBridge> bridge(new GuestAgentBridge(std::move(port), std::move(options)));
  bridge->install();
  return bridge;
}

GuestAgentBridge::GuestAgentBridge(std::shared_ptr<davoz::AgentPort> port, Options options)
    : options_(std::move(options)), q_(runloop::DispatchQueue::makeSerial("kelto.agent.bridge")) {
  // Anything but exactly "0" ("false" included) leaves a feature on.
  clipboardOn_ = options_.settings.clipboard;
  timeOn_ = options_.settings.timeSync;
  // Both clipboard directions check clipboardOn_ before they reach the pasteboard, so clearing it
  // here is what lets pushHostClipboard and applyGuestClipboard dereference the pointer without a
  // test.
  if (!options_.pasteboard) clipboardOn_ = false;
  if (!options_.center) options_.center = &notify::NotificationCenter::defaultCenter();
  if (!options_.workspaceCenter) options_.workspaceCenter = &notify::NotificationCenter::workspaceCenter();
  // From here on options_.pointerLayout is non-null. It does not own the store, so
  // ownPointerLayout_ keeps the fallback alive.
  if (!options_.pointerLayout) {
    ownPointerLayout_ = PointerLayoutGlue::makeStore(true);
    options_.pointerLayout = ownPointerLayout_.get();
  }
  // Must come before the two fallbacks below, whose lambdas copy session_. They capture the
  // session and not the bridge, since the bridge owns them and would otherwise be kept alive by
  // its own members.
  session_ = davoz::AgentHostSession::create(std::move(port), "pivla");
  // Without the run's own, guest execution and the update guard serve this bridge alone.
  if (!options_.exec) options_.exec = GuestExecHost::create([session = session_] { return session; });
  if (!options_.updateGuard) {
    options_.updateGuard = UpdateGuard::create(notify::DistributedNotificationCenter::defaultCenter(),
                                               [session = session_] { return session; }, ::getpid(), ::geteuid());
  }
  if (clipboardOn_) clipboardShares_ = HostClipboard::shares(options_.settings.shares);
}

GuestAgentBridge::~GuestAgentBridge() {
  // Timer and observer handlers hold weak pointers, so one that fires late finds no bridge and
  // does nothing. The observer is removed from the same centre it was added to, which therefore
  // has to outlive the bridge.
  if (pollTimer_) pollTimer_->cancel();
  if (timeTimer_) timeTimer_->cancel();
  if (wakeObserver_) options_.workspaceCenter->removeObserver(*wakeObserver_);
}

void GuestAgentBridge::install() {
  // The bridge owns the session, the timers and their handlers; a strong pointer in any of those
  // handlers would form a cycle and the destructor would not run.
  std::weak_ptr<GuestAgentBridge> weak = shared_from_this();
  session_->log = base::Logger::processShared();
  session_->onOpenChange = [weak](bool open) {
    if (auto self = weak.lock()) self->portOpenChanged(open);
  };
  session_->onHello = [weak](int64_t version) {
    if (auto self = weak.lock()) self->handleHello(version);
  };
  session_->onMessage = [weak](const davoz::AgentMessage& message) {
    if (auto self = weak.lock()) self->handleMessage(message);
  };
  if (clipboardOn_) {
    // The pasteboard may live on the main thread, which can be waiting for the boot thread
    // that creates the bridge: the starting change count is read on q_.
    onQ([](GuestAgentBridge& self) {
      self.filter_ = davoz::ClipboardSyncFilter(self.options_.pasteboard->changeCount());
    });
    // The change count read above is already queued on the same serial queue, so it runs before
    // the first poll and the filter's initial 0 is not used as a baseline.
    pollTimer_ = runloop::DispatchSource::makeTimerSource(q_);
    pollTimer_->setEventHandler([weak] {
      if (auto self = weak.lock()) self->pollClipboard();
    });
    pollTimer_->schedule(0.5, 0.5, 0);
    pollTimer_->resume();
  }
  if (timeOn_) {
    timeTimer_ = runloop::DispatchSource::makeTimerSource(q_);
    timeTimer_->setEventHandler([weak] {
      if (auto self = weak.lock()) self->syncTime();
    });
    timeTimer_->schedule(600, 600, 0);
    timeTimer_->resume();
    wakeObserver_ = options_.workspaceCenter->addObserver(
        didWakeNotification, nullptr, nullptr, [weak](const notify::Notification&) {
          if (auto self = weak.lock()) self->hostDidWake();
        });
  }
}

void GuestAgentBridge::mainAsync(std::function<void(GuestAgentBridge&)> work) {
  // The lock taken when the block runs keeps the bridge alive for the whole of `work`, so the
  // reference it receives is valid until it returns.
  std::weak_ptr<GuestAgentBridge> weak = shared_from_this();
  runloop::DispatchQueue::main()->async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void GuestAgentBridge::onQ(std::function<void(GuestAgentBridge&)> work) {
  std::weak_ptr<GuestAgentBridge> weak = shared_from_this();
  q_->async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// The object of an integration message lives only while the post runs: observers read it during
// their (synchronous) delivery on the main queue.
void GuestAgentBridge::postMain(const std::string& name, const davoz::AgentMessage* object,
                                notify::UserInfo info) {
  // The caller's message is a reference that may be gone by the time the main queue runs, so the
  // block shares ownership of a copy. With no object the copy stays null and the post carries a
  // null object.
  std::shared_ptr<davoz::AgentMessage> copy;
  if (object) copy = std::make_shared<davoz::AgentMessage>(*object);
  mainAsync([name, copy, info = std::move(info)](GuestAgentBridge& self) {
    self.options_.center->post(name, copy.get(), info);
  });
}

void GuestAgentBridge::drain() {
  // The queue is serial, so an empty block waited for here runs after everything queued earlier.
  // Calling this from q_ itself would wait for itself. Delayed syncs that are not yet due and work
  // on the main queue are not covered.
  q_->sync([] {});
}

std::optional<std::string> GuestAgentBridge::guestIP() const {
  std::lock_guard lock(infoLock_);
  return guestIP_;
}

std::optional<GuestAgentBridge::Size> GuestAgentBridge::lastRequested() const {
  std::lock_guard lock(infoLock_);
  return lastRequested_;
}

// --- Session events -------------------------------------------------------------------------

void GuestAgentBridge::portOpenChanged(bool open) {
  base::logInfo(base::LogTag::agent, open ? "port açıldı" : "port kapandı");
  if (!open) {
    // Callers waiting for a guest command's result get a failure now and are not left waiting for
    // a reply on a closed port.
    options_.exec->failAllPending("agent-disconnected");
    // One block does both, so the host cursor mode is already off when observers hear of the
    // disconnection.
    mainAsync([](GuestAgentBridge& self) {
      if (auto* cursor = self.hosts().cursor) cursor->setHostCursorRequested(false);
      self.options_.center->post(agentDisconnected);
    });
  }
  // Runs on opening as well as closing, so a layout reported over an earlier connection is not
  // carried into the next.
  PointerLayoutGlue::clear(*options_.pointerLayout);
}

void GuestAgentBridge::handleHello(int64_t version) {
  base::logInfo(base::LogTag::agent, "konuk ajanı hazır (protokol " + std::to_string(version) + ")");
  // The clipboard filter belongs to q_, so this part of the greeting is handed over;
  // sendRemoteDesktop is called right here because the network's answer is read on the delivery
  // thread. The connected notification is queued on the main queue after the guest effects, so
  // observers run once that send has been tried.
  onQ([](GuestAgentBridge& self) { self.agentReady(); });
  sendLogonResolution("hazır");
  sendGuestEffects();
  sendRemoteDesktop();
  mainAsync([](GuestAgentBridge& self) { self.options_.center->post(agentConnected); });
}

void GuestAgentBridge::agentReady() {
  // Time, clipboard and cursor mode each check readiness again, since the port can close between
  // the hello and this turn on q_.
  syncTime();
  restartClipboard();
  sendCursorMode();
  sendShareProfile();
}

void GuestAgentBridge::handleMessage(const davoz::AgentMessage& message) {
  using M = davoz::AgentMessage;
  // The alternative held by the message picks the branch at compile time, so each branch sees its
  // own type. Branches that need the whole message use the outer `message` in place of `m`.
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Clipboard>) {
          if (!clipboardOn_) return;
          auto content = davoz::ClipboardContent::from(message);
          if (!content) return;
          // The content is copied into the block, because the filter it goes through may be
          // touched on q_ alone and `message` is not kept past this call.
          onQ([content = *content](GuestAgentBridge& self) { self.applyGuestClipboard(content); });
        } else if constexpr (std::is_same_v<T, M::GuestInfo>) {
          handleGuestInfo(m);
        } else if constexpr (std::is_same_v<T, M::UserSession>) {
          handleUserSession(m);
        } else if constexpr (std::is_same_v<T, M::Cursor>) {
          // Images are decoded here on the delivery thread, so the main queue receives finished
          // bytes. A message without a PNG leaves update.png empty.
          CursorUpdate update;
          update.visible = m.visible;
          if (m.png) update.png = davoz::Base64::decode(*m.png);
          update.hotX = m.hotX;
          update.hotY = m.hotY;
          update.kind = m.kind;
          update.frames = davoz::GuestCursorFrames::decode(m.frames);
          update.frameMs = m.frameMs;
          mainAsync([update = std::move(update)](GuestAgentBridge& self) {
            if (auto* cursor = self.hosts().cursor) cursor->update(update);
          });
        } else if constexpr (std::is_same_v<T, M::ShareProfileStatus>) {
          base::logInfo(base::LogTag::agent, "ortak profil: " + guestText(m.detail));
        } else if constexpr (std::is_same_v<T, M::Monitors>) {
          handleMonitors(m);
        } else if constexpr (std::is_same_v<T, M::Status>) {
          handleStatus(message);
        } else if constexpr (std::is_same_v<T, M::UpdateGuard>) {
          auto* pending = std::get_if<davoz::UpdateGuardMessage::Pending>(&m.message.value);
          if (!pending) return;  // an acknowledgement from the guest means nothing here
          base::logInfo(base::LogTag::agent, "Windows Update: " + davoz::title(pending->phase) +
                                             (pending->detail.empty() ? "" : " (" + guestText(pending->detail) + ")"));
          // The guard is captured by itself, not through the bridge, so a pending update is still
          // reported if the bridge goes away before the main queue runs.
          auto guard = options_.updateGuard;
          const auto p = *pending;
          runloop::DispatchQueue::main()->async(
              [guard, p] { guard->postGuestUpdatePending(p.phase, p.detail, p.seq, p.seq); });
        } else if constexpr (std::is_same_v<T, M::GuestExec>) {
          if (auto* result = std::get_if<davoz::GuestExecResult>(&m.message.value))
            options_.exec->deliverResult(*result);
        } else if constexpr (std::is_same_v<T, M::Windows> || std::is_same_v<T, M::WindowIcon> ||
                             std::is_same_v<T, M::Apps> || std::is_same_v<T, M::OpenOnHost> ||
                             std::is_same_v<T, M::AppIcon> || std::is_same_v<T, M::NotifyTray> ||
                             std::is_same_v<T, M::CohExt> || std::is_same_v<T, M::GameRun> ||
                             std::is_same_v<T, M::URLScheme>) {
          // These kinds are not interpreted here: the whole message goes to observers, who read it
          // from the notification's object.
          postMain(integrationMessage, &message);
        }
        // hello, ping and pong are the session's; the host's own messages echoed back and
        // unknown types are ignored.
      },
      message.value);
}

void GuestAgentBridge::handleGuestInfo(const davoz::AgentMessage::GuestInfo& info) {
  // A field the guest left out is logged as "?", which keeps the line's layout the same. Guest
  // text passes through guestText() before it reaches the log.
  auto guestTextOrUnknown = [](const std::optional<std::string>& text) { return text ? guestText(*text) : "?"; };
  std::string line = "konuk: " + guestTextOrUnknown(info.hostname) + " ip=" + guestTextOrUnknown(info.ip) +
                     " os=" + guestTextOrUnknown(info.osVersion);
  if (info.gpu) line += " gpu=[" + guestText(*info.gpu) + "]";
  base::logInfo(base::LogTag::agent, line);
  {
    // The lock covers the assignment alone. A report without an address clears the one kept
    // before, so guestIP() reflects the latest report.
    std::lock_guard lock(infoLock_);
    guestIP_ = info.ip;
  }
  if (info.gpu) handleGPUReport(*info.gpu);
}

void GuestAgentBridge::handleGPUReport(const std::string& raw) {
  if (const auto& bundle = options_.settings.bundlePath) {
    // A failed write is logged and goes no further, so the notification below is still posted.
    // Without a bundle path the file is skipped and just the notification remains.
    try {
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      davoz::GPU3DGuestReport::write(raw, *bundle, now);
    } catch (const std::exception& e) {
      base::logInfo(base::LogTag::agent, std::string("gpu3d-guest.json yazılamadı: ") + e.what());
    }
  }
  // Observers parse the raw report with GPU3DGuestReport::parse.
  postMain(gpu3DReport, nullptr, {{"report", raw}});
}

void GuestAgentBridge::handleUserSession(const davoz::AgentMessage::UserSession& session) {
  sendLogonResolution("oturum, yardımcı " + std::to_string(session.clients));
  // Cursor mode and the share profile were sent at the hello already and are repeated for each
  // user session message; time and clipboard are not. The clients count is used for the log reason
  // alone.
  onQ([](GuestAgentBridge& self) {
    self.sendCursorMode();
    self.sendShareProfile();
  });
  sendGuestEffects();
  removeSetupISO();
  mainAsync([](GuestAgentBridge& self) { self.options_.center->post(userSessionStarted); });
}

void GuestAgentBridge::handleStatus(const davoz::AgentMessage& message) {
  // The pointer is dereferenced unchecked because handleMessage calls this just for a message that
  // holds a Status. The whole message is passed in since the last branch forwards it to observers.
  const auto& status = *message.get<davoz::AgentMessage::Status>();
  if (status.kind == "agent") {
    base::logInfo(base::LogTag::agent, "konuk: " + guestText(status.detail));
  } else if (status.kind == "rdp") {
    base::logInfo(base::LogTag::agent, "uzak masaüstü: " + guestText(status.detail));
  } else if (status.kind == "dwm") {
    base::logInfo(base::LogTag::agent, "dwm: " + guestText(status.detail));
    // The text is parsed just to decide whether to post. Observers get the raw detail, without the
    // escaping used for the log line.
    if (davoz::GPU3DDwmReport::parse(status.detail)) postMain(dwmReport, nullptr, {{"report", status.detail}});
  } else {
    postMain(integrationMessage, &message);
  }
}

// The VM's own copy of the unattended-setup image holds the guest account's password: it goes
// as soon as a user session exists. Only that file, in the bundle itself, is ever removed.
void GuestAgentBridge::removeSetupISO() {
  const auto& bundle = options_.settings.bundlePath;
  const auto& iso = options_.settings.setupISO;
  if (!bundle || !iso) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  // Both paths are resolved before they are compared, so links and ".." cannot make equal folders
  // look different or different ones equal. With the bundle /vm/a, /vm/a/../a/kelto-setup-d1.iso
  // passes and /vm/b/kelto-setup-d1.iso does not.
  const fs::path bundlePath = fs::weakly_canonical(fs::path(*bundle), ec);
  if (ec) return;
  const fs::path isoPath = fs::weakly_canonical(fs::path(*iso), ec);
  if (ec) return;
  if (isoPath.filename() != setupISOName || isoPath.parent_path() != bundlePath) return;
  // A file that is already gone is not a regular file and ends the function quietly, so later user
  // sessions log nothing. A directory of that name is left alone too.
  if (!fs::is_regular_file(fs::symlink_status(isoPath, ec))) return;
  if (fs::remove(isoPath, ec)) {
    base::logInfo(base::LogTag::security, "kişiye özel kurulum ISO'su silindi");
  } else {
    base::logInfo(base::LogTag::security, "kurulum ISO'su silinemedi: " + ec.message());
  }
}

// --- Pushes ---------------------------------------------------------------------------------

void GuestAgentBridge::syncTime() {
  // The hello, the timer and the wake calls all pass through this check, so callers may ask at any
  // moment; while the agent is not ready the request is dropped, not kept.
  if (!timeOn_ || !session_->isReady()) return;
  using namespace std::chrono;
  const auto now = system_clock::now();
  davoz::AgentMessage::TimeSync sync;
  // duration_cast truncates, so adding half a millisecond first rounds to the nearest one: 1234.6
  // ms becomes 1235.1 and gives 1235, while 1234.4 becomes 1234.9 and gives 1234.
  sync.unixMs = duration_cast<milliseconds>(now.time_since_epoch() + microseconds(500)).count();
  sync.tz = timeZoneName(options_.settings.timeZone);
  const std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff is in seconds east of UTC and includes daylight saving at this moment: 10800 gives
  // 180 and -12600 gives -210.
  sync.tzOffsetMin = local.tm_gmtoff / 60;
  sync.rtcUtc = true;
  (void)session_->send(davoz::AgentMessage{sync});
}

void GuestAgentBridge::scheduleTimeSync() {
  std::weak_ptr<GuestAgentBridge> weak = shared_from_this();
  q_->asyncAfter(1.0, [weak] {
    if (auto self = weak.lock()) self->syncTime();
  });
}

void GuestAgentBridge::hostDidWake() {
  std::weak_ptr<GuestAgentBridge> weak = shared_from_this();
  // Two attempts, because syncTime does nothing while the session is not ready: an agent that is
  // not back after the first delay can still get its time at the second.
  for (double delay : {2.0, 15.0}) {
    q_->asyncAfter(delay, [weak] {
      if (auto self = weak.lock()) self->syncTime();
    });
  }
}

void GuestAgentBridge::sendCursorMode() {
  if (!options_.settings.hostCursor || !session_->isReady()) return;
  const auto version = session_->guestVersion();
  // The message needs protocol v2 or later; with an older agent, or an unknown version, the host
  // cursor is not requested.
  if (!version || *version < davoz::AgentMessage::v2) return;
  // The host side switches after a successful send, so it does not take over a pointer the guest
  // was never asked to give up. portOpenChanged switches it back when the port closes.
  if (!session_->send(davoz::AgentMessage{davoz::AgentMessage::CursorMode{true}})) return;
  mainAsync([](GuestAgentBridge& self) {
    if (auto* cursor = self.hosts().cursor) cursor->setHostCursorRequested(true);
  });
}

void GuestAgentBridge::sendShareProfile() {
  (void)session_->send(davoz::AgentMessage{davoz::shareProfileMessage(options_.settings.shareProfile)});
}

void GuestAgentBridge::sendGuestEffects() {
  mainAsync([](GuestAgentBridge& self) {
    // Readiness is checked after the hop, because the port may have closed while the block waited.
    // The window is read here as well, since it belongs to the main queue. With no window,
    // `reduce` is false and is still sent.
    if (!self.session_->isReady()) return;
    const AgentWindow* window = self.hosts().window;
    const bool reduce = window && window->reducedGuestEffects();
    const bool sent = self.session_->send(davoz::AgentMessage{davoz::AgentMessage::GuestEffects{reduce}});
    base::logInfo(base::LogTag::display, std::string("konuk efektleri ") + (reduce ? "azaltıldı" : "varsayılan") +
                                         " gönderildi=" + (sent ? "true" : "false"));
  });
}

void GuestAgentBridge::sendRemoteDesktop() {
  // Read before the hop to q_, on the caller's delivery thread, where the network expects to be
  // asked; the block carries just the two results.
  const AgentNetwork* network = hosts().network;
  const bool forwarded = network && network->remoteDesktopForwarded();
  // An explicit setting wins over the network: unset with forwarding on gives true, while a
  // setting of false with forwarding on gives false.
  const bool enabled = options_.settings.remoteDesktop.value_or(forwarded);
  onQ([enabled, forwarded](GuestAgentBridge& self) {
    if (!self.session_->isReady()) return;
    const bool sent = self.session_->send(davoz::AgentMessage{davoz::AgentMessage::RemoteDesktop{enabled}});
    base::logInfo(base::LogTag::agent, std::string("uzak masaüstü ") + (enabled ? "açık" : "kapalı") +
                                       " istendi (3389 yönlendirmesi: " + (forwarded ? "true" : "false") +
                                       ") gönderildi=" + (sent ? "true" : "false"));
  });
}

// --- Clipboard ------------------------------------------------------------------------------

void GuestAgentBridge::pushHostClipboard() {
  const auto version = session_->guestVersion();
  // An unknown version counts as not rich, so the richer pasteboard reading is used just for an
  // agent known to speak v2 or later.
  const bool rich = version && *version >= davoz::AgentMessage::v2;
  auto& pasteboard = *options_.pasteboard;
  const auto& shares = clipboardShares_;
  // The reader is passed as a callable, which leaves it to the filter whether the pasteboard is
  // read for this change count. No content means nothing is sent.
  auto content = filter_.hostPolled(pasteboard.changeCount(), [&]() -> std::optional<davoz::ClipboardContent> {
    return HostClipboard::readPasteboard(rich, pasteboard, shares);
  });
  if (content) (void)session_->send(content->message());
}

void GuestAgentBridge::pollClipboard() {
  if (!clipboardOn_ || !session_->isReady()) return;
  pushHostClipboard();
}

void GuestAgentBridge::restartClipboard() {
  if (!clipboardOn_ || !session_->isReady()) return;
  // A fresh filter drops what an earlier connection left behind. The push follows at once, so a
  // new connection does not wait for the next timer tick.
  filter_ = davoz::ClipboardSyncFilter(-1);
  pushHostClipboard();
}

void GuestAgentBridge::applyGuestClipboard(const davoz::ClipboardContent& content) {
  auto accepted = filter_.guestReceived(content);
  if (!accepted) return;
  auto& pasteboard = *options_.pasteboard;
  HostClipboard::writeHostPasteboard(*accepted, pasteboard, clipboardShares_);
  // Writing to the pasteboard changes its count, so the count is taken after the write. Taken
  // earlier it would be out of date, and the next poll could see the guest's own content as a new
  // host copy and send it back.
  filter_.applied(pasteboard.changeCount());
}

}  // namespace pivla
