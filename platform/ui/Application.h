#pragma once
// The application: one per process, on the main thread. It owns the Qt application, and its
// event loop serves the run-loop's main queue and run-loop timers, so main-queue work and window
// events run in the order they arrive. With a virtual loop installed (tests) the test drives
// time; pump() hands Qt's pending events and the main queue their turn without moving it.
//
// Main thread only.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Event.h"
#include "platform/ui/KeyEquivalent.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Window.h"

namespace ui {

class NSImage;
class NSMenu;
class NSServicesProvider;
class NSWindow;

enum class NSApplicationTerminateReply { terminateCancel = 0, terminateNow = 1, terminateLater = 2 };
enum class NSApplicationActivationPolicy { regular, accessory, prohibited };

extern const char* const NSApplicationDidChangeScreenParametersNotification;
extern const char* const NSApplicationDidHideNotification;
extern const char* const NSApplicationDidUnhideNotification;
extern const char* const NSApplicationWillBecomeActiveNotification;
extern const char* const NSApplicationDidBecomeActiveNotification;
extern const char* const NSApplicationWillResignActiveNotification;
extern const char* const NSApplicationDidResignActiveNotification;
extern const char* const NSApplicationWillTerminateNotification;

class NSApplicationDelegate : public NSResponder {
 public:
  virtual void applicationWillFinishLaunching() {}
  virtual void applicationDidFinishLaunching() {}
  virtual NSApplicationTerminateReply applicationShouldTerminate() {
    return NSApplicationTerminateReply::terminateNow;
  }
  virtual void applicationWillTerminate() {}
  virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
  // A reopen (a click on the Dock icon); return true to let the application do its default.
  virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) { return !hasVisibleWindows; }
  virtual std::shared_ptr<NSMenu> applicationDockMenu() { return nullptr; }
  virtual void applicationOpenURLs(const std::vector<std::string>&) {}
  // An exception that code run from the event loop (an action, a window's event, main-queue
  // work, a timer) let out. True: it was dealt with and the loop goes on; false: it leaves the
  // event loop as before.
  virtual bool applicationReportException(const std::exception_ptr&) { return false; }
};

// The Dock tile: recorded; the badge also shows in every window title.
struct NSDockTile {
  std::string badgeLabel;
  int bounceRequests = 0;
  int badgeLabelSets = 0;  // every setBadgeLabel, changed or not
};

class NSApplication : public NSResponder {
 public:
  // Creates the Qt application on first use (offscreen when no display is set).
  static NSApplication& shared();

  void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate);
  std::shared_ptr<NSApplicationDelegate> delegate() const { return delegate_; }
  NSApplicationActivationPolicy activationPolicy = NSApplicationActivationPolicy::regular;

  // Services (Services.h). The provider is held weakly: the delegate or its own object keeps it.
  void setServicesProvider(const std::shared_ptr<NSServicesProvider>& provider);
  std::shared_ptr<NSServicesProvider> servicesProvider() const;
  // The launch arguments after the program's name, with a Services request taken off (it is
  // delivered after launching).
  std::vector<std::string> takeLaunchArguments(int argc, const char* const* argv);

  // Runs the event loop until stop() or terminate(); finishes launching first.
  void run();
  void stop();
  // Hands an exception that left work the event loop ran to the delegate; whether it took it.
  bool reportException(const std::exception_ptr& error);
  // Asks the delegate, then posts the will-terminate notification and ends the loop.
  void terminate();
  // The delegate's late answer to a terminate it put off.
  void replyToApplicationShouldTerminate(bool shouldTerminate);
  bool isRunning() const { return running_; }
  // Runs Qt's pending events and the ready main-queue work and due run-loop timers once,
  // repeatedly until neither has anything left (tests; never moves a virtual clock).
  void pump();

  // A modal session: runs the loop until stopModal(withCode:) ends it.
  NSModalResponse runModalForWindow(const std::shared_ptr<NSWindow>& window);
  void stopModalWithCode(NSModalResponse code);
  // Whether a modal window is up: a session of runModalForWindow, or an alert or open panel run
  // modally (shown, or put to an answerer).
  bool hasModalWindow() const { return !modalStack_.empty() || modalDialogs_ > 0; }
  // Held by an alert or panel for as long as it runs modally.
  class ModalDialogScope {
   public:
    ModalDialogScope() { ++shared().modalDialogs_; }
    ~ModalDialogScope() { --shared().modalDialogs_; }
    ModalDialogScope(const ModalDialogScope&) = delete;
    ModalDialogScope& operator=(const ModalDialogScope&) = delete;
  };

  std::shared_ptr<NSMenu> mainMenu() const { return mainMenu_; }
  void setMainMenu(const std::shared_ptr<NSMenu>& menu);
  std::shared_ptr<NSMenu> windowsMenu;
  std::shared_ptr<NSMenu> servicesMenu;

  std::shared_ptr<NSWindow> keyWindow() const;
  std::shared_ptr<NSWindow> mainWindow() const;
  std::vector<std::shared_ptr<NSWindow>> windows() const;

  // Active from launch. On a desktop (X11, Wayland) the host's focus leaving all of the
  // application's windows for another program's deactivates it and coming back activates it;
  // offscreen only these calls do (tests stand in for the other program).
  bool isActive() const { return active_; }
  // Posts will-become-active, shows again the windows that deactivating hid (those not ordered
  // in or out since), in their order, then posts did-become-active. Key and main stay where
  // they are: the window manager gives the focus to the window the person went back to.
  void activate();
  // Another application took the focus: posts will-resign-active, hides the windows that hide on
  // deactivation, then posts did-resign-active.
  void deactivate();
  bool isHidden() const { return hidden_; }
  void hide();
  void unhide();

  // Nil-targeted actions: the object that performs `action` along the platform's chain (key
  // window's responders, key window, its delegate, then the main window's, the application,
  // its delegate); an explicit target is used when it performs the action.
  std::shared_ptr<NSObject> targetForAction(const Selector& action,
                                            const std::shared_ptr<NSObject>& target = nullptr);
  bool sendAction(const Selector& action, const std::shared_ptr<NSObject>& target,
                  NSObject* sender);

  // Events: synthetic ones (tests post them) enter here as host events do; local monitors see
  // them first.
  void sendEvent(const NSEvent& event);
  void postEvent(const NSEvent& event, bool atStart = false);
  using LocalMonitor = std::function<std::optional<NSEvent>(const NSEvent&)>;
  // The handler returns the event to deliver (possibly changed) or none to swallow it.
  uint64_t addLocalMonitorForEvents(NSEventMask mask, LocalMonitor handler);
  void removeMonitor(uint64_t token);
  NSEventModifierFlags currentModifierFlags() const { return modifiers_; }
  // Seconds between clicks that still count as one multi-click.
  double doubleClickInterval = 0.5;

  NSDockTile& dockTile() { return dockTile_; }
  void setBadgeLabel(const std::string& label);
  // The icon the Dock and the windows show. Setting none gives back the standard icon (the
  // program's own, set once with setStandardApplicationIcon); reading gives the icon shown now.
  std::shared_ptr<NSImage> applicationIconImage() const;
  void setApplicationIconImage(std::shared_ptr<NSImage> image);
  // The bundle's own icon, shown while no icon image is set (the programs have none here; tests
  // give one).
  void setStandardApplicationIcon(std::shared_ptr<NSImage> image);
  // A reopen event (the Dock icon clicked); this desktop sends none, drivers do.
  void reopen();
  void requestUserAttention() { ++dockTile_.bounceRequests; }

  // Application-wide actions and their items (the About and Quit items use these).
  std::string applicationName = "Kelto";
  // The host key that gives events the command modifier and menus their shortcuts' key.
  CommandKey commandKey = CommandKey::super;

  // Internal: events as the host delivered them (the Qt filter calls this).
  bool deliverHostEvent(NSEvent event);
  std::optional<NSEvent> runLocalMonitors(NSEvent event);
  void noteModifiers(NSEventModifierFlags flags) { modifiers_ = flags; }
  // The buttons held after the host's last mouse event (bits as NSEvent::pressedMouseButtons).
  uint32_t hostMouseButtons() const { return mouseButtons_; }
  void noteMouseButtons(uint32_t buttons) { mouseButtons_ = buttons; }
  int nextClickCount(int button, CGPoint screenPoint, double time);

 private:
  NSApplication();
  void finishLaunching();
  void deliverServiceRequest();  // Services.cpp
  void installBridge();
  void drainMainQueue(size_t maxItems = SIZE_MAX);
  void finishTerminating();
  std::weak_ptr<void> bridgedLoop_;

  std::shared_ptr<NSApplicationDelegate> delegate_;
  std::weak_ptr<NSServicesProvider> servicesProvider_;
  struct ServiceRequest {
    std::string message;
    std::vector<std::string> urls;
  };
  std::optional<ServiceRequest> serviceRequest_;
  std::shared_ptr<NSMenu> mainMenu_;
  bool running_ = false;
  bool launched_ = false;
  bool active_ = true;
  // What deactivating hid, front to back.
  std::vector<std::weak_ptr<NSWindow>> hiddenOnDeactivate_;
  bool hidden_ = false;
  NSEventModifierFlags modifiers_ = 0;
  uint32_t mouseButtons_ = 0;
  struct Monitor {
    uint64_t token;
    NSEventMask mask;
    std::shared_ptr<LocalMonitor> handler;
  };
  std::vector<Monitor> monitors_;
  uint64_t nextMonitor_ = 1;
  NSDockTile dockTile_;
  std::shared_ptr<NSImage> iconImage_, standardIcon_;
  void applyIcon();
  std::vector<std::optional<NSModalResponse>> modalStack_;
  int modalDialogs_ = 0;
  struct LastClick {
    int button = -1;
    CGPoint at;
    double time = -1e9;
    int count = 0;
    bool down = false;  // no release since the press
  } lastClick_;
};

}  // namespace ui
