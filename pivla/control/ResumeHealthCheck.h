#pragma once
// A few seconds after a resume from disk: did the guest really come back? The agent should have
// spoken (it is pinged once when silent), and the paravirtual display driver should show its
// own picture rather than the firmware's. Findings are logged; a silent guest or a firmware
// picture also gets a warning banner in the window.
//
// Threads: the checks run on the global default queue; the frame counter is shared with the
// ramfb scan-out thread under the check's lock; the banner goes to the main queue.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vmm/runner/ResumeHealth.h"

namespace pivla {

struct ControlTargets;

// The run's check, owned by its suspend service; it outlives the checks it schedules.
class ResumeHealthCheck {
 public:
  // `parts` reach the agent bridge and the window's banner, each read when used; they outlive
  // the check (the run's session owns them).
  explicit ResumeHealthCheck(const ControlTargets& parts) : parts_(parts) {}
  ResumeHealthCheck(const ResumeHealthCheck&) = delete;
  ResumeHealthCheck& operator=(const ResumeHealthCheck&) = delete;

  // After a resume: starts counting firmware frames and schedules the check.
  void start(bool agentExpected, std::optional<double> delay);
  // Counts a firmware frame shown while the paravirtual display driver was active (ramfb
  // thread); only between a start and its verdict.
  void countRamfbFrame();
  // The frames counted since the last start (tests).
  int framesSeen() const;

 private:
  void finish(bool agentExpected, uint64_t baseline);

  const ControlTargets& parts_;
  mutable std::mutex lock_;
  bool counting_ = false;
  int framesSeen_ = 0;
};

// The log lines and the banner (if any) of one verdict; exposed for tests.
struct ResumeVerdict {
  std::vector<std::string> lines;
  std::optional<davoz::ResumeHealth::Finding> banner;
};
ResumeVerdict resumeVerdict(const davoz::ResumeHealth::Input& input, int ramfbFrames,
                            bool displayExists);

}  // namespace pivla
