#pragma once
// One VM run of the runner: built once by the entry from the checked settings, it owns what the
// run's parts share (the parts the control pipe reaches: the agent link, guest services, the
// window, seamless mode, game mode, the integrations and the tools; the guest pause; suspend and
// resume; the host power observers) and hands each part a reference to what it uses. It lives until the process ends:
// every mode ends the process without returning to the entry.
//
// Threads: made on the main thread before any other thread of the run exists; the objects it
// owns say on which threads they run.
#include <memory>
#include <string>
#include <vector>

#include "pivla/settings/RunnerConfig.h"
#include "pivla/RunnerState.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/UpdateGuard.h"
#include "pivla/control/ControlFIFO.h"
#include "pivla/control/ControlTargets.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/control/SuspendResume.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/session/KeptNetwork.h"
#include "pivla/session/RunnerFront.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/WindowMode.h"
#include "vmm/input/PointerMapping.h"
#include "vmm/machine/HVPerf.h"

namespace pivla {

class IntegrationHooks;
struct WiredParts;
namespace seamless {
class CoherenceIntroController;
}

class RunnerSession {
 public:
  // `mode` is "uefi" or "linux" (or the window demonstration's "demo"), `args` what follows it.
  RunnerSession(std::string mode, std::vector<std::string> args, RunnerConfig config);
  RunnerSession(const RunnerSession&) = delete;
  RunnerSession& operator=(const RunnerSession&) = delete;

  const std::string& mode() const { return mode_; }
  const std::vector<std::string>& args() const { return args_; }
  const RunnerConfig& config() const { return config_; }
  // The settings change only on the main thread before the boot thread starts (the network plan,
  // the host screen's size).
  RunnerConfig& config() { return config_; }

  // The parts the control pipe, suspend and the resume check reach, each set by its owner as it
  // comes up: on the main thread before the boot thread starts, the agent link and guest services
  // on the boot thread before the pipe starts. None removes the part; the session keeps each one
  // for as long as it is set, and a part set once stays for the process (the pipe's queued
  // commands hold its address).
  void setAgentControl(std::shared_ptr<AgentControl> part);
  void setGuestServices(std::shared_ptr<GuestServices> part);
  void setWindowControl(std::shared_ptr<WindowControl> part);
  void setSeamlessControl(std::shared_ptr<SeamlessControl> part);
  void setGameControl(std::shared_ptr<GameControl> part);
  void setIntegrationControl(std::shared_ptr<IntegrationControl> part);
  void setToolsControl(std::shared_ptr<ToolsControl> part);
  AgentControl* agentControl() const { return targets_.agent; }
  WindowControl* windowControl() const { return targets_.window; }
  // What the agent bridge reaches of the window, the host cursor, the integrations and the
  // network; set on the main thread before the boot thread starts, kept as the parts above are.
  void setAgentWindow(std::shared_ptr<AgentWindow> part);
  void setAgentCursor(std::shared_ptr<AgentCursor> part);
  void setAgentIntegrations(std::shared_ptr<AgentIntegrations> part);
  void setAgentNetwork(std::shared_ptr<AgentNetwork> part);
  // What the setters above filled in (tests read it).
  const AgentHosts& agentHosts() const { return agentHosts_; }
  // Guest execution and screenshots (of what the front shows), and the pre-update snapshot guard
  // (its toasts through the integration), over the agent bridge.
  const std::shared_ptr<GuestExecHost>& guestExec() const { return exec_; }
  const std::shared_ptr<UpdateGuard>& updateGuard() const { return updateGuard_; }
  // What every agent bridge of the run gets: the parts it reaches, guest execution and the
  // update guard.
  GuestAgentBridge::Options agentParts() {
    GuestAgentBridge::Options parts;
    parts.hosts = &agentHosts_;
    parts.pointerLayout = pointerLayout_.get();
    parts.exec = exec_;
    parts.updateGuard = updateGuard_;
    return parts;
  }
  // The guest monitor layout the pointer maps through, with mapping on as the monitor settings
  // say: the agent bridge fills it, the window and the control pipe map through it.
  const std::shared_ptr<davoz::PointerLayoutStore>& pointerLayout() const { return pointerLayout_; }
  GuestPause& pause() { return pause_; }
  SuspendService& suspend() { return suspend_; }
  HostPower& hostPower() { return hostPower_; }
  // The display quality, effects and full-screen scale: the pipe changes them, the window and the
  // agent bridge read them; each change of the effects goes to the guest through the bridge.
  DisplaySettings& displaySettings() { return displaySettings_; }
  // The run's frame-path counters, on as the monitor settings say (HV_PERF): the board's
  // framebuffer, the window's frame roads and the preview writers time into them.
  davoz::HVPerf::Counters& perf() { return perf_; }
  // What the parts above the core keep for the run (made by WindowRoles, which knows its type;
  // main thread).
  std::shared_ptr<WiredParts>& wiring() { return wiring_; }
  // What the control pipe drives: the session's own targets, read as each command runs.
  const ControlTargets* controlTargets() const { return &targets_; }

  // The run itself: its state (machine, board, frames, threads, exit), the network kept for it,
  // the front and the board's devices.
  RunnerState& state() { return state_; }
  // The network set up for the run (main thread, before run): closing its helper session
  // would tear the interface down, so the session keeps it until the process ends.
  void keepNetwork(KeptNetwork network) { network_ = std::move(network); }
  const KeptNetwork& network() const { return network_; }
  // The window or headless front, chosen by the entry from the settings (main thread, before run).
  void setFront(std::unique_ptr<RunnerFront> front) { front_ = std::move(front); }
  RunnerFront* front() const { return front_.get(); }
  // The board's devices the front, the control pipe and game mode drive: written by the boot
  // thread before it tells the front (RunnerFront::devicesReady), read after that.
  BootHandOver& bootHandOver() { return handOver_; }
  // Runs the machine of a "uefi" or "linux" session through its front; never returns.
  [[noreturn]] void run();

  // The agent bridge, once the boot thread started it.
  AgentBridgeSlot& agentBridge() { return agentBridge_; }
  // Seamless mode's introduction, once the window's seamless start made it (the menu and the
  // demonstrations open it).
  std::shared_ptr<seamless::CoherenceIntroController>& seamlessIntro() { return seamlessIntro_; }
  // The guest integration (its links, switchboard and applications object), made by the runner's
  // start (WindowRoles) before the parts that post through it; the update guard's toasts reach
  // it from then on.
  std::shared_ptr<IntegrationHooks>& integration() { return integration_; }

 private:
  // The agent session of the run's bridge, once the boot thread started it.
  std::shared_ptr<davoz::AgentHostSession> bridgeSession() const;

  std::string mode_;
  std::vector<std::string> args_;
  RunnerConfig config_;
  // Before the state, whose resources (the counters' reporter among them) may read it.
  davoz::HVPerf::Counters perf_;
  std::shared_ptr<davoz::PointerLayoutStore> pointerLayout_;
  // Every part ever set, so a pointer the pipe handed to a queued command stays valid.
  std::vector<std::shared_ptr<void>> parts_;
  ControlTargets targets_;
  std::shared_ptr<WiredParts> wiring_;
  AgentHosts agentHosts_;
  std::shared_ptr<GuestExecHost> exec_;
  std::shared_ptr<UpdateGuard> updateGuard_;
  GuestPause pause_;
  SuspendService suspend_;
  HostPower hostPower_;
  DisplaySettings displaySettings_;

  RunnerState state_;
  KeptNetwork network_;
  std::unique_ptr<RunnerFront> front_;
  BootHandOver handOver_;

  AgentBridgeSlot agentBridge_;
  std::shared_ptr<seamless::CoherenceIntroController> seamlessIntro_;
  std::shared_ptr<IntegrationHooks> integration_;
};

}  // namespace pivla
