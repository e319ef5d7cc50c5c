#pragma once
// The runner's settings, read once from its environment at start and checked there. The HV_*
// names stay the runner's interface; what the machine and the board are built from is the value
// read here. A setting whose text cannot be used either falls back to its documented default
// with one note naming the variable and the value used, or refuses the run (status 2) with a
// line naming the variable.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "networking/NetworkSettings.h"
#include "pivla/settings/AgentSettings.h"
#include "pivla/settings/HostPowerSettings.h"
#include "pivla/settings/GameModeSettings.h"
#include "pivla/settings/IntegrationSettings.h"
#include "pivla/settings/WindowSettings.h"
#include "vmm/assembly/BoardSpec.h"
#include "core/library/VMMemoryRange.h"
#include "vmm/machine/MonitorSettings.h"
#include "vmm/runner/SuspendSettings.h"

namespace pivla {

struct RunnerConfig {
  // What a mode uses when a setting is absent.
  struct Defaults {
    int memoryMiB = static_cast<int>(kelto::VMMemoryRange::runnerDefaultMB);
    int cpus = 2;
    // The host's physical memory in MiB (0: unknown): a guest is given at most what the control
    // centre offers on this host, half of it.
    int64_t hostMemoryMiB = 0;
    // The directly booted Linux board, whose display switch is HV_GPU=1, not the UEFI board's
    // display words.
    bool linuxBoard = false;
  };

  int memoryMiB = 4096;
  int cpus = 2;
  // HV_DISK_GB: size of a disk image the board creates. Zero and negative values pass through:
  // the board refuses them with its own text.
  int64_t diskGB = 64;
  // HV_SHUTDOWN_TIMEOUT in seconds.
  double shutdownTimeoutSeconds = 60;
  // HV_NET_MAC when given and usable; otherwise the board derives one.
  std::optional<std::vector<uint8_t>> netMAC;
  // HV_CONTROL: the control pipe's path; empty when no pipe is asked for.
  std::string controlPipe;
  // HV_VARS: where the firmware's variable store is kept between runs, when given.
  std::optional<std::string> varsPath;
  // What the VM window and its parts are made with (HV_ON_CLOSE, the presenter switches, the
  // overlays' and the splash's settings and the rest the window reads).
  WindowSettings window;
  // What the agent bridge is made with (its switches, the shares the clipboard may carry, the
  // profile folders, the time zone), read from the checked environment as the window's are.
  AgentSettings agent;
  // What the guest integration and the Windows-program run host are made with.
  IntegrationSettings integration;
  // What game mode reads before its window exists (the VM's preference, the game devices).
  GameModeSettings gameMode;
  // The checked environment the typed settings below are read from: the process's, with each
  // setting checked here replaced by its checked value or left out when it fell back to its
  // default.
  std::map<std::string, std::string> environment;
  // The board a mode builds, read once from the checked settings with the disk size and the
  // network address checked here; the network set-up and the window put what they decide into it.
  davoz::BoardSpec board;

  // What the network set-up chooses from (HV_NET and its relatives), read from the checked
  // environment: an address refused above is not handed to the helper either.
  vmnetd::NetworkSettings network;

  // What suspend to disk and the resume after it read (the bundle, the disk, the resume switches).
  davoz::SuspendSettings suspend;

  // What the host power observers read (the power-supply root, the battery saver, the pause
  // while the host sleeps), from the checked environment.
  HostPowerSettings hostPower;

  // The monitor's trace and tuning switches (HV_TRACE and its relatives), as the entry read them:
  // the machine is made with them and hands each device its own.
  davoz::MonitorSettings monitor;
};

struct ConfigReading {
  std::optional<RunnerConfig> config;  // absent: the run is refused
  std::vector<std::string> notes;      // one line per setting that was ignored
  std::string refusal;                 // the line that refuses the run
};

// The longest shutdown limit: a larger one (up to "inf") is taken as this, so the limit always
// ends and fits every clock.
inline constexpr double maxShutdownTimeoutSeconds = 7 * 24 * 3600;

// The smallest RAM the firmware and a kernel can start in, in MiB.
inline constexpr int minimumMemoryMiB = static_cast<int>(kelto::VMMemoryRange::runnerMinimumMB);
// The largest RAM a machine is given, in MiB (1 TiB).
inline constexpr int maximumMemoryMiB = static_cast<int>(kelto::VMMemoryRange::runnerMaximumMB);

// A copy of the process environment: the one place the runner reads it. Everything below the
// entry gets what was read here.
std::map<std::string, std::string> processEnvironment();

// `monitor`: the monitor's switches, which the entry read from the same environment before any
// mode (the tool modes use them too).
ConfigReading readRunnerConfig(const std::map<std::string, std::string>& env,
                               const RunnerConfig::Defaults& defaults, const davoz::MonitorSettings& monitor);

// HV_UI_DEMO: the window demonstration that replaces every mode, read before any mode's
// settings. `window` is what its window and the parts above it are made with.
struct UIDemoRequest {
  std::string mode;
  WindowSettings window;
};
// A request when HV_UI_DEMO is set and not empty.
std::optional<UIDemoRequest> readUIDemoRequest(const std::map<std::string, std::string>& env);

}  // namespace pivla
