/*
 * Turns launch-time events into calls on a decider and carries out the actions it returns. The
 * constructor fixes the decider's limits from the settings; start() then runs the initial actions
 * and, unless the phase is off, subscribes to notifications and begins a one-second tick. Handlers
 * that consult the decider pass its answer to perform(), which finishes in syncIndicator() so the
 * indicator follows the new phase. Entry into seamless mode goes through the delayed enterWork_,
 * and its outcome returns as a seamless-change notification. Two free functions estimate the
 * host's available memory from /proc/meminfo.
 */
#include "pivla/seamless/start/CoherenceAutoStart.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/Log.h"
#include "pivla/seamless/start/StartViewPrefs.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "vmm/display/policies/GuestResolutionPolicy.h"
#include "vmm/runner/decisions/RunnerDecisions.h"
#include "vmm/seamless/CoherenceFailure.h"

namespace pivla::seamless {

namespace {

using Decider = davoz::CoherenceAutoStartDecider;
using davoz::CoherenceStartup::BootPresentation;

// Seconds from the loop's nanosecond count: 2,500,000,000 becomes 2.5. The decider gets its times
// from this one clock, so the differences it takes between them are meaningful.
double uptime() { return double(runloop::Loop::current()->now()) / 1e9; }

// The decider's arguments, gathered before it is built. setup() assigns every field, so the
// defaults here do not reach the decider.
struct Setup {
  bool requested = false;
  bool agentChannel = false;
  BootPresentation presentation = BootPresentation::window;
  double agentTimeout = 120, logonGrace = 60;
  int64_t maxFailures = 3;
};

Setup setup(const SeamlessStartHost& host, const WindowSettings& settings, const std::string& key) {
  Setup s;
  const auto& demo = settings.demo;
  // A non-empty demo setting rules the automatic start out, and seamlessStartWanted() is then not
  // asked at all. An absent or empty demo leaves the decision to it.
  s.requested = !(demo && !demo->empty()) && GuestPrefs::seamlessStartWanted(key, settings, host.agent->bridge());
  s.agentChannel = host.agent->bridge() && settings.seamless.agentChannel;
  auto partitioned = [&system = *host.system](const std::string& path) { return system.diskPartitioned(path); };
  bool installing =
      davoz::CoherenceStartup::installing(settings.seamless.setupISO, settings.devices.diskPath, partitioned);
  s.presentation = davoz::CoherenceStartup::bootPresentation(s.requested, s.agentChannel, installing);
  s.agentTimeout = settings.seamless.agentTimeout;
  s.logonGrace = settings.seamless.logonGrace;
  s.maxFailures = settings.seamless.options.maxStartFailures;
  if (s.requested) {
    const auto& startView = settings.startView;
    base::logInfo(base::LogTag::seamless, base::format("açılış: Kesintisiz istendi (HV_START_VIEW=%s), görünüm=%s",
                 startView ? startView->c_str() : "last", davoz::CoherenceStartup::toString(s.presentation).c_str()));
  }
  return s;
}

}  // namespace

// The text before the colon has to match exactly, so a line such as "Inactive(anon)" is passed
// over and only the "Inactive" total counts.
std::optional<int64_t> availableMemoryMiBFromMeminfo(const std::string& meminfo, uint64_t pageSize) {
  std::optional<uint64_t> freeKiB, inactiveKiB;
  std::istringstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (name != "MemFree" && name != "Inactive") continue;
    std::istringstream value(line.substr(colon + 1));
    uint64_t kib = 0;
    // A matching line without a readable number fails the whole estimate instead of counting as
    // zero.
    if (!(value >> kib)) return std::nullopt;
    (name == "MemFree" ? freeKiB : inactiveKiB) = kib;
  }
  // Both values are required, and a page size of 0 is refused because the result is expressed in
  // pages.
  if (!freeKiB || !inactiveKiB || pageSize == 0) return std::nullopt;
  // The kernel counts in KiB; the estimate counts pages of the host's size.
  uint64_t perPage = pageSize / 1024 ? pageSize / 1024 : 1;
  // With 4096-byte pages perPage is 4, so 802 KiB free becomes 200 pages and the remainder is
  // dropped. A page size below 1024 would give a divisor of 0, hence the fallback to 1.
  return davoz::HostMemoryEstimate::availableMB(*freeKiB / perPage, *inactiveKiB / perPage, pageSize);
}

std::optional<int64_t> availableMemoryMiB() {
  std::ifstream file("/proc/meminfo");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  long page = sysconf(_SC_PAGESIZE);
  // sysconf() reports failure as -1, which the cast below would turn into an enormous page size,
  // so the sign is checked first.
  if (page <= 0) return std::nullopt;
  return availableMemoryMiBFromMeminfo(text.str(), uint64_t(page));
}

// The constructor is private, which rules out make_shared. The object has to be owned by a
// shared_ptr because start() and perform() rely on weak_from_this().
std::shared_ptr<CoherenceAutoStart> CoherenceAutoStart::make(std::shared_ptr<SeamlessStartHost> host,
                                                             const WindowSettings& settings) {
  return std::shared_ptr<CoherenceAutoStart>(new CoherenceAutoStart(std::move(host), settings));
}

// decider_ starts as a placeholder with nothing requested: its real arguments come from setup(),
// which reads key_, and key_ is declared after decider_ and so initialised later. The body
// replaces the placeholder once all members exist.
CoherenceAutoStart::CoherenceAutoStart(std::shared_ptr<SeamlessStartHost> host, const WindowSettings& settings)
    : host_(std::move(host)),
      presentation_(BootPresentation::window),
      decider_(false, BootPresentation::window, false, 0, 120, 60, 3),
      key_(settings.display.viewKey) {
  Setup s = setup(*host_, settings, key_);
  presentation_ = s.presentation;
  decider_ = Decider(s.requested, s.presentation, s.agentChannel, now(), s.agentTimeout, s.logonGrace, s.maxFailures);
}

// The observers, the timer and the delayed entry are held by others as well, so they are withdrawn
// here. A closure that still runs afterwards finds its weak pointer expired and does nothing.
CoherenceAutoStart::~CoherenceAutoStart() {
  for (auto token : observers_) notify::NotificationCenter::defaultCenter().removeObserver(token);
  if (timer_) timer_->invalidate();
  if (enterWork_) enterWork_->cancel();
}

double CoherenceAutoStart::now() const { return uptime(); }

bool CoherenceAutoStart::windowVisible() const {
  auto w = host_->window->vmWindow();
  return w && w->isVisible();
}

// An agent that has not reported a version counts as not ready. With guest version 4,
// agentReadyAt(4) holds and agentReadyAt(5) does not.
bool CoherenceAutoStart::agentReadyAt(int64_t version) const {
  if (!host_->agent->bridge() || !host_->agent->ready()) return false;
  auto v = host_->agent->guestVersion();
  return v && *v >= version;
}

// The initial actions run before the phase check, so a launch without an automatic start still
// gets what the decider asks for. In the off phase there are no observers and no timer.
void CoherenceAutoStart::start() {
  perform(decider_.initialActions());
  if (decider_.phase() == Decider::Phase::off) return;
  std::weak_ptr<CoherenceAutoStart> weak = weak_from_this();
  auto& center = notify::NotificationCenter::defaultCenter();
  auto main = runloop::DispatchQueue::main();
  auto observe = [&](const char* name, void (CoherenceAutoStart::*handler)()) {
    observers_.push_back(center.addObserver(name, nullptr, main, [weak, handler](const notify::Notification&) {
      if (auto self = weak.lock()) ((*self).*handler)();
    }));
  };
  observe(kAgentConnected, &CoherenceAutoStart::noteAgentHello);
  observe(kUserSessionStarted, &CoherenceAutoStart::noteUserSession);
  observe(kAgentDisconnected, &CoherenceAutoStart::noteAgentLost);
  observe(kCoherenceChanged, &CoherenceAutoStart::noteSeamlessChanged);
  observe(kGuestShuttingDown, &CoherenceAutoStart::noteGuestShuttingDown);
  host_->controller->keepWindowHiddenOnAgentLoss(weak_from_this());
  timer_ = runloop::Timer::make(1.0, true, [weak](runloop::Timer&) {
    if (auto self = weak.lock()) self->tick();
  });
  runloop::RunLoop::main().add(timer_, runloop::RunLoopMode::common);
  // An agent that became ready before the observers were installed has already sent its
  // notification, so the hello is replayed by hand.
  if (host_->agent->bridge() && host_->agent->ready()) noteAgentHello();
  syncIndicator();
}

// Actions run in the order given; a reveal without a reason or a banner action without a kind is
// skipped. The indicator is synchronised once after the whole list, so it reflects the final
// state.
void CoherenceAutoStart::perform(const Decider::Actions& actions) {
  for (const auto& action : actions) {
    switch (action.kind) {
      case Decider::Action::Kind::reveal:
        if (action.reason) revealWindow(Decider::toString(*action.reason));
        break;
      case Decider::Action::Kind::showBanner:
        if (action.banner) showBanner(*action.banner);
        break;
      case Decider::Action::Kind::enter: {
        // A second entry before the first fired replaces it: seamless mode starts once.
        if (enterWork_) enterWork_->cancel();
        std::weak_ptr<CoherenceAutoStart> weak = weak_from_this();
        // The entry waits 1.5 seconds and is kept in enterWork_, so that noteAgentLost() and the
        // destructor can still call it off.
        enterWork_ = runloop::DispatchQueue::main()->asyncAfter(1.5, [weak] {
          if (auto self = weak.lock()) self->enterSeamless();
        });
        break;
      }
      case Decider::Action::Kind::removeBanner:
        removeOwnBanner();
        break;
    }
  }
  syncIndicator();
}

// banner_ is emptied before the overlay is called, so a nested call finds nothing to remove.
// Without an installed coordinator only the reference is dropped.
void CoherenceAutoStart::removeOwnBanner() {
  if (!banner_) return;
  auto view = std::move(banner_);
  banner_.reset();
  if (host_->overlay->exists()) host_->overlay->removeBanner(view);
}

void CoherenceAutoStart::noteAgentHello() {
  if (!host_->agent->bridge() || !host_->agent->ready()) return;
  auto version = host_->agent->guestVersion();
  // A ready agent that gives no version is passed on as version 0.
  perform(decider_.agentHello(version.value_or(0), now()));
}

void CoherenceAutoStart::noteUserSession() { perform(decider_.userSession(now())); }

// The waiting entry is cancelled before the decider hears of the loss. In the other order, an
// entry scheduled by its reply would be cancelled too.
void CoherenceAutoStart::noteAgentLost() {
  if (enterWork_) enterWork_->cancel();
  enterWork_.reset();
  perform(decider_.agentLost(now()));
}

// One notification covers several changes, so the controller's state tells them apart: active but
// still starting is ignored, active and started means entered, and inactive with an exit reason
// means exited.
void CoherenceAutoStart::noteSeamlessChanged() {
  auto& c = *host_->controller;
  if (c.active()) {
    if (c.starting()) return;
    GuestPrefs::setRememberedCoherence(true, key_);
    perform(decider_.entered());
    return;
  }
  auto reason = c.lastExitReason();
  if (!reason) return;
  // Only an exit by the user clears the remembered choice; after any other reason the stored value
  // stays as it was.
  if (*reason == ExitReason::user) GuestPrefs::setRememberedCoherence(false, key_);
  perform(decider_.exited(*reason, now()));
}

// shuttingDown_ is never set back, so from here on keepsWindowHidden() is false and the status
// text stays at the shutdown message.
void CoherenceAutoStart::noteGuestShuttingDown() {
  shuttingDown_ = true;
  if (timer_) timer_->invalidate();
  timer_.reset();
  if (indicator_) indicator_->setStatus("Windows kapatılıyor…");
}

// Gives the decider the passing of time, so its timeouts can run out even when no event arrives.
void CoherenceAutoStart::tick() {
  if (shuttingDown_) return;
  perform(decider_.tick(now()));
}

// Creating an indicator takes stricter conditions than keeping one: it is made only while the
// controller is inactive, but an existing one survives the controller's starting phase. Repeated
// calls only refresh its text.
void CoherenceAutoStart::syncIndicator() {
  pending_ = decider_.phase() != Decider::Phase::off && !decider_.revealed();
  bool active = host_->controller->active();
  if (decider_.showsIndicator() && !windowVisible() && !active) {
    if (!indicator_) {
      auto target = host_->window->menuTarget();
      indicator_ = CoherenceStartIndicator::make(host_->window->vmName(), target);
      std::weak_ptr<CoherenceAutoStart> weak = weak_from_this();
      indicator_->onShowWindow = [weak] {
        if (auto self = weak.lock()) self->showWindowRequested();
      };
      indicator_->present();
    }
    indicator_->setStatus(statusText());
    return;
  }
  if (!indicator_) return;
  // While the controller is still starting with the window hidden, the indicator stays.
  if (!decider_.showsIndicator() || (active && !host_->controller->starting()) || windowVisible()) {
    // The member is cleared before dismiss(), so code reached from there no longer sees the
    // indicator.
    auto gone = std::move(indicator_);
    indicator_.reset();
    gone->dismiss();
  }
}

// The order is the priority: shutdown comes before the decider's phase, and the phase before the
// last exit reason. With no exit reason the comparison is false and the general starting text is
// used.
std::string CoherenceAutoStart::statusText() const {
  if (shuttingDown_) return "Windows kapatılıyor…";
  if (decider_.phase() == Decider::Phase::entering) return "Kesintisiz Mod açılıyor…";
  if (decider_.phase() == Decider::Phase::waitingLogon) return "Oturum açılıyor…";
  auto reason = host_->controller->lastExitReason();
  if (reason == ExitReason::agentLost) return "Windows yeniden bağlanıyor…";
  return "Windows başlatılıyor…";
}

// The indicator goes in either case, but with the controller active the method returns before it
// touches the VM window.
void CoherenceAutoStart::revealWindow(const std::string& reason) {
  if (indicator_) {
    auto gone = std::move(indicator_);
    indicator_.reset();
    gone->dismiss();
  }
  pending_ = false;
  if (host_->controller->active()) return;
  base::logInfo(base::LogTag::seamless, base::format("açılış: VM penceresi gösteriliyor (%s)", reason.c_str()));
  // Read before the window is ordered in; afterwards it would be true and the view mode and
  // resolution set up on first showing would be skipped.
  bool wasVisible = windowVisible();
  if (auto w = host_->window->vmWindow()) {
    if (host_->noActivate)
      w->orderBack();
    else
      w->makeKeyAndOrderFront();
  }
  host_->window->focusGuestView();
  if (!host_->noActivate) ui::NSApplication::shared().activate();
  if (!wasVisible) {
    host_->window->applyViewMode(false);
    host_->window->scheduleUserDisplayResolution();
  }
}

// An active controller is stopped with the user reason, which noteSeamlessChanged() takes as the
// signal to forget the remembered choice. Otherwise the decider answers, and if it has no actions
// the window is revealed directly.
void CoherenceAutoStart::showWindowRequested() {
  if (host_->controller->active()) {
    host_->controller->stop(ExitReason::user, true);
    return;
  }
  auto actions = decider_.userShowWindow();
  if (!actions.empty())
    perform(actions);
  else
    revealWindow("kullanıcı");
}

bool CoherenceAutoStart::keepsWindowHidden() const {
  return decider_.phase() != Decider::Phase::off && !decider_.revealed() && !shuttingDown_;
}

// The phase may have moved on during the delay, for instance because the window was revealed, so
// both conditions are tested again before the controller starts.
void CoherenceAutoStart::enterSeamless() {
  enterWork_.reset();
  if (decider_.phase() != Decider::Phase::entering || host_->controller->active()) return;
  if (agentReadyAt(4)) {
    base::logInfo(base::LogTag::seamless, "açılış: oturum açıldı, Kesintisiz Mod'a giriliyor");
    if (indicator_) indicator_->setStatus("Kesintisiz Mod açılıyor…");
  } else {
    base::logInfo(base::LogTag::seamless, "açılış: ajan v4 hazır değil, giriş başarısız sayılıyor");
  }
  // Without protocol 4 the controller's own checks fail; its failed start comes back through
  // the seamless-change notification and counts in the decider.
  host_->controller->start();
}

// The previous banner is removed first, so this object has at most one showing, and it goes even
// if no coordinator is there to take the new one.
void CoherenceAutoStart::showBanner(Decider::Banner kind) {
  removeOwnBanner();
  auto& overlay = *host_->overlay;
  if (!overlay.exists()) return;
  std::weak_ptr<CoherenceAutoStart> weak = weak_from_this();
  auto install = [weak] {
    auto self = weak.lock();
    if (self) self->host_->tools->startInstall();
  };
  BannerSpec spec;
  switch (kind) {
    case Decider::Banner::missing:
      spec.symbol = "macwindow.on.rectangle";
      spec.text = "Kesintisiz Mod için Tavrin Araçları gerekli";
      spec.tooltip =
          "Windows'ta Tavrin Araçları çalışmıyor; VM pencerede açıldı. Araçlar kurulup çalışınca Kesintisiz Mod "
          "kendiliğinden açılır.";
      spec.buttons.push_back({"Araçları Kur", BannerSpec::Style::push, install});
      break;
    case Decider::Banner::outdated:
      spec.symbol = "macwindow.on.rectangle";
      spec.text = "Kesintisiz Mod için Tavrin Araçları güncel değil";
      spec.tooltip =
          "Windows'taki Tavrin Araçları Kesintisiz Mod'u (protokol 4) desteklemiyor; VM pencerede açıldı. Araçları "
          "güncelleyin.";
      spec.buttons.push_back({"Araçları Güncelle", BannerSpec::Style::push, install});
      break;
    case Decider::Banner::repeated: {
      davoz::CoherenceFailure failure(davoz::CoherenceFailure::repeatedFailures);
      spec.symbol = "exclamationmark.arrow.circlepath";
      spec.text = failure.title();
      spec.tooltip = failure.detail();
      // One banner explains the failure: the controller's own failure banner goes.
      host_->controller->removeFailureBanner();
      spec.buttons.push_back({"Tekrar Dene", BannerSpec::Style::push, [weak] {
                                if (auto self = weak.lock()) self->retryFromBanner();
                              }});
      break;
    }
  }
  spec.buttons.push_back({"Kapat", BannerSpec::Style::close, [weak] {
                            if (auto self = weak.lock()) self->closeBanner();
                          }});
  auto view = overlay.makeBanner(spec);
  // Without a view banner_ stays empty, so removeOwnBanner() later has nothing to take down.
  if (!view) return;
  banner_ = view;
  overlay.addBanner(view);
}

// Readiness is measured at protocol 4, the same threshold enterSeamless() uses.
void CoherenceAutoStart::retryFromBanner() {
  bool ready = agentReadyAt(4);
  base::logInfo(base::LogTag::seamless, "döngü koruması: kullanıcı yeniden denedi");
  perform(decider_.retry(ready, now()));
}

void CoherenceAutoStart::closeBanner() { removeOwnBanner(); }

// Uses the VM window's screen and falls back to the main screen; with neither there is no size to
// ask for.
std::optional<std::pair<int, int>> CoherenceAutoStart::bootResolution() const {
  if (decider_.phase() == Decider::Phase::off || decider_.revealed()) return std::nullopt;
  std::optional<ui::NSScreen> screen;
  if (auto w = host_->window->vmWindow()) screen = w->screen();
  if (!screen) screen = ui::NSScreen::mainScreen();
  if (!screen) return std::nullopt;
  // An agent at protocol 5 gets the full screen frame; below that the guest is sized to the
  // visible frame, which leaves out the menu bar and Dock.
  CGRect area = agentReadyAt(5) ? screen->frame : screen->visibleFrame;
  davoz::DisplayQuality quality = host_->system->displayQuality();
  auto size = davoz::AutoResolution::target(area.size, quality.guestScale(screen->backingScaleFactor), true);
  if (!size) return std::nullopt;
  return std::make_pair(size->width, size->height);
}

void CoherenceAutoStart::showDemoIndicator(const std::string& status) {
  auto w = host_->window->vmWindow();
  if (w) w->orderOut();
  auto target = host_->window->menuTarget();
  indicator_ = CoherenceStartIndicator::make(host_->window->vmName(), target);
  // The indicator stores this closure, so a strong capture of the indicator would be a cycle that
  // keeps it alive.
  std::weak_ptr<CoherenceStartIndicator> weakIndicator = indicator_;
  std::weak_ptr<ui::NSWindow> weakWindow = w;
  indicator_->onShowWindow = [weakIndicator, weakWindow] {
    if (auto i = weakIndicator.lock()) i->dismiss();
    if (auto win = weakWindow.lock()) win->makeKeyAndOrderFront();
  };
  indicator_->setStatus(status);
  indicator_->present();
}

}  // namespace pivla::seamless
