#pragma once
// The application delegate: owner of the control center, the preferences, the status menu, the
// icon watcher, the automatic-snapshot scheduler, the shim bridge and the send-keys observer.
// Runs the launch sequence in its fixed order, decides when the application quits by itself and
// when a quit must be confirmed, builds the main and Dock menus and runs the demonstration
// scenes.
//
// Main thread only.
#include <map>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/creation/AppPreferences.h"
#include "core/runner-control/ExeIconWatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/ui/Application.h"
#include "tavrin/AutoSnapshots.h"
#include "tavrin/ControlCenter.h"
#include "tavrin/StatusMenuController.h"
#include "tavrin/WinAppShimBridge.h"

namespace tavrin {

class AppDelegate : public ui::NSApplicationDelegate {
 public:
  struct Options {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string temporaryFolder = "/tmp";
    int pid = 0;
    ControlCenterServices services;
    notify::DistributedNotificationCenter* notifications = nullptr;  // default: the session bus
    std::shared_ptr<kelto::AppPreferences> prefs;                    // default: over the standard defaults
  };

  static std::shared_ptr<AppDelegate> make(Options options);

  // NSApplicationDelegate.
  void applicationDidFinishLaunching() override;
  bool applicationShouldTerminateAfterLastWindowClosed() override;
  ui::NSApplicationTerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  std::shared_ptr<ui::NSMenu> applicationDockMenu() override;
  void applicationOpenURLs(const std::vector<std::string>& urls) override;
  // No window of the control centre lets an error reach the event loop: the control centre
  // logs it and shows it; before it exists, the log alone.
  bool applicationReportException(const std::exception_ptr& error) override;

  static std::shared_ptr<ui::NSMenu> buildMainMenu();
  void installViewMenu();
  void applyMenuBarPreference();
  void applyFileIntegrationPreferences();
  void terminateIfIdle();
  bool hasActiveRunners() const;
  // Whether the status item is on the screen: asked for and held by the desktop's tray.
  bool statusItemShown() const;
  // Another start of the application over the same library: a start request starts its VM,
  // anything else brings the control center to the front.
  void handleLaterStart(const std::vector<std::string>& arguments);
  void stopAllRunners();
  void showControlCenter();
  void showPreferences();
  void editSendKeys();
  // What the preferences window is made from (see WindowEntryPoints).
  PreferencesContext preferencesContext();

  // Demonstration scenes.
  void runDemoSceneIfRequested();
  void showDemoScene(const std::string& scene);
  void showControlCenterScene(const std::string& scene);
  // A wizard scene's page number and variant ("wizard-3-err": 3 and "err"); none when the text
  // after "wizard" does not start with a decimal number.
  static std::optional<std::pair<int, std::string>> wizardScene(const std::string& scene);
  // "DEMO_WINDOW=<number> <x> <top> <width> <height> [[sheet] ]<title>" per visible window.
  static std::string demoWindowLines();

  const std::shared_ptr<ControlCenter>& control() const { return control_; }
  const std::shared_ptr<StatusMenuController>& statusMenu() const { return statusMenu_; }
  const std::shared_ptr<AutoSnapshotScheduler>& autoSnapshots() const { return autoSnapshots_; }
  const std::unique_ptr<WinAppShimBridge>& shimBridge() const { return shimBridge_; }
  const std::shared_ptr<kelto::AppPreferences>& prefs() const { return prefs_; }
  const std::shared_ptr<ui::NSImage>& applicationIconImage() const { return iconImage_; }
  const std::shared_ptr<ui::NSWindow>& splashDemoWindow() const { return splashDemoWindow_; }

 private:
  explicit AppDelegate(Options options);
  void installActions();
  std::optional<std::string> env(const std::string& key) const;
  // KELTO_UI_APPEARANCE "dark" or "light" sets the application's appearance; else nothing.
  void applyDemoAppearance();
  notify::DistributedNotificationCenter& notifications() const;

  Options options_;
  std::shared_ptr<ControlCenter> control_;
  std::shared_ptr<kelto::AppPreferences> prefs_;
  std::shared_ptr<StatusMenuController> statusMenu_;
  std::shared_ptr<kelto::ExeIconWatcher> exeIconWatcher_;
  std::optional<bool> appliedWindowsFiles_;
  std::shared_ptr<AutoSnapshotScheduler> autoSnapshots_;
  std::unique_ptr<WinAppShimBridge> shimBridge_;
  uint64_t sendKeysObserver_ = 0;
  std::shared_ptr<ui::NSWindow> splashDemoWindow_;
  std::shared_ptr<ui::NSImage> iconImage_;
};

}  // namespace tavrin
