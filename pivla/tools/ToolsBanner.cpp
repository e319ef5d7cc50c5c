#include "pivla/tools/ToolsBanner.h"
#include "pivla/tools/ToolsText.h"

#include <algorithm>
#include <cctype>

#include "core/runner-control/GuestIPC.h"
#include "pivla/agent/AgentBridgeSlot.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/tools/ToolsUpdater.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Pasteboard.h"
#include "platform/workspace/RunningApplication.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/display/policies/ViewSettingsKey.h"
#include "vmm/integration/ToolsKeyboardInstall.h"

namespace pivla {

namespace {

double uptime() { return double(runloop::Loop::current()->now()) / 1e9; }

// The guest's pause state as the window's hooks have it; the run's session holds them for longer
// than any window, and so longer than the keyboard installer.
class WindowHooksRunState : public GuestRunState {
 public:
  explicit WindowHooksRunState(const GuestWindowHooks& hooks) : hooks_(hooks) {}
  bool paused() const override { return hooks_.pause && hooks_.pause->paused(); }
  bool shuttingDown() const override { return hooks_.pause && hooks_.pause->shuttingDown(); }

 private:
  const GuestWindowHooks& hooks_;
};

std::shared_ptr<UserDefaults> runnerDefaults() {
  auto suite = UserDefaults::suite("com.kelto.pivla");
  return suite ? suite : UserDefaults::standard();
}

const char* kManualCommand =
    "for %d in (D E F G H) do @if exist %d:\\kelto-setup.cmd (%d:\\kelto-setup.cmd auto & goto :eof)";

}  // namespace

std::string ToolsBannerController::flagKey(const std::string& viewKey) {
  return "dontShowAgain.toolsBanner." + viewKey;
}

std::shared_ptr<ToolsBannerController> ToolsBannerController::make(VMOverlayCoordinator& coordinator,
                                                                   GuestWindowController& controller,
                                                                   std::shared_ptr<ToolsSlot> tools,
                                                                   const AgentBridgeSlot* agent) {
  auto c = std::shared_ptr<ToolsBannerController>(new ToolsBannerController());
  if (!tools) tools = std::make_shared<ToolsSlot>();
  c->tools_ = tools;
  c->agent_ = agent;
  c->coordinator_ = coordinator.shared_from_this();
  c->controller_ = std::static_pointer_cast<GuestWindowController>(controller.shared_from_this());
  c->started_ = uptime();
  const WindowSettings& settings = controller.settings();
  c->demo_ = settings.demo == std::optional<std::string>("banner");
  // Without an agent to wait for the banner is never shown, whoever asks it to look again.
  c->agentExpected_ = settings.agentExpected;
  c->key_ = flagKey(settings.display.viewKey);
  if (c->demo_) {
    c->policy_ = davoz::ToolsBannerPolicy(0);
  } else {
    c->policy_ = davoz::ToolsBannerPolicy::fromEnvironment(settings.tools.grace);
    if (!settings.agentExpected) return c;
    if (agent && agent->get()) {
      auto parts = ToolsKeyboardDriver::partsOf(controller, tools->usb ? tools->usb() : nullptr);
      c->keyboard_ = ToolsKeyboardDriver::make(std::move(parts), settings, *agent,
                                               std::make_shared<WindowHooksRunState>(controller.hooks()),
                                               ToolsKeyboardDriver::keyboardsOf(controller));
      tools->setKeyboard(c->keyboard_);
      std::weak_ptr<ToolsBannerController> weak = c;
      c->keyboard_->onChange = [weak] {
        if (auto self = weak.lock()) self->update();
      };
    }
  }
  std::weak_ptr<ToolsBannerController> weak = c;
  c->timer_ = runloop::Timer::scheduled(2.0, true, [weak](runloop::Timer&) {
    if (auto self = weak.lock()) self->update();
  });
  c->observer_ = notify::NotificationCenter::defaultCenter().addObserver(
      GuestAgentBridge::agentConnected, nullptr, runloop::DispatchQueue::main(), [weak](const notify::Notification&) {
        if (auto self = weak.lock()) self->update();
      });
  if (c->demo_) {
    runloop::DispatchQueue::main()->async([weak] {
      if (auto self = weak.lock()) self->update();
    });
  }
  return c;
}

ToolsBannerController::~ToolsBannerController() {
  if (timer_) timer_->invalidate();
  if (observer_) notify::NotificationCenter::defaultCenter().removeObserver(*observer_);
}

bool ToolsBannerController::agentReady() const { return agent_ && agent_->ready(); }

void ToolsBannerController::update() {
  using S = ToolsKeyboardDriver::State;
  S state = S::idle;
  if (keyboard_) {
    keyboard_->tick();
    state = keyboard_->state();
  }
  const bool busy = state == S::waiting || state == S::running || state == S::installing;
  const bool bridge = agent_ && agent_->get() != nullptr;
  const bool ready = !demo_ && bridge && agentReady();
  if (!demo_ && ready && !busy && timer_) {
    timer_->invalidate();
    timer_.reset();
  }
  statusStep(state);
  auto coordinator = coordinator_.lock();
  const bool paused = coordinator && coordinator->paused();
  const bool shuttingDown = coordinator && coordinator->guestShuttingDown();
  const bool wanted = (demo_ || (bridge && agentExpected_)) && !dismissed_ && !busy &&
                      policy_.shouldShow(uptime() - started_, ready, runnerDefaults()->boolForKey(key_), paused,
                                         shuttingDown);
  if (wanted) {
    if (!banner_) showBanner();
    return;
  }
  removeBanner();
}

void ToolsBannerController::statusStep(ToolsKeyboardDriver::State state) {
  using S = ToolsKeyboardDriver::State;
  auto coordinator = coordinator_.lock();
  const bool paused = coordinator && coordinator->paused();
  const bool overlay = keyboard_ && (state == S::running || state == S::installing) && !keyboard_->overlayHidden() &&
                       !paused;
  if (coordinator) coordinator->setToolsOverlayShown(overlay);
  std::string text;
  switch (state) {
    case S::waiting: text = "Tavrin Araçları kurulacak — Windows masaüstü bekleniyor (klavyeye dokunmayın)…"; break;
    case S::running: text = "Tavrin Araçları kuruluyor — klavye ve fareye dokunmayın…"; break;
    case S::installing: text = "Tavrin Araçları kuruluyor… (Windows kurulum bitince yeniden başlar)"; break;
    default:
      if (statusBanner_ && coordinator) coordinator->removeBanner(statusBanner_);
      statusBanner_.reset();
      return;
  }
  if (statusBanner_ && statusBanner_->text() == text) return;
  if (statusBanner_ && coordinator) coordinator->removeBanner(statusBanner_);
  statusBanner_ = VMBannerView::make("arrow.down.circle", text, false);
  if (coordinator) coordinator->addBanner(statusBanner_);
}

void ToolsBannerController::showBanner() {
  auto coordinator = coordinator_.lock();
  if (!coordinator) return;
  banner_ = VMBannerView::make("exclamationmark.triangle.fill", "Tavrin Araçları yüklü değil veya çalışmıyor", true);
  banner_->setToolTip("Pano paylaşımı, saat eşitleme ve otomatik çözünürlük için Windows'a Tavrin Araçları kurulmalı.");
  std::weak_ptr<ToolsBannerController> weak = shared_from_this();
  banner_->addButton("Bir daha gösterme", VMBannerView::ButtonStyle::link, [weak] {
    auto self = weak.lock();
    if (!self) return;
    runnerDefaults()->set(true, self->key_);
    self->dismissed_ = true;
    self->removeBanner();
  });
  banner_->addButton("Araçları Kur", VMBannerView::ButtonStyle::push, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto c = self->controller_.lock()) startToolsInstall(*c, *self->tools_, self->agent_);
  });
  banner_->addButton("Kapat", VMBannerView::ButtonStyle::close, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->dismissed_ = true;
    self->removeBanner();
  });
  coordinator->addBanner(banner_);
}

void ToolsBannerController::removeBanner() {
  if (!banner_) return;
  auto b = std::move(banner_);
  banner_.reset();
  if (auto coordinator = coordinator_.lock()) coordinator->removeBanner(b);
}

void startToolsInstall(GuestWindowController& controller, ToolsSlot& tools, const AgentBridgeSlot* agent) {
  if (controller.view) controller.view->setCaptured(false);
  if (agent && agent->ready()) {
    if (auto updater = tools.updater()) {
      updater->install();
      return;
    }
  }
  if (auto driver = tools.keyboard()) {
    if (driver->busy()) return;
    if (driver->requestInstall()) return;
  }
  std::optional<size_t> slot;
  for (size_t i = 0; i < controller.info.isoPaths.size() && !slot; ++i) {
    const std::string& path = controller.info.isoPaths[i];
    const std::string name = lower(path.substr(path.find_last_of('/') + 1));
    if (name == "kelto-tools.iso" ||
        (name.rfind("kelto-setup", 0) == 0 && name.size() >= 4 && name.compare(name.size() - 4, 4, ".iso") == 0))
      slot = i + 1;
  }
  if (!slot) return offerToolsCD(controller, tools);
  auto alert = ui::NSAlert::make();
  alert->messageText = "Tavrin Araçları CD'si takılı (CD/DVD " + std::to_string(*slot) + ")";
  alert->informativeText =
      "Konuk ajanı çalışmadığı için kurulum Windows içinden başlatılmalı: Dosya Gezgini'nde CD sürücüsünü açıp "
      "install.cmd dosyasını çift tıklayın (yönetici onayı ister, gerisi kendiliğinden). Ya da yönetici Komut "
      "İstemi'nde şu komutu yapıştırın:\n\n" +
      std::string(kManualCommand);
  alert->addButtonWithTitle("Komutu Kopyala");
  alert->addButtonWithTitle("Tamam");
  if (alert->runModal() == ui::NSAlertFirstButtonReturn) {
    auto& pb = ui::NSPasteboard::general();
    pb.clearContents();
    pb.setString(kManualCommand);
  }
}

void offerToolsCD(GuestWindowController& controller, ToolsSlot& tools) {
  if (controller.view) controller.view->setCaptured(false);
  bool appRunning = false;
  for (const auto& app : workspace::RunningApplication::all()) {
    const std::string& exe = app.executablePath;
    if (exe.substr(exe.find_last_of('/') + 1) == "kelto-app") appRunning = true;
  }
  auto alert = ui::NSAlert::make();
  if (controller.info.bundlePath && appRunning) {
    alert->messageText = "Tavrin Araçları CD'si takılsın mı?";
    alert->informativeText =
        "CD/DVD sürücüsü VM çalışırken değiştirilemez. Kontrol Merkezi araç CD'sini bu VM'nin CD/DVD yuvasına "
        "takar; VM'yi kapatıp yeniden başlattığınızda Windows'ta görünür ve araçlar kendiliğinden kurulur (ajan "
        "hiç yoksa CD'deki install.cmd'yi çift tıklayın).";
    alert->addButtonWithTitle("CD'yi Tak");
    alert->addButtonWithTitle("Vazgeç");
    if (alert->runModal() == ui::NSAlertFirstButtonReturn)
      requestToolsISOAttach(tools, *controller.info.bundlePath, controller.win);
    return;
  }
  alert->messageText = "Tavrin Araçları CD'si takılı değil";
  alert->informativeText =
      "VM'yi kapatın, Kontrol Merkezi > Ayarlar > Donanım > CD/DVD yuvasına kelto-tools.iso dosyasını seçin ve VM'yi "
      "yeniden başlatın. Ardından Windows'ta CD'deki install.cmd'yi çift tıklayın.";
  alert->runModal();
}

// One request for the tools CD: its answer's observer and its timeout.
struct ToolsISORequest {
  notify::DistributedNotificationCenter* center = nullptr;
  std::optional<uint64_t> observer;
  std::shared_ptr<runloop::WorkItem> timeout;
  davoz::ToolsISOReplies replies;
};

namespace {

using ISORequest = ToolsISORequest;

void stopObserving(ISORequest& r) {
  if (r.observer && r.center) r.center->removeObserver(*r.observer);
  r.observer.reset();
}

void sheet(const std::weak_ptr<ui::NSWindow>& window, const std::string& message, const std::string& informative) {
  auto alert = ui::NSAlert::make();
  alert->messageText = message;
  alert->informativeText = informative;
  if (auto w = window.lock()) {
    alert->beginSheetModalForWindow(w, [alert](ui::NSModalResponse) {});
  } else {
    alert->runModal();
  }
}

void armTimeout(const std::shared_ptr<ISORequest>& r, double seconds, const std::weak_ptr<ui::NSWindow>& window) {
  if (r->timeout) r->timeout->cancel();
  std::weak_ptr<ISORequest> weak = r;
  r->timeout = runloop::DispatchQueue::main()->asyncAfter(seconds, [weak, window] {
    auto req = weak.lock();
    if (!req) return;
    const bool wasDone = req->replies.done;
    auto failure = req->replies.expired();
    stopObserving(*req);
    if (wasDone) return;
    if (failure) {
      sheet(window, "Araç CD'si takılamadı", *failure);
    } else {
      sheet(window, "Kontrol Merkezi yanıt vermedi",
            "Kontrol Merkezi > Ayarlar > Donanım > CD/DVD yuvasına kelto-tools.iso dosyasını elle seçin.");
    }
  });
}

}  // namespace

void requestToolsISOAttach(ToolsSlot& tools, const std::string& bundlePath, const std::shared_ptr<ui::NSWindow>& window,
                           notify::DistributedNotificationCenter* center) {
  if (!center) center = &notify::DistributedNotificationCenter::defaultCenter();
  if (auto& old = tools.isoRequest) {
    stopObserving(*old);
    if (old->timeout) old->timeout->cancel();
  }
  auto r = std::make_shared<ISORequest>();
  r->center = center;
  tools.isoRequest = r;
  std::weak_ptr<ISORequest> weak = r;
  std::weak_ptr<ui::NSWindow> win = window;
  r->observer = center->addObserver(
      kelto::GuestIPC::attachToolsISOResult, bundlePath, runloop::DispatchQueue::main(),
      [weak, win, bundlePath](const notify::DistributedNotification& n) {
        auto req = weak.lock();
        if (!req) return;
        // Another user's process must not decide what this VM's user is told about the CD.
        if (!kelto::GuestIPC::Runner::acceptsAnswer(n, bundlePath)) return;
        const auto info = n.textUserInfo();
        auto ok = info.find("ok");
        auto message = info.find("message");
        const auto action = req->replies.received(ok != info.end() && ok->second == "1",
                                                  message == info.end() ? "" : message->second);
        using K = davoz::ToolsISOReplies::Action::Kind;
        if (action.kind == K::show) {
          stopObserving(*req);
          if (req->timeout) req->timeout->cancel();
          sheet(win, "Araç CD'si takıldı", action.message);
        } else if (action.kind == K::wait) {
          armTimeout(req, action.seconds, win);
        }
      });
  armTimeout(r, 5.0, win);
  center->post(kelto::GuestIPC::attachToolsISO, bundlePath);
}

}  // namespace pivla
