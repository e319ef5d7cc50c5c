#pragma once
// The runner's side of suspend to disk: one entry for the three sources of a request (the
// control centre's notification, the control pipe, the window's menu), the strings that go into
// the image, the disk stamp beside it, and on the next start the vetting of the image and the
// chores after the machine has loaded it (agent session, clock, network links, health check).
//
// Threads: requestSuspend returns at once and the suspend runs on the global user-initiated
// queue; replies and the request observer run on the main queue. loadResumeImage runs on the
// boot thread before any vCPU; afterResume's chores run on the global default queue.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "pivla/control/ControlTargets.h"
#include "pivla/control/ResumeHealthCheck.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "vmm/display/SuspendDisplayState.h"
#include "vmm/machine/SuspendImage.h"
#include "vmm/runner/SuspendSettings.h"

namespace davoz {
class HVMachine;
}

namespace pivla {

class SuspendService {
 public:
  static constexpr const char* requestName = "com.kelto.suspendRequest";
  static constexpr const char* resultName = "com.kelto.suspendResult";
  static constexpr const char* busyDetail = "makine hazır değil ya da askıya alma sürüyor";
  // The longest disk stamp a resume reads ("<size>:<seconds>.<nanoseconds>" is far shorter).
  static constexpr uint64_t maxStampBytes = 4096;

  using Reply = std::function<void(const std::string& message)>;

  struct Environment {
    // "linux" for the direct Linux boot; the arguments after the mode; the run's suspend settings.
    bool linuxMode = false;
    std::vector<std::string> arguments;
    davoz::SuspendSettings settings;
    notify::DistributedNotificationCenter* center = nullptr;
    pid_t pid = 0;
    // What a finished suspend does: by default the exit path with status 0.
    std::function<void()> finished;
    // The run's parts, read when used: the agent bridge, and the window's state for the image.
    // None, or a null part: it is not there.
    const ControlTargets* parts = nullptr;
    // The pipe on which a refusal or failure is also answered (kelto::SuspendState::replyPipe of
    // the control pipe); empty: none.
    std::string replyPipe = {};
  };

  explicit SuspendService(Environment env);
  ~SuspendService();
  SuspendService(const SuspendService&) = delete;
  SuspendService& operator=(const SuspendService&) = delete;

  // Stores the machine under suspendLock and installs the request observer (boot thread).
  void setMachine(std::shared_ptr<davoz::HVMachine> machine);
  std::shared_ptr<davoz::HVMachine> machine();
  // The check that follows each resume from disk.
  ResumeHealthCheck& resumeCheck() { return resumeCheck_; }

  void requestSuspend(const std::string& path, Reply reply);
  // The suspend itself; runs on the calling thread.
  void performSuspend(const std::string& path, const Reply& reply);
  void installRequestObserver();
  void handleSuspendRequest(const notify::DistributedNotification& note);

  // "<HV_BUNDLE>/suspend.vmstate", or nothing without a bundle.
  std::optional<std::string> defaultSuspendPath() const;
  std::string currentSuspendTopology() const;
  // "size:seconds.nanoseconds" of HV_DISK; "-" without HV_DISK; nothing when it cannot be read.
  std::optional<std::string> currentDiskStamp() const;
  std::optional<davoz::SuspendDisplayState> captureSuspendDisplayState();

  // Removes the half-written folders a runner killed during a suspend left beside this VM's
  // suspend folder (and the resume folder when it is another), leaving any one still being
  // written; at start, before the resume image is looked for.
  void removeStaleSuspendFolders() const;
  // Reads the image and checks the disk stamp; throws SuspendError.
  davoz::SuspendImage vetResumeImage(const std::string& directory);
  // vetResumeImage, or the refusal line and exit status 4.
  davoz::SuspendImage loadResumeImage(const std::string& directory);
  // Removes the image durably (unless kept); an image that stays has the disk's time stamp
  // moved on, so that it is refused once the disk may have changed.
  void consumeSuspendImage(const std::string& directory);
  // When HV_RESUME is set but names nothing to resume: one line with the path and what is
  // wrong with it. The boot goes on normally and nothing at the path is changed.
  void reportUnresumable() const;
  void afterResume(const std::string& info);

  bool resumedFromImage() const { return resumedFromImage_; }
  std::optional<davoz::SuspendDisplayState> resumedDisplayState() const { return resumedDisplayState_; }
  bool inProgress();

 private:
  void reportFailure(const std::string& path, const std::string& description,
                     const std::string& replyText, const Reply& reply, bool writeErrorFile);
  void reattachAgentAfterResume(std::optional<int> guestVersion);
  void pulseNetworkAfterResume();

  Environment env_;
  ResumeHealthCheck resumeCheck_;
  std::mutex lock_;  // suspendLock
  std::shared_ptr<davoz::HVMachine> machine_;
  bool inProgress_ = false;
  std::optional<uint64_t> observer_;
  bool resumedFromImage_ = false;
  std::optional<davoz::SuspendDisplayState> resumedDisplayState_;
  // Brings the network links back up after a resume; made at the first resume (boot thread).
  std::unique_ptr<base::SerialQueue> linkPulse_;
};

// "agent=<n>" of an info string (the last such piece); nothing for "agent=-" or none.
std::optional<int> agentVersionFromInfo(const std::string& info);
// What keeps `path` (HV_RESUME) from being resumed: "yok", "klasör değil (FIFO)", "state.bin
// yok; klasör boş", …; nothing when "state.bin" is there.
std::optional<std::string> resumeFolderProblem(const std::string& path);
// The file's size in bytes; "-1" when the attributes carry none; "-" without a path or
// attributes.
std::string fileSizeText(const std::optional<std::string>& path);

}  // namespace pivla
