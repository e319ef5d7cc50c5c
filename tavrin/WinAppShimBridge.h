#pragma once
// The application's end of the start requests of application shims and the Windows-program
// opener ("com.kelto.winapp.startVM", acknowledged with "com.kelto.winapp.startVM.ack", or the
// launch arguments "--start-vm <bundle> [--view <view>]"), and the forwarding of Windows files
// that the file manager opens with the application to the opener's handler application.
//
// Main thread only, except forwardWindowsFiles (a global queue) whose completion comes back on
// the main queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/library/VMBundle.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tavrin {

class ControlCenter;

namespace AppShim {
inline constexpr const char* startVMNotification = "com.kelto.winapp.startVM";
inline constexpr const char* startVMAckNotification = "com.kelto.winapp.startVM.ack";
inline constexpr const char* startVMArgument = "--start-vm";
}  // namespace AppShim

class WinAppShimBridge {
 public:
  struct StartRequest {
    std::string bundlePath;
    std::optional<std::string> view;
    bool operator==(const StartRequest&) const = default;
  };

  WinAppShimBridge(std::weak_ptr<ControlCenter> control, notify::DistributedNotificationCenter& center);
  ~WinAppShimBridge();
  WinAppShimBridge(const WinAppShimBridge&) = delete;
  WinAppShimBridge& operator=(const WinAppShimBridge&) = delete;

  void handleStartRequest(const notify::DistributedNotification& note);
  void startVM(const std::string& bundlePath, const std::optional<std::string>& view);

  static std::optional<StartRequest> startRequest(const std::vector<std::string>& arguments);
  // The opened files that are Windows programs ("exe", "msi", "lnk", "bat", "cmd", any case),
  // judged by the name of the file a symbolic link leads to.
  static std::vector<std::string> windowsFiles(const std::vector<std::string>& paths);
  // The handler application "kelto Windows Programları.app" in ~/Applications.
  static std::string handlerLocation(const std::string& home);

  // What forwarding needs of the machine (tests fake it).
  struct Forwarding {
    std::string helper;  // kelto-exe
    std::string home;
    std::vector<kelto::VMBundle> library;
    // Runs the opener with its arguments; its exit status, or none when it cannot start.
    std::function<std::optional<int>(const std::string&, const std::vector<std::string>&)> run;
    // Opens the files with the application; an error text or none.
    std::function<std::optional<std::string>(const std::vector<std::string>&, const std::string&)> open;
  };
  // Installs the handler and opens the files with it; the completion gets a failure text or
  // none. A file is forwarded only when, with every symbolic link resolved, it lies inside a
  // folder that some VM of the library shares with its guest.
  static void forwardWindowsFiles(const Forwarding& forwarding, const std::vector<std::string>& files,
                                  std::function<void(std::optional<std::string>)> completion);
  static Forwarding standardForwarding(const std::string& helper, const std::string& home,
                                       std::vector<kelto::VMBundle> library);

 private:
  std::weak_ptr<ControlCenter> control_;
  notify::DistributedNotificationCenter& center_;
  uint64_t observer_ = 0;
};

}  // namespace tavrin
