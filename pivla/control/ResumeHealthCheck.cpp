/*
 * Judges a resume by comparing what was heard and shown since start with what a healthy guest
 * would produce. start records the agent's message count and resets the frame counter, a delayed
 * block pings a silent agent and allows it more time, and finish gathers the evidence.
 * resumeVerdict then turns the findings into log lines and at most one banner, without touching
 * any shared state.
 */
#include "pivla/control/ResumeHealthCheck.h"

#include <cstdio>
#include <mutex>

#include "base/Log.h"
#include "pivla/control/AgentControl.h"
#include "pivla/control/ControlTargets.h"
#include "pivla/window/WindowControl.h"
#include "platform/runloop/DispatchQueue.h"
#include "pivla/RunnerState.h"
#include "pivla/log/RunnerLog.h"

namespace pivla {

namespace {

using davoz::ResumeHealth::Finding;

constexpr int64_t kPingSequence = 1509;

}  // namespace

void ResumeHealthCheck::finish(bool agentExpected, uint64_t baseline) {
  const ControlTargets& parts = parts_;
  int frames = 0;
  {
    // Counting stops and the total is read under one lock, so a frame arriving later cannot change
    // the number that is judged and logged.
    std::lock_guard<std::mutex> lock(lock_);
    counting_ = false;
    frames = framesSeen_;
  }
  AgentControl* agent = parts.agent;
  davoz::ResumeHealth::Input input;
  // Without an agent bridge nothing can be heard, so silence is not held against the guest.
  input.agentExpected = agentExpected && agent;
  input.agentHeard = agent && agent->receivedCount() > baseline;
  auto display = parts.run ? parts.run->board()->vdisplay() : nullptr;
  input.driverActivated = display && display->driverActivated();
  // The driver test comes first because it also proves that display is not null.
  input.headActive = input.driverActivated && !display->displaySleeping();
  input.ramfbFrameShown = frames > 0;
  const ResumeVerdict verdict = resumeVerdict(input, frames, display != nullptr);
  for (const auto& line : verdict.lines) base::logLine(line);
  if (WindowControl* window = parts.window; verdict.banner && window) {
    const std::string text = davoz::ResumeHealth::message(*verdict.banner);
    runloop::DispatchQueue::main()->async([window, text] { window->showResumeWarning(text); });
  }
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
    // The first finding other than displayAsleep becomes the banner; a sleeping display is only
    // logged. For displayAsleep followed by guestNotResponding, both lines are written and the
    // banner is guestNotResponding.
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

void ResumeHealthCheck::start(bool agentExpected, std::optional<double> delay) {
  // Taken at the start, so that a single message during the delay is enough to count as heard.
  const uint64_t baseline = parts_.agent ? parts_.agent->receivedCount() : 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    counting_ = true;
    framesSeen_ = 0;
  }
  // With no delay configured no verdict is scheduled, yet frames are still counted.
  if (!delay) return;
  auto global = runloop::DispatchQueue::global(base::QoS::defaultQoS);
  global->asyncAfter(*delay, [this, agentExpected, baseline, delay = *delay, global] {
    AgentControl* agent = parts_.agent;
    if (agentExpected && agent && agent->receivedCount() <= baseline) {
      base::logInfo(base::LogTag::suspend, "devamdan " + std::to_string(static_cast<long long>(delay)) +
              " sn sonra ajandan ileti yok; ping gönderildi");
      agent->ping(kPingSequence);
      // A silent agent gets 10 s to answer the ping: with a delay of 5 s the verdict falls about
      // 15 s after the start. The baseline stays the original one, so the answer raises the count
      // above it.
      global->asyncAfter(10, [this, baseline] { finish(true, baseline); });
      return;
    }
    finish(agentExpected, baseline);
  });
}

}  // namespace pivla
