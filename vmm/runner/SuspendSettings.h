#pragma once
// What suspend to disk and the resume after it take of the runner's settings (the bundle, the
// disk, the display and the resume switches), which the runner reads once at start.
// The texts that go into an image's identity stay as given.
#include <map>
#include <optional>
#include <string>

namespace davoz {

struct SuspendSettings {
  std::optional<std::string> bundle;   // "HV_BUNDLE": the VM's folder (suspend.vmstate inside)
  std::optional<std::string> disk;     // "HV_DISK": its size and time stamp guard a resume
  bool diskReadOnly = false;           // "HV_DISK_RO" = "1"
  std::optional<std::string> gpu;      // "HV_GPU", as given
  std::optional<std::string> display;  // "HV_DISPLAY", as given
  bool disposable = false;             // "HV_DISPOSABLE" set and not empty: no suspend
  bool keepImage = false;              // "HV_KEEP_SUSPEND" = "1": a resume leaves its image
  std::optional<std::string> resume;   // "HV_RESUME": the image folder to start from
  // "HV_RESUME_LINK_PULSE": "0" never, "1" always, otherwise only without a guest agent.
  enum class LinkPulse { never, always, withoutAgent };
  LinkPulse linkPulse = LinkPulse::withoutAgent;
  // "HV_RESUME_CHECK_SEC": seconds from a resume to its health check; nothing: no check.
  std::optional<double> resumeCheckDelay = 20;

  // The delay for "HV_RESUME_CHECK_SEC" (nothing = absent): default 20, also for unreadable
  // text; nothing (no check) at zero or below; at most a day.
  static std::optional<double> resumeCheckDelayFromText(const std::optional<std::string>& text);
  bool operator==(const SuspendSettings&) const = default;
};

}  // namespace davoz
