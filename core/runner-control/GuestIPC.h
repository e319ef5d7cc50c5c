#pragma once
// The distributed notifications between the application and its runners: their names, how a pid
// is read from a notification's object, the application's observers that hand runner reports to
// the controllers, and the runner's acceptance rules for requests.
//
// Every receiver checks who sent a notification with the credentials the bus vouches for: the
// application takes a runner's report only from that runner process itself (same user, sender
// pid equal to the pid named, and one of the application's own runners); a runner takes requests
// only from processes of its own user, and a suspend request only into its own bundle's suspend
// folder.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/SuspendState.h"
#include "core/library/UpdateGuardPolicy.h"
#include "core/runner-control/ToolsISOAttach.h"
#include "core/runner-control/VMRunner.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace kelto {

namespace GuestIPC {

inline constexpr const char* pauseReady = "com.kelto.guestPauseReady";
inline constexpr const char* pauseChanged = "com.kelto.guestPauseChanged";
inline constexpr const char* pauseRequest = "com.kelto.guestPauseRequest";
inline constexpr const char* openConfiguration = "com.kelto.openConfiguration";
inline constexpr const char* installTools = "com.kelto.toolsInstall";
inline constexpr const char* attachToolsISO = "com.kelto.attachToolsISO";
inline constexpr const char* attachToolsISOResult = "com.kelto.attachToolsISOResult";
inline constexpr const char* toolsRequestFile = "tools-install-request";

// The object as a signed 32-bit decimal ("+" or "-" allowed); nothing otherwise.
std::optional<int32_t> pidFromObject(const std::optional<std::string>& object);
// The text of a key, or nothing when missing or not text.
std::optional<std::string> text(const notify::DistributedNotification& note, const std::string& key);

// The control center's handlers for each controller.
std::function<void(int32_t, bool)> softPauseHandler(notify::DistributedNotificationCenter& center);
std::function<void(int32_t, const std::string&)> suspendHandler(notify::DistributedNotificationCenter& center);

// Writes the request file and, when the VM runs, tells its runner to install the tools now.
void requestToolsInstall(notify::DistributedNotificationCenter& center, const VMRunner& runner);
// "1" and a newline into the bundle's request file; false when it cannot be written.
bool writeToolsRequest(const VMBundle& bundle);
std::string attachedMessage(int slot);

// The runner's side: requests from the application.
namespace Runner {
// Same user, and the object names this runner.
bool accepts(const notify::DistributedNotification& note, pid_t ownPid);
// A question put to every runner (no object) or to this one, from a process of this user.
bool acceptsQuery(const notify::DistributedNotification& note, pid_t ownPid);
// The folder of an accepted suspend request when it is this bundle's suspend folder.
std::optional<std::string> suspendFolder(const notify::DistributedNotification& note, pid_t ownPid,
                                         const std::string& bundlePath);
// An answer for this bundle from a process of this user.
bool acceptsAnswer(const notify::DistributedNotification& note, const std::string& bundlePath);

// The runner's wait for the tools CD: 5 seconds; a success ends it, a failure is held and the
// wait shortened to 1.5 seconds from then, so that another instance of the application can
// still answer with a success.
struct ToolsCDWait {
  static constexpr double limit = 5.0;
  static constexpr double afterFailure = 1.5;
  double deadline;
  std::optional<std::string> success;
  std::optional<std::string> heldFailure;

  explicit ToolsCDWait(double now) : deadline(now + limit) {}
  void answer(bool ok, const std::string& message, double now);
  bool finished(double now) const { return success.has_value() || now >= deadline; }
};
}  // namespace Runner

}  // namespace GuestIPC

// The application's observers of runner notifications, for as long as this object lives.
class RunnerNotificationBridge {
 public:
  struct Hooks {
    std::function<std::vector<std::shared_ptr<VMRunner>>()> runners;
    // The library, the tools ISO, and how a changed configuration is saved (returns the saved bundle).
    std::function<std::vector<VMBundle>()> library;
    std::function<std::optional<std::string>()> toolsISO;
    std::function<VMBundle(const VMBundle&, const VMConfig&)> saveConfig;
    // The refusal message for the user after a refused suspend.
    std::function<void(const std::string& message)> showSuspendRefusal;
    // The outcome of an update announcement, with the bundle of the runner it was for.
    std::function<void(const VMBundle&, const UpdateGuardResponder::Outcome&)> onUpdateGuard;
    // Whether the VM's file system can clone (none: it is not asked, the backup is tried).
    std::function<bool(const VMBundle&)> clonesSupported;
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  };

  RunnerNotificationBridge(notify::DistributedNotificationCenter& center, Hooks hooks,
                           std::shared_ptr<runloop::DispatchQueue> queue = runloop::DispatchQueue::main());
  ~RunnerNotificationBridge();
  RunnerNotificationBridge(const RunnerNotificationBridge&) = delete;
  RunnerNotificationBridge& operator=(const RunnerNotificationBridge&) = delete;

 private:
  // The own runner that sent a note about itself, or null.
  std::shared_ptr<VMRunner> sender(const notify::DistributedNotification& note) const;
  void attachTools(const notify::DistributedNotification& note);
  void updatePending(const notify::DistributedNotification& note);

  notify::DistributedNotificationCenter& center_;
  Hooks hooks_;
  std::vector<uint64_t> tokens_;
};

}  // namespace kelto
