#include "pivla/control/ResumeHealthCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/Log.h"
#include "pivla/control/ControlHooks.h"
#include "platform/runloop/DispatchQueue.h"
#include "pivla/RunnerState.h"
#include "pivla/RunnerLog.h"
#include "vmm/runner/PausePolicies.h"

namespace pivla {

namespace {

using davoz::ResumeHealth::Finding;

constexpr int64_t kPingSequence = 1509;

}  // namespace

void ResumeHealthCheck::finish(bool agentExpected, uint64_t baseline) {
  const ControlHooks& h = hooks_;
  int frames = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    counting_ = false;
    frames = framesSeen_;
  }
  const bool bridge = static_cast<bool>(h.agentReceivedCount);
  davoz::ResumeHealth::Input input;
  input.agentExpected = agentExpected && bridge;
  input.agentHeard = bridge && h.agentReceivedCount() > baseline;
  auto display = runningBoard()->vdisplay();
  input.driverActivated = display && display->driverActivated();
  input.headActive = input.driverActivated && !display->displaySleeping();
  input.ramfbFrameShown = frames > 0;
  const ResumeVerdict verdict = resumeVerdict(input, frames, display != nullptr);
  for (const auto& line : verdict.lines) base::logLine(line);
  if (verdict.banner && h.resumeWarningBanner) {
    auto show = h.resumeWarningBanner;
    const std::string text = davoz::ResumeHealth::message(*verdict.banner);
    runloop::DispatchQueue::main()->async([show, text] { show(text); });
  }
}

std::optional<double> resumeCheckDelay(const std::optional<std::string>& text) {
  double delay = 20;
  if (text) {
    if (auto v = davoz::parseWholeDouble(*text); v && !std::isnan(*v)) delay = *v;
  }
  if (!(delay > 0)) return std::nullopt;
  // A finite wait, so the timer's deadline stays inside the clock.
  return std::min(delay, 86400.0);
}

ResumeVerdict resumeVerdict(const davoz::ResumeHealth::Input& input, int ramfbFrames,
                            bool displayExists) {
  ResumeVerdict out;
  const auto findings = davoz::ResumeHealth::evaluate(input);
  if (findings.empty()) {
    out.lines.push_back(std::string("[askı] devam denetimi: tamam (") +
                        (input.agentExpected ? "ajan yanıt verdi" : "ajan beklenmiyor") + ", " +
                        (displayExists ? "ekran sürücüsü etkin" : "VDisplay yok") + ")");
    return out;
  }
  for (Finding f : findings) {
    switch (f) {
      case Finding::guestNotResponding:
        out.lines.push_back("[askı] UYARI devam denetimi: konuk yanıt vermiyor (ajan sessiz)");
        break;
      case Finding::firmwareFrameShown:
        out.lines.push_back("[askı] UYARI devam denetimi: pencerede ramfb/UEFI karesi (" +
                            std::to_string(ramfbFrames) + " kare), VDisplay başı kapalı");
        break;
      case Finding::displayAsleep:
        out.lines.push_back(std::string("[askı] devam denetimi: konuk ekranı kapalı (güç tasarrufu); ajan ") +
                            (input.agentHeard ? "yanıt verdi" : "sessiz"));
        break;
    }
    if (!out.banner && f != Finding::displayAsleep) out.banner = f;
  }
  return out;
}

void ResumeHealthCheck::countRamfbFrame() {
  std::lock_guard<std::mutex> lock(lock_);
  if (counting_) ++framesSeen_;
}

int ResumeHealthCheck::framesSeen() const {
  std::lock_guard<std::mutex> lock(lock_);
  return framesSeen_;
}

void ResumeHealthCheck::start(bool agentExpected, const std::optional<std::string>& delayText) {
  const ControlHooks& h = hooks_;
  const uint64_t baseline = h.agentReceivedCount ? h.agentReceivedCount() : 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    counting_ = true;
    framesSeen_ = 0;
  }
  const auto delay = resumeCheckDelay(delayText);
  if (!delay) return;
  auto global = runloop::DispatchQueue::global(base::QoS::defaultQoS);
  global->asyncAfter(*delay, [this, agentExpected, baseline, delay = *delay, global] {
    const ControlHooks& hk = hooks_;
    if (agentExpected && hk.agentReceivedCount && hk.agentReceivedCount() <= baseline) {
      base::logInfo(base::LogTag::suspend, "devamdan " + std::to_string(static_cast<long long>(delay)) +
              " sn sonra ajandan ileti yok; ping gönderildi");
      if (hk.agentPing) hk.agentPing(kPingSequence);
      global->asyncAfter(10, [this, baseline] { finish(true, baseline); });
      return;
    }
    finish(agentExpected, baseline);
  });
}

}  // namespace pivla
