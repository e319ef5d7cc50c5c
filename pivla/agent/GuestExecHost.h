#pragma once
// Guest execution and screenshots for the control FIFO and the runner's own checks.
//
// Exec: a request file (JSON: "type" "exec", "id", "command", optional "args", "shell", "cwd",
// "timeoutMs") is read, admitted, sent to the guest agent and answered with a result file beside
// it (".req.json" becomes ".result.json", else ".result.json" is appended) once the guest
// answers, a watchdog fires, the agent port closes or the send fails. Runner-internal requests
// (`runInternal`) take a completion instead of files.
//
// Screenshots: the guest's latest frame (from the frame source the host is made with) as PNG at
// the target path, or the reason in a sibling ".error" file.
//
// Threads: exec work runs on the serial queue "kelto.agent.exec"; screenshots are taken on the
// main queue, where the window's picture lives. The public calls only enqueue. `lock_` guards
// `pending_`. Completions run on the exec queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pivla/agent/GuestCommands.h"
#include "platform/graphics/CGImage.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/agent/GuestExecMessages.h"

namespace pivla {

class GuestExecHost : public std::enable_shared_from_this<GuestExecHost>, public GuestCommands {
 public:
  using Completion = std::function<void(const davoz::GuestExecResult&)>;
  // The agent session to send through, or none (no bridge yet).
  using SessionProvider = std::function<std::shared_ptr<davoz::AgentHostSession>()>;
  // Where screenshots come from: the VM window of the run.
  class FrameSource {
   public:
    virtual ~FrameSource() = default;
    // The picture to save: nothing while there is no VM window to take it from; a null picture
    // while the window has had no frame yet. Main thread.
    virtual std::optional<std::shared_ptr<const graphics::CGImage>> latestFrame() = 0;
  };

  static constexpr int64_t firstInternalID = 9'000'000'000'000;
  static constexpr int64_t watchdogGraceMs = 15'000;

  static constexpr const char* noWindowText =
      "VM penceresi yok (başsız çalışıyor olabilir: dravo start --headless ekran görüntüsü vermez)";
  static constexpr const char* noFrameText = "henüz kare yok (ekran açılıyor)";

  // The process's host: sends through the agent bridge's session; screenshots come from
  // `frames` (none: there is no display to take a picture of).
  static std::shared_ptr<GuestExecHost> create(SessionProvider sessions, std::shared_ptr<FrameSource> frames = nullptr);

  // The FIFO's "exec": processes the request file asynchronously.
  void handle(const std::string& requestPath);
  void runInternal(const std::string& command, const std::optional<std::string>& shell,
                   std::optional<int64_t> timeoutMs, Completion completion);
  // The runner's own commands, as runInternal runs them.
  void runCommand(const std::string& command, const std::string& shell, int64_t timeoutMs,
                  Completion completion) override;
  // From the agent bridge: a guest's "exec-result"; one for an id not pending is dropped.
  void deliverResult(const davoz::GuestExecResult& result);
  // From the agent bridge when the port closes: every pending request ends with `error`.
  void failAllPending(const std::string& error);

  // The FIFO's "screenshot".
  void screenshot(const std::string& path);

  // The result file of a request file.
  static std::string resultPath(const std::string& requestPath);
  // The watchdog's delay for a request's time-out.
  static int64_t watchdogMs(std::optional<int64_t> timeoutMs);

  // Waits until the work queued so far has run (tests and orderly shutdown).
  void drain();

 private:
  GuestExecHost(SessionProvider sessions, std::shared_ptr<FrameSource> frames);
  struct Entry {
    Completion completion;
    std::shared_ptr<runloop::DispatchSource> timer;
  };

  void processRequestFile(const std::string& path);
  void submit(const davoz::GuestExecRequest& request, Completion completion);
  void complete(int64_t id, const davoz::GuestExecResult& result);
  void expire(int64_t id);
  void writeScreenshot(const std::string& path);
  void reportScreenshotFailure(const std::string& message, const std::string& path);

  SessionProvider sessions_;
  std::shared_ptr<runloop::DispatchQueue> q_;
  std::mutex lock_;
  std::map<int64_t, Entry> pending_;
  int64_t nextInternalID_ = firstInternalID;  // on q_
  const std::shared_ptr<FrameSource> frames_;
};

// A result the runner makes itself: no exit code, no output, the error text.
davoz::GuestExecResult execFailure(int64_t id, const std::string& error);

}  // namespace pivla
