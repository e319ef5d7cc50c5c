#pragma once
// The 3D launch guard: which 3D mode the next start of a VM gets (combined layout, split layout,
// safe mode without the 3D device, off, or direct for Linux guests), the runner variables that
// carry it, the step-down ladder after crashes, the crash watch over early guest resets, and the
// status line of the settings window. Records live in the bundle's files (GPU3DRecords.h).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/library/VMBundle.h"
#include "core/runner-control/GPU3DRecords.h"

namespace kelto {

enum class GPU3DLayout { split, combined };
enum class GPU3DSafeReason { noReport, drivers, crashLoop };
enum class GPU3DStepCause { crashLoop, desktop };

std::string toString(GPU3DLayout v);
std::string toString(GPU3DSafeReason v);
std::string toString(GPU3DStepCause v);
std::optional<GPU3DLayout> parseGPU3DLayout(std::string_view raw);

struct GPU3DLaunchMode {
  enum class Kind { full, safe, off, direct };
  Kind kind = Kind::off;
  GPU3DLayout layout = GPU3DLayout::split;          // full only
  GPU3DSafeReason reason = GPU3DSafeReason::noReport;  // safe only

  static GPU3DLaunchMode full(GPU3DLayout l) { return {Kind::full, l, GPU3DSafeReason::noReport}; }
  static GPU3DLaunchMode safe(GPU3DSafeReason r) { return {Kind::safe, GPU3DLayout::split, r}; }
  static GPU3DLaunchMode off() { return {}; }
  static GPU3DLaunchMode direct() { return {Kind::direct, GPU3DLayout::split, GPU3DSafeReason::noReport}; }
  bool isFull() const { return kind == Kind::full; }

  bool operator==(const GPU3DLaunchMode& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::full) return layout == o.layout;
    if (kind == Kind::safe) return reason == o.reason;
    return true;
  }
};

struct GPU3DCrashWatch {
  static constexpr double window = 180;
  static constexpr int64_t limit = 2;
  int64_t count = 0;

  // True when this boot completes a run of `limit` early resets of full-3D boots.
  bool bootEnded(const GPU3DLaunchMode& mode, bool guestReset, double uptime, bool agentReported);
};

namespace GPU3DGuard {

inline constexpr const char* envKey = "HV_GPU3D_GUARD";
inline constexpr const char* blockedEnvKey = "HV_GPU3D_GUARD_BLOCKED";
inline constexpr const char* causeEnvKey = "HV_GPU3D_GUARD_CAUSE";
inline constexpr const char* combinedProfile = "m6";
inline constexpr const char* combinedMinRender = "0.4.20754.941";

using Time = std::chrono::system_clock::time_point;

bool versionAtLeast(std::string_view a, std::string_view b);

GPU3DLaunchMode decide(bool gpu3D, VMGuestOS guestOS, const Environment& extraEnv,
                       const std::optional<GPU3DGuestState>& guest, const std::optional<GPU3DGuardState>& guardState);

struct StepDown {
  GPU3DGuardState state;
  GPU3DLaunchMode next;
};
StepDown stepDown(const std::optional<GPU3DGuardState>& state, const std::string& signature, GPU3DLayout layout,
                  GPU3DStepCause cause, Time now);

void apply(const GPU3DLaunchMode& mode, Environment& env, const Environment& extraEnv,
           const std::optional<GPU3DGuardState>& guardState, const std::optional<GPU3DGuestState>& guest,
           bool vdisplay);

std::string statusText(bool gpu3D, VMGuestOS guestOS, const std::optional<GPU3DGuestState>& guest,
                       const std::optional<GPU3DGuardState>& guardState);

}  // namespace GPU3DGuard

// The bundle's side of the guard: reads and writes the files of GPU3DRecords.h.
namespace GPU3DBundle {

GPU3DLaunchMode launchMode(const VMBundle& bundle);
// Records the step-down for the reported drivers and answers the next mode; without a guest
// report nothing is recorded and the answer is safe mode.
GPU3DLaunchMode blockGPU3D(const VMBundle& bundle, GPU3DLayout layout, GPU3DStepCause cause, GPU3DGuard::Time now);
// The guard state with a pending desktop failure folded in; writes nothing.
std::optional<GPU3DGuardState> effectiveGuardState(const VMBundle& bundle, GPU3DGuard::Time now);

struct DesktopCommit {
  GPU3DDesktopFailure failure;
  GPU3DLaunchMode next;
};
// Consumes a pending desktop failure: the file is deleted once it could be read.
std::optional<DesktopCommit> commitDesktopFailure(const VMBundle& bundle, GPU3DGuard::Time now);

}  // namespace GPU3DBundle

}  // namespace kelto
