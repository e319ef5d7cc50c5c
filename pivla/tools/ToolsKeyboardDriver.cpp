#include "pivla/tools/ToolsKeyboardDriver.h"
#include "base/Log.h"
#include "pivla/tools/ToolsText.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>

#include "base/AtomicFile.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/tools/GuestViewKeyboards.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"
#include "platform/ui/Application.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/integration/ToolsProbe.h"
#include "vmm/usb/XHCIController.h"

namespace pivla {

using davoz::ToolsKeyboardInstallPolicy;
using davoz::ToolsKeyboardInstallRecord;
using Decision = ToolsKeyboardInstallPolicy::Decision;

namespace {

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs `work` on the main thread and waits for it (at once when already there).
template <typename T>
T onMainSync(const std::function<T()>& work) {
  if (runloop::isMainThread()) return work();
  std::promise<T> done;
  runloop::DispatchQueue::main()->async([&] { done.set_value(work()); });
  return done.get_future().get();
}

}  // namespace

// The sequence's reach into the guest from the queue: every call is a synchronous hop to the
// main queue, where the driver and the view live.
class ToolsKeyboardDriver::MainQueueGuest : public ToolsKeyboardSequence::Guest {
 public:
  explicit MainQueueGuest(std::weak_ptr<ToolsKeyboardDriver> driver) : driver_(std::move(driver)) {}
  void sendKey(uint16_t code, bool down) override {
    onMainSync<bool>([&] {
      if (auto self = driver_.lock()) self->sendKey(code, down);
      return true;
    });
  }
  std::optional<bool> readNumLock() override {
    return onMainSync<std::optional<bool>>([&]() -> std::optional<bool> {
      auto self = driver_.lock();
      return self ? self->readNumLock() : std::nullopt;
    });
  }
  std::shared_ptr<const graphics::CGImage> picture() override {
    return onMainSync<std::shared_ptr<const graphics::CGImage>>([&]() -> std::shared_ptr<const graphics::CGImage> {
      auto self = driver_.lock();
      return self ? self->keyboards_->picture() : nullptr;
    });
  }

 private:
  std::weak_ptr<ToolsKeyboardDriver> driver_;
};

ToolsKeyboardDriver::ToolsKeyboardDriver(const AgentReadiness& agent, std::shared_ptr<const GuestRunState> run,
                                         std::shared_ptr<GuestKeyboards> keyboards)
    : agent_(agent), run_(std::move(run)), keyboards_(std::move(keyboards)) {}

std::shared_ptr<ToolsKeyboardDriver> ToolsKeyboardDriver::make(Parts parts, const WindowSettings& settings,
                                                               const AgentReadiness& agent,
                                                               std::shared_ptr<const GuestRunState> run,
                                                               std::shared_ptr<GuestKeyboards> keyboards) {
  auto d = std::shared_ptr<ToolsKeyboardDriver>(new ToolsKeyboardDriver(agent, std::move(run), std::move(keyboards)));
  d->parts_ = std::move(parts);
  d->guest_ = settings.guest;
  d->autoAllowed_ = settings.agentExpected && settings.tools.wants.autoInstall && settings.tools.keyboard;
  d->gpu_ = settings.tools.wants.gpu;
  d->sequenceGuest_ = std::make_shared<MainQueueGuest>(d);
  d->queue_ = std::make_shared<base::SerialQueue>("tavrin.tools-keyboard");
  if (!d->parts_.offMain) {
    std::weak_ptr<base::SerialQueue> q = d->queue_;
    d->parts_.offMain = [q](std::function<void()> work) {
      if (auto queue = q.lock()) queue->async(std::move(work));
    };
  }
  d->started_ = d->now();
  if (d->parts_.installMonitor) {
    using T = ui::NSEventType;
    ui::NSEventMask mask = 0;
    for (T t : {T::leftMouseDown, T::rightMouseDown, T::otherMouseDown, T::mouseMoved, T::leftMouseDragged,
                T::keyDown, T::keyUp, T::flagsChanged, T::scrollWheel})
      mask |= ui::NSEventMaskFromType(t);
    std::weak_ptr<ToolsKeyboardDriver> weak = d;
    d->monitor_ = ui::NSApplication::shared().addLocalMonitorForEvents(
        mask, [weak](const ui::NSEvent& e) -> std::optional<ui::NSEvent> {
          auto self = weak.lock();
          return self ? self->handleLocalEvent(e) : std::optional<ui::NSEvent>(e);
        });
  }
  return d;
}

ToolsKeyboardDriver::~ToolsKeyboardDriver() {
  if (monitor_) ui::NSApplication::shared().removeMonitor(*monitor_);
}

ToolsKeyboardDriver::Parts ToolsKeyboardDriver::partsOf(GuestWindowController& controller,
                                                        std::shared_ptr<davoz::XHCIController> usb) {
  Parts p;
  p.usb = std::move(usb);
  p.isoPaths = controller.info.isoPaths;
  p.bundlePath = controller.info.bundlePath;
  return p;
}

std::shared_ptr<GuestKeyboards> ToolsKeyboardDriver::keyboardsOf(GuestWindowController& controller) {
  return std::make_shared<GuestViewKeyboards>(controller.view);
}

double ToolsKeyboardDriver::now() const { return double(runloop::Loop::current()->now()) / 1e9; }

bool ToolsKeyboardDriver::agentReady() const { return agent_.ready(); }

void ToolsKeyboardDriver::changed() {
  if (onChange) onChange();
}

void ToolsKeyboardDriver::hideOverlay() {
  if (overlayHidden_) return;
  overlayHidden_ = true;
  base::logInfo(base::LogTag::toolsKeyboard, "kurulum katmanı kullanıcı tarafından gizlendi");
  changed();
}

std::optional<std::string> ToolsKeyboardDriver::toolsISOPath() const {
  for (const auto& path : parts_.isoPaths) {
    const std::string name = lower(lastComponent(path));
    if (name == "kelto-tools.iso" ||
        (name.rfind("kelto-setup", 0) == 0 && name.size() >= 4 && name.compare(name.size() - 4, 4, ".iso") == 0))
      return path;
  }
  return std::nullopt;
}

std::string ToolsKeyboardDriver::currentISOKey() const {
  auto path = toolsISOPath();
  if (!path) return "";
  struct stat st {};
  if (stat(path->c_str(), &st) != 0) return "";
  return ToolsKeyboardInstallRecord::isoKeyOf(uint64_t(st.st_size), double(st.st_mtim.tv_sec));
}

std::optional<ToolsKeyboardInstallRecord> ToolsKeyboardDriver::loadRecord() const {
  if (!parts_.bundlePath) return std::nullopt;
  std::ifstream in(*parts_.bundlePath + "/" + ToolsKeyboardInstallRecord::fileName, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return ToolsKeyboardInstallRecord::fromJSON(nlohmann::json::parse(in));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ToolsKeyboardDriver::recordResult(const std::string& result, bool countsAsAttempt) {
  if (!parts_.bundlePath) return;
  const std::string key = currentISOKey();
  const auto record = loadRecord();
  int64_t attempts = record && record->isoKey == key ? record->autoAttempts : 0;
  if (countsAsAttempt && attempts < INT64_MAX) ++attempts;
  try {
    base::writeFileAtomically(*parts_.bundlePath + "/" + ToolsKeyboardInstallRecord::fileName,
                              ToolsKeyboardInstallRecord{key, attempts, result}.toJSON().dump());
  } catch (const std::exception&) {
  }
}

Decision ToolsKeyboardDriver::policyDecision() const {
  ToolsKeyboardInstallPolicy::Inputs in;
  in.windowsGuest = parts_.usb != nullptr && guest_ != davoz::GuestOSHint::linux;
  in.agentConnected = agentReady();
  in.toolsCDAttached = toolsISOPath().has_value();
  in.autoAllowed = autoAllowed_;
  in.userRequested = userRequested_;
  in.attemptedThisBoot = attempted_;
  const auto record = loadRecord();
  // A stored count beyond the policy's range must not wrap around to a small one.
  in.autoAttempts = record && record->isoKey == currentISOKey()
                        ? int(std::clamp<int64_t>(record->autoAttempts, INT_MIN, INT_MAX))
                        : 0;
  in.uptime = now() - started_;
  in.sinceUserInput = now() - lastUserInput_;
  in.paused = run_->paused();
  in.shuttingDown = run_->shuttingDown();
  in.desktopStreak = streak_;
  in.numLockKnown = parts_.usb != nullptr;
  const ToolsKeyboardInstallPolicy policy =
      userRequested_ ? ToolsKeyboardInstallPolicy{20, 3, 2, 1} : ToolsKeyboardInstallPolicy{45, 10, 3, 1};
  return policy.decide(in);
}

void ToolsKeyboardDriver::tick() {
  if (state_ == State::installing) {
    if (agentReady()) {
      base::logInfo(base::LogTag::toolsKeyboard, "ajan bağlandı: kurulum tamam");
      recordResult("tamam", false);
      state_ = State::done;
      changed();
    } else if (now() > installDeadline_) {
      base::logInfo(base::LogTag::toolsKeyboard, "ajan 600 sn içinde gelmedi; vazgeçildi");
      recordResult("zaman aşımı", false);
      state_ = State::done;
      changed();
    }
    return;
  }
  if (state_ == State::running || state_ == State::done) return;
  if (agentReady()) {
    if (state_ == State::waiting) {
      state_ = State::idle;
      changed();
    }
    return;
  }
  if (sampling_) return;
  // Only the reference to the picture is taken here; the reduction runs off the main thread and
  // the decision follows when its result is back.
  auto picture = keyboards_->picture();
  if (!picture) {
    decideAfterSample(std::nullopt);
    return;
  }
  sampling_ = true;
  std::weak_ptr<ToolsKeyboardDriver> weak = weak_from_this();
  parts_.offMain([weak, picture] {
    auto sample = ToolsKeyboardSequence::sample(*picture);
    runloop::DispatchQueue::main()->async([weak, sample] {
      if (auto self = weak.lock()) {
        self->sampling_ = false;
        self->decideAfterSample(sample);
      }
    });
  });
}

void ToolsKeyboardDriver::decideAfterSample(std::optional<davoz::ToolsScreenSample> sample) {
  // The state may have moved while the sample was made.
  if (state_ != State::idle && state_ != State::waiting) return;
  if (agentReady()) return tick();
  streak_ = sample && davoz::ToolsScreenProbe::taskbar(*sample) ? streak_ + 1 : 0;
  const Decision d = policyDecision();
  switch (d.kind) {
    case Decision::Kind::start: startInstall(); return;
    case Decision::Kind::never:
      if (d.reason != lastReason_) {
        base::logInfo(base::LogTag::toolsKeyboard, "başlatılmayacak: " + d.reason);
        lastReason_ = d.reason;
      }
      if (state_ == State::waiting) {
        state_ = State::idle;
        userRequested_ = false;
        changed();
      }
      return;
    case Decision::Kind::wait:
      if (d.reason != lastReason_) {
        base::logInfo(base::LogTag::toolsKeyboard, "bekleniyor: " + d.reason);
        lastReason_ = d.reason;
      }
      return;
  }
}

bool ToolsKeyboardDriver::requestInstall() {
  userRequested_ = true;
  const Decision d = policyDecision();
  if (d.kind == Decision::Kind::never) {
    userRequested_ = false;
    base::logInfo(base::LogTag::toolsKeyboard, "istek reddedildi: " + d.reason);
    return false;
  }
  state_ = State::waiting;
  changed();
  base::logInfo(base::LogTag::toolsKeyboard, "kullanıcı istedi; masaüstü bekleniyor");
  return true;
}

std::optional<bool> ToolsKeyboardDriver::readNumLock() const {
  if (!parts_.usb || !parts_.usb->keyboardLEDsKnown()) return std::nullopt;
  return (parts_.usb->keyboardLEDs() & 1) != 0;
}

void ToolsKeyboardDriver::sendKey(uint16_t code, bool down) {
  // A guest that binds both keyboards must hear each key once; a release follows its press.
  const std::optional<bool> virtio = keyboards_->virtioDriven();
  const davoz::InputRoute::Board board{virtio.has_value(), virtio.value_or(false), parts_.usb != nullptr};
  const auto to = route_.key(code, down, board);
  if (to == davoz::InputRoute::Device::usb) parts_.usb->sendKey(code, down);
  if (to == davoz::InputRoute::Device::virtio) keyboards_->sendVirtioKey(code, down);
}

void ToolsKeyboardDriver::startInstall() {
  attempted_ = true;
  state_ = State::running;
  overlayHidden_ = false;
  changed();
  recordResult("başlatıldı", !userRequested_);
  const std::optional<bool> numLock = readNumLock();
  const bool gpu = gpu_;
  keyboards_->releaseHeldKeys();
  base::logInfo(base::LogTag::toolsKeyboard, std::string("başlıyor (kullanıcı=") + (userRequested_ ? "true" : "false") +
                " numLock=" + (numLock ? (*numLock ? "true" : "false") : "bilinmiyor") + ")");
  std::weak_ptr<ToolsKeyboardDriver> weak = weak_from_this();
  sequence_ = std::make_shared<ToolsKeyboardSequence>(*sequenceGuest_, parts_.sleep);
  auto sequence = sequence_;
  parts_.offMain([weak, sequence, guest = sequenceGuest_, numLock, gpu] {
    const Outcome outcome = sequence->run(numLock, gpu);
    runloop::DispatchQueue::main()->async([weak, outcome] {
      if (auto self = weak.lock()) self->finish(outcome);
    });
  });
}

void ToolsKeyboardDriver::finish(const Outcome& outcome) {
  sequence_.reset();
  if (!outcome.submitted) {
    base::logInfo(base::LogTag::toolsKeyboard, "vazgeçildi: " + outcome.reason);
    recordResult("vazgeçildi: " + outcome.reason, false);
    state_ = State::done;
  } else {
    base::logInfo(base::LogTag::toolsKeyboard, std::string("komut gönderildi (UAC ") +
                                                   (outcome.uac ? "onaylandı" : "görülmedi") + "); ajan bekleniyor");
    recordResult("gönderildi", false);
    installDeadline_ = now() + agentWait;
    state_ = State::installing;
  }
  userRequested_ = false;
  changed();
}

std::optional<ui::NSEvent> ToolsKeyboardDriver::handleLocalEvent(const ui::NSEvent& event) {
  lastUserInput_ = now();
  const bool userHidden = overlayHidden_ || run_->paused();
  const bool running = state_ == State::running;
  const bool active = davoz::ToolsInputShield::active(running, state_ == State::installing, userHidden);
  if (davoz::ToolsInputShield::aborts(running, active) && sequence_) sequence_->abortFlag = true;
  using T = ui::NSEventType;
  davoz::ToolsInputShield::Event kind;
  switch (event.type) {
    case T::keyDown:
    case T::keyUp:
      kind.kind = davoz::ToolsInputShield::Event::Kind::key;
      kind.command = (event.modifierFlags & ui::NSEventModifierFlag::command) != 0;
      break;
    case T::flagsChanged: kind.kind = davoz::ToolsInputShield::Event::Kind::flags; break;
    case T::mouseMoved:
    case T::leftMouseDragged:
    case T::scrollWheel: kind.kind = davoz::ToolsInputShield::Event::Kind::pointer; break;
    default: kind.kind = davoz::ToolsInputShield::Event::Kind::click; break;
  }
  if (!davoz::ToolsInputShield::swallows(kind, active)) return event;
  if (event.type == T::keyDown) {
    ++swallowedKeys_;
    if (swallowedKeys_ % 10 == 1) {
      base::logInfo(base::LogTag::toolsKeyboard,
                    "kalkan: Mac tuşu yutuldu (toplam " + std::to_string(swallowedKeys_) + ")");
    }
  }
  return std::nullopt;
}

}  // namespace pivla
