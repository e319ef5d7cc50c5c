#pragma once
// The application-shim launcher: reads the shim's manifest, turns what it was handed (a start,
// documents, URLs, the two Services) into launch requests in the launch folder, asks for the VM
// to be started when no live runner serves it, and quits.
//
// Main thread only; its timers are main-queue timers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/opener/StartVMHandshake.h"
#include "platform/ui/Application.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/Services.h"
#include "vmm/integration/AppShim.h"

namespace keltowinapp {

class ShimApp : public ui::NSApplicationDelegate, public ui::NSServicesProvider {
 public:
  struct Environment {
    std::string home;
    std::string manifestPath;  // the bundle's Contents/Resources/shim.json
    keltoopener::HandshakeHost handshake;
    std::function<void()> terminate;
    // Accessory, then activate: before every alert and the panel.
    std::function<void()> prepare;
    std::function<double()> now;  // seconds since 1970
  };

  explicit ShimApp(Environment environment);

  // Makes this the application's services provider, so that the Services messages reach it.
  void applicationWillFinishLaunching() override;
  void applicationDidFinishLaunching() override { start(); }
  void applicationOpenURLs(const std::vector<std::string>& urls) override;
  // The two Services messages, "openInWindows" and "sendToWindows": the pasteboard's file URLs.
  void performService(const std::string& message, ui::NSPasteboard& pasteboard) override;
  void openInWindows(ui::NSPasteboard& pasteboard);
  void sendToWindows(ui::NSPasteboard& pasteboard);

  void start();
  void addFiles(const std::vector<std::string>& paths, davoz::AppShim::Mode mode);
  void scheduleFlush();
  void flush(bool openPanelIfEmpty);
  void send(const davoz::AppShim::Request& request, const davoz::AppShim::Manifest& manifest);
  static bool isRunnerAlive(const std::string& vm, const std::string& requestDirectory);
  void scheduleQuit(double seconds);
  void quitIfIdle();

  const std::optional<davoz::AppShim::Manifest>& manifest();

 private:
  Environment environment_;
  bool manifestLoaded_ = false;
  std::optional<davoz::AppShim::Manifest> manifest_;
  std::vector<std::string> pendingFiles_;
  std::vector<std::string> pendingURLs_;
  std::optional<davoz::AppShim::Mode> pendingMode_;
  bool flushScheduled_ = false;
  bool dispatched_ = false;
  bool toldBroken_ = false;  // the manifest could not be read, and the alert has been shown
  std::shared_ptr<keltoopener::StartVMHandshake> handshake_;
};

}  // namespace keltowinapp
