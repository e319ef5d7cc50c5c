#pragma once
// Asking the control-center application to start a VM: a distributed notification with a
// one-time token, and, when no acknowledgement with that token comes within 1.5 s, starting the
// application itself with "--start-vm <bundle>". An acknowledgement cancels that fallback: a
// program whose quit is postponed (more files arriving) must not start the application a second
// time after the VM was already started. Each question keeps its own observer and fallback, so a
// later question (another batch, another VM) never silences an earlier one that is still
// unanswered. Shared by the Windows-program opener and the application-shim launcher, which
// differ only in the parameters.
//
// Main thread only: the observer delivers on the main queue, the timer is a main-queue timer.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/workspace/Workspace.h"

namespace keltoopener {

struct StartVMRequest {
  std::optional<std::string> bundlePath;
  std::string vmName;
  std::optional<std::string> recordedControlApp;
  std::vector<std::pair<std::string, std::string>> extraUserInfo;
  std::vector<std::string> extraArguments;
  std::string notRunningText;
  std::string notFoundText;  // follows the VM name
};

// What the calling program supplies.
struct HandshakeHost {
  notify::DistributedNotificationCenter* center = nullptr;
  std::shared_ptr<workspace::Workspace> workspace;
  // Activates the program (and makes it an accessory first where the program wants that), then
  // runs a modal alert.
  std::function<void(const std::string& message, const std::string& informative)> alert;
  std::function<void(double seconds)> scheduleQuit;
  // Starts a bare executable with its standard streams on the null device; throws
  // std::system_error when it cannot.
  std::function<void(const std::string& path, const std::vector<std::string>& args)> startProcess;
  std::function<bool(const std::string&)> fileExists;
};

class StartVMHandshake : public std::enable_shared_from_this<StartVMHandshake> {
 public:
  static constexpr double ackTimeout = 1.5;
  explicit StartVMHandshake(HandshakeHost host) : host_(std::move(host)) {}
  ~StartVMHandshake();

  void requestVMStart(const StartVMRequest& request);
  // The token of the last question posted.
  const std::string& token() const { return token_; }

  // The launcher's defaults: the opener's and the shim launcher's parameters.
  static StartVMRequest forOpener(const std::optional<std::string>& bundle, const std::string& vm,
                                  const std::optional<std::string>& controlApp);
  static StartVMRequest forShim(const std::optional<std::string>& bundle, const std::string& vm,
                                const std::optional<std::string>& controlApp);

 private:
  // One question still waiting for its answer.
  struct Waiting {
    uint64_t ackObserver = 0;
    std::shared_ptr<runloop::WorkItem> fallback;
  };
  void openControlApp(const StartVMRequest& request, const std::string& token);
  void acknowledged(const std::string& token);
  // Removes the question's observer and cancels its fallback; false when it was not waiting.
  bool forget(const std::string& token);

  HandshakeHost host_;
  std::map<std::string, Waiting> waiting_;
  std::string token_;
};

}  // namespace keltoopener
