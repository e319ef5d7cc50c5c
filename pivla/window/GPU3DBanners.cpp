/*
 * Turns guest 3D reports and start settings into banners, with one controller for the desktop
 * crash watch and one for the safe-mode notice. Each make function returns null when its case does
 * not apply; otherwise it fills the controller and, outside the demos, subscribes to reports
 * delivered on the main queue. Both controllers hold one current banner and swap it through
 * replaceBanner, so a newer message takes the place of the older one. Callbacks and button actions
 * refer to their controller weakly, so that none of them keeps it alive.
 */
#include "pivla/window/GPU3DBanners.h"
#include "pivla/log/RunnerNotifications.h"
#include "base/Log.h"
#include "pivla/window/GuestWindow.h"

#include <chrono>
#include <cstdio>

#include "pivla/window/GuestWindowController.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/log/RunnerLog.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"

namespace pivla {


namespace {

constexpr const char* kDwmReport = RunnerNotifications::dwmReport;
constexpr const char* kGPU3DReport = RunnerNotifications::gpu3DReport;

// Seconds on the loop's clock, for measuring spans within this run. The calling thread must have a
// current loop, as it is dereferenced unchecked.
double uptime() { return double(runloop::Loop::current()->now()) / 1e9; }

// Wall-clock seconds, for the failure record and request ids, which are not measured against the
// loop's clock.
double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string osName(davoz::GuestOSHint os) { return os.rawValue(); }

// Replaces `current` in the strip by a new banner with one button; `actionFor` makes the
// button's action for the new banner.
using ActionFor = std::function<std::function<void()>(std::weak_ptr<VMBannerView>)>;
void replaceBanner(const std::weak_ptr<VMOverlayCoordinator>& weakCoordinator, std::shared_ptr<VMBannerView>& current,
                   bool warning, const std::string& symbol, const std::string& text, const std::string& button,
                   VMBannerView::ButtonStyle style, const ActionFor& actionFor) {
  auto coordinator = weakCoordinator.lock();
  // The old banner leaves the strip before current is overwritten, because afterwards this
  // function has no pointer left to remove it by.
  if (current && coordinator) coordinator->removeBanner(current);
  current = VMBannerView::make(symbol, text, warning);
  // The action gets the banner weakly, so an action stored with the button cannot keep its own
  // banner alive.
  current->addButton(button, style, actionFor(current));
  if (coordinator) coordinator->addBanner(current);
}

// The close button forgets the banner only while it is still its owner's.
template <class Owner>
ActionFor closeAction(std::weak_ptr<Owner> owner) {
  return [owner](std::weak_ptr<VMBannerView> weakBanner) {
    return [owner, weakBanner] {
      auto self = owner.lock();
      auto b = weakBanner.lock();
      if (!self || !b) return;
      // A click can come from a banner that has since been replaced. The owner's newer banner must
      // then stay remembered, while the clicked one is still taken out of the strip.
      if (self->banner() == b) self->forgetBanner();
      if (auto c = self->coordinator().lock()) c->removeBanner(b);
    };
  };
}

}  // namespace

// MARK: desktop watch

std::shared_ptr<GPU3DDesktopWatchController> GPU3DDesktopWatchController::make(VMOverlayCoordinator& coordinator,
                                                                              const WindowSettings& settings) {
  // A demo name overrides the configured guard: "gpu3d-dwm" plays a failure in the combined
  // layout, "gpu3d-stepped" a start that has already stepped down to split.
  const std::string demo = settings.demo.value_or("");
  std::string guard;
  if (demo == "gpu3d-dwm") {
    guard = "full:combined";
  } else if (demo == "gpu3d-stepped") {
    guard = "full:split";
  } else {
    guard = settings.gpu3D.guard.value_or("");
  }
  if (guard.rfind("full:", 0) != 0) return nullptr;
  if (!davoz::GPU3DGuardBannerPolicy::showsDesktopWatch(settings.guest)) {
    base::logInfo(base::LogTag::threeD, "HV_GPU3D_GUARD=" + guard +
            " Linux konuğunda yok sayıldı: DWM algılayıcısı yalnız Windows içindir");
    return nullptr;
  }
  auto c = std::shared_ptr<GPU3DDesktopWatchController>(new GPU3DDesktopWatchController());
  c->coordinator_ = coordinator.weak_from_this();
  // Drops the five characters of "full:", so "full:split" leaves "split". The prefix test above
  // guarantees that they are there.
  c->layout_ = guard.substr(5);
  // With a demo the path stays empty, which keeps failed and handle from writing or removing a
  // record in the bundle.
  if (demo.empty()) {
    c->bundlePath_ = settings.bundlePath;
  }
  if (demo == "gpu3d-dwm") {
    // This already shows a banner through weak_from_this, which works only because c is owned by a
    // shared_ptr by now.
    c->failed(3);
    return c;
  }
  const auto cause = demo == "gpu3d-stepped" ? std::optional<std::string>("dwm") : settings.gpu3D.cause;
  // The notice needs both the split layout and a known cause. Split without a cause shows nothing
  // and goes straight on to the watch.
  if (c->layout_ == "split" && cause) {
    const std::string head = *cause == "dwm"
                                 ? "Önceki açılışta Windows masaüstü (DWM) birleşik düzende GPU'da art arda çöktü"
                                 : "Önceki açılışlarda Windows birleşik düzende art arda yeniden başladı";
    c->showBanner(false, "info.circle.fill",
                  head +
                      "; bu açılış ayrık düzende (masaüstü WARP'ta, Vulkan/D3D uygulamaları GPU'da). Birleşik "
                      "düzen yeni sürücülerle ya da Ayarlar'da 3D kapatılıp açılınca yeniden denenir.",
                  false);
  }
  // A demo shows its banner only; it neither listens for reports nor runs the timer.
  if (!demo.empty()) return c;
  std::weak_ptr<GPU3DDesktopWatchController> weak = c;
  c->observer_ = notify::NotificationCenter::defaultCenter().addObserver(
      kDwmReport, nullptr, runloop::DispatchQueue::main(), [weak](const notify::Notification& n) {
        auto self = weak.lock();
        const std::string* raw = notify::textValue(n.userInfo, "report");
        // A notification without report text, or one whose text does not parse, is dropped without
        // reaching the watch.
        if (!self || !raw) return;
        if (auto report = davoz::GPU3DDwmReport::parse(*raw)) self->received(*report);
      });
  // Every 10 seconds the watch is given the time even if no report has come, so it can also judge
  // by elapsed time.
  c->timer_ = runloop::Timer::make(10, true, [weak](runloop::Timer&) {
    if (auto self = weak.lock()) self->tick();
  });
  runloop::RunLoop::main().add(c->timer_, runloop::RunLoopMode::defaultMode);
  return c;
}

GPU3DDesktopWatchController::~GPU3DDesktopWatchController() {
  if (observer_) notify::NotificationCenter::defaultCenter().removeObserver(*observer_);
  if (timer_) timer_->invalidate();
}

void GPU3DDesktopWatchController::received(const davoz::GPU3DDwmReport& report) {
  // Must use the same clock as tick, since the watch gets times from both.
  handle(watch_.received(report, uptime()));
}

void GPU3DDesktopWatchController::tick() { handle(watch_.tick(uptime())); }

void GPU3DDesktopWatchController::handle(const davoz::GPU3DDesktopWatch::Event& event) {
  using Kind = davoz::GPU3DDesktopWatch::Event::Kind;
  // Event kinds other than failed and recovered change nothing here.
  if (event.kind == Kind::failed) {
    failed(event.starts);
  } else if (event.kind == Kind::recovered) {
    if (bundlePath_) {
      try {
        davoz::GPU3DDesktopWatch::removeFailure(*bundlePath_);
      } catch (const std::exception&) {
        // The record was never written (its failure was logged) or is already gone: nothing to withdraw.
      }
    }
    base::logInfo(base::LogTag::threeD, "masaüstü (DWM) yeniden kararlı - siyah ekran kararı geri alındı (gpu3d-dwm.json silindi)");
    showBanner(false, "checkmark.circle.fill", "Windows masaüstü (DWM) yeniden kararlı; 3D düzeni değişmedi.", false);
  }
}

void GPU3DDesktopWatchController::failed(int64_t starts) {
  if (bundlePath_) {
    // A failed write is only logged; the user still gets the warning and the restart button below.
    try {
      davoz::GPU3DDesktopWatch::writeFailure(layout_, starts, *bundlePath_, secondsSince1970());
    } catch (const std::exception& e) {
      base::logInfo(base::LogTag::threeD, std::string("gpu3d-dwm.json yazılamadı: ") + e.what());
    }
  }
  base::logInfo(base::LogTag::threeD, "SİYAH EKRAN: DWM 120 sn içinde " + std::to_string(starts) + " kez yeniden başladı (" + layout_ +
          " düzen) → gpu3d-dwm.json; sonraki açılış bir basamak geri");
  // The text names the next step down: from "combined" to the split layout, from any other layout
  // to a start without 3D.
  showBanner(true, "exclamationmark.triangle.fill",
             std::string("Windows masaüstü 3D ile açılamıyor: DWM art arda çöktü, ekran siyah kalabilir. Sonraki açılış ") +
                 (layout_ == "combined" ? "ayrık düzende (masaüstü WARP'ta)" : "3D'siz (güvenli kip)") +
                 " olacak - Windows'u yeniden başlatın.",
             true);
}

void GPU3DDesktopWatchController::restartWindows() {
  davoz::GuestExecRequest request;
  // Milliseconds of wall-clock time serve as the id: 1700000000.5 seconds gives 1700000000500. Two
  // requests within the same millisecond would share one.
  request.id = int64_t(secondsSince1970() * 1000);
  request.command = "shutdown.exe";
  // Restarts with no delay and forces running programs to close, so unsaved work in the guest is
  // lost. The /d argument records the restart as planned.
  request.args = {"/r", "/t", "0", "/f", "/d", "p:4:2"};
  request.timeoutMs = 30000;
  auto coordinator = coordinator_.lock();
  auto agent = GuestWindowController::hooksOf(coordinator ? coordinator->controller.lock() : nullptr).agent;
  // A missing agent and a send that returns false end the same way, with a banner asking the user
  // to restart the VM by hand.
  const bool sent = agent && agent->sendGuestExec(request);
  base::logInfo(base::LogTag::threeD, std::string("Windows'u yeniden başlat (siyah ekran): gönderildi=") + (sent ? "true" : "false"));
  if (sent) {
    // Replacing the warning also removes its restart button, so the request cannot be repeated
    // from there.
    showBanner(false, "arrow.clockwise.circle.fill", "Windows yeniden başlatılıyor…", false);
  } else {
    showBanner(true, "exclamationmark.triangle.fill",
               "Konuk ajanı yanıt vermiyor - VM'yi menüden kapatıp yeniden açın; sonraki açılış bir basamak geri "
               "iner.",
               false);
  }
}

void GPU3DDesktopWatchController::showBanner(bool warning, const std::string& symbol, const std::string& text,
                                             bool offerRestart) {
  // Weak because the controller owns the banner: a strong capture in the button's action could
  // close an ownership cycle.
  std::weak_ptr<GPU3DDesktopWatchController> weak = weak_from_this();
  if (offerRestart) {
    replaceBanner(coordinator_, banner_, warning, symbol, text, "Windows'u Yeniden Başlat",
                  VMBannerView::ButtonStyle::push, [weak](std::weak_ptr<VMBannerView>) {
                    return [weak] {
                      if (auto self = weak.lock()) self->restartWindows();
                    };
                  });
  } else {
    replaceBanner(coordinator_, banner_, warning, symbol, text, "Kapat", VMBannerView::ButtonStyle::close,
                  closeAction(weak));
  }
}

// MARK: guard banner

std::shared_ptr<GPU3DGuardBannerController> GPU3DGuardBannerController::make(VMOverlayCoordinator& coordinator,
                                                                            GuestWindowController& controller,
                                                                            const WindowSettings& settings) {
  auto reason = settings.gpu3D.safeReason;
  if (!reason) return nullptr;
  const davoz::GuestOSHint os = settings.guest;
  if (!davoz::GPU3DGuardBannerPolicy::showsGuardBanner(os)) {
    base::logLine(davoz::GPU3DGuardBannerPolicy::skippedLog(*reason));
    return nullptr;
  }
  auto c = std::shared_ptr<GPU3DGuardBannerController>(new GPU3DGuardBannerController());
  c->coordinator_ = coordinator.weak_from_this();
  // Calling shared_from_this requires that a shared_ptr already owns the window controller. Only a
  // weak reference is kept, so the banner does not prolong the window's life.
  c->controller_ = std::static_pointer_cast<GuestWindowController>(controller.shared_from_this());
  c->reason_ = *reason;
  c->os_ = os;
  c->blocked_ = settings.gpu3D.blocked;
  c->cause_ = settings.gpu3D.cause;
  std::weak_ptr<GPU3DGuardBannerController> weak = c;
  c->observer_ = notify::NotificationCenter::defaultCenter().addObserver(
      kGPU3DReport, nullptr, runloop::DispatchQueue::main(), [weak](const notify::Notification& n) {
        auto self = weak.lock();
        const std::string* raw = notify::textValue(n.userInfo, "report");
        if (self && raw) self->guestReport(davoz::GPU3DGuestReport::parse(*raw));
      });
  base::logInfo(base::LogTag::threeD, "güvenli kip (" + davoz::GPU3DGuardBannerPolicy::toString(*reason) + ", konuk " + osName(os) +
          "): bu açılışta 3D aygıtı yok; bkz. docs/GPU3D.md \"Windows 3D guard\"");
  // Comes after the fields are filled, because showBanner picks the button from reason_, os_ and
  // controller_.
  c->showBanner(true, "exclamationmark.triangle.fill", davoz::GPU3DGuardBannerPolicy::text(*reason, c->cause_, os));
  return c;
}

GPU3DGuardBannerController::~GPU3DGuardBannerController() {
  if (observer_) notify::NotificationCenter::defaultCenter().removeObserver(*observer_);
}

void GPU3DGuardBannerController::guestReport(const davoz::GPU3DGuestReport& report) {
  bool ready = report.isReady();
  // After a crash loop, ready drivers count only if their signature differs from the blocked one.
  // With "A" blocked, a ready report signed "A" is not ready, while one signed "B" is.
  if (ready && reason_ == Reason::crashLoop && blocked_) ready = report.signature() != *blocked_;
  base::logInfo(base::LogTag::threeD, "konuk sürücüleri: [" + report.signature() + "] → " +
          (ready ? "hazır (sonraki açılış tam 3D)" : "hazır değil"));
  // The ready banner appears once per controller, so closing it is final; later reports are still
  // logged.
  if (!ready || readyShown_) return;
  readyShown_ = true;
  showBanner(false, "checkmark.circle.fill", davoz::GPU3DGuardBannerPolicy::readyText(os_));
}

void GPU3DGuardBannerController::showBanner(bool warning, const std::string& symbol, const std::string& text) {
  auto tools = GuestWindowController::hooksOf(controller_.lock()).tools;
  // The install button needs a warning, a reason and guest the policy accepts, a live window and a
  // tools hook. If one is missing, the banner gets a plain close button.
  if (warning && davoz::GPU3DGuardBannerPolicy::offersToolsInstall(reason_, os_) && !controller_.expired() && tools) {
    // Starting the install does not remove the banner here; it stays until another one, such as
    // the ready message, replaces it.
    replaceBanner(coordinator_, banner_, warning, symbol, text, "Araçları Kur…", VMBannerView::ButtonStyle::push,
                  [tools](std::weak_ptr<VMBannerView>) { return [tools] { tools->startInstall(); }; });
  } else {
    replaceBanner(coordinator_, banner_, warning, symbol, text, "Kapat", VMBannerView::ButtonStyle::close,
                  closeAction(std::weak_ptr<GPU3DGuardBannerController>(weak_from_this())));
  }
}

}  // namespace pivla
