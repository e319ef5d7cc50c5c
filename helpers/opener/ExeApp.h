#pragma once
// The Windows-program opener application: collects the files the file manager hands over, decides
// for each where it opens (a Windows VM, the host's native runner, or nowhere), leaves a request
// file for the chosen VM's runner, asks for that VM to be started when it is not running, shows
// problems in one alert, and quits.
//
// Main thread only; its timers are main-queue timers.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/opener/StartVMHandshake.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Application.h"
#include "vmm/integration/ExeOpenPlanner.h"

namespace keltoopener {

class ExeApp : public ui::NSApplicationDelegate {
 public:
  struct Environment {
    std::map<std::string, std::string> env;
    std::string home;
    std::shared_ptr<UserDefaults> defaults;
    HandshakeHost handshake;
    // Whether the Option key is held now.
    std::function<bool()> optionHeld;
    // Ends the process (the application's terminate).
    std::function<void()> terminate;
    // Starts the native runner: executable and arguments, input from the null device.
    std::function<void(const std::string& path, const std::vector<std::string>& args)> startNative;
    // Activates the program.
    std::function<void()> activate;
  };

  explicit ExeApp(Environment environment);

  void applicationDidFinishLaunching() override;
  void applicationOpenURLs(const std::vector<std::string>& urls) override;

  void showHintIfIdle();
  void processPending();
  davoz::ExeRouter makeRouter() const;
  enum class RouteAnswer { vm, native, cancel };
  std::pair<RouteAnswer, bool> askRoute(const std::string& path, const std::string& nativeName);
  std::vector<std::pair<davoz::ExeVMRecord, bool>> runningVMs(const std::string& folder) const;
  void scheduleQuit(double seconds);
  void quitIfIdle();

  bool elevate() const { return elevate_; }

 private:
  std::map<std::string, std::string> perFileDefaults() const;

  Environment environment_;
  std::vector<std::string> pending_;
  bool elevate_ = false;
  bool scheduled_ = false;
  bool handled_ = false;
  std::shared_ptr<StartVMHandshake> handshake_;
};

}  // namespace keltoopener
