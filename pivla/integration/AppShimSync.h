#pragma once
// The on-disk side of application shims: for the VM this runner runs, one small application
// bundle per Windows application the guest reports, plus one opener shim, under the shims root.
// A sync writes the bundles that are missing or differ, leaves the right ones untouched,
// removes those no longer wanted (only this VM's), registers what it wrote with the application
// registry and forgets what it removed, and cleans up bundles of the older folder layout.
// Naming, manifests, the plan and Info.plist are the AppShim rules; this applies them.
//
// Threads: sync() is called on the main thread; the file work runs on the serial queue
// "pivla.appshims" in call order; completions come back on the main queue. Configuration is set
// at creation and only read afterwards.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/CGImage.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/workspace/ApplicationRegistry.h"
#include "vmm/agent/GuestWindowModel.h"
#include "pivla/settings/IntegrationSettings.h"
#include "vmm/integration/AppShim.h"

namespace pivla {

class AppShimSync : public std::enable_shared_from_this<AppShimSync> {
 public:
  struct Entry {
    davoz::GuestApp app;
    std::optional<std::vector<uint8_t>> icon;  // PNG bytes
  };
  struct Options {
    std::string home;        // empty: $HOME
    std::string executable;  // the running program; empty: /proc/self/exe
    // None: the user's registry.
    std::shared_ptr<workspace::ApplicationRegistry> registry;
    // The runner's own icon for the opener shim (asked on the main queue); none: no icon.
    std::function<std::shared_ptr<const graphics::CGImage>()> appIcon;
  };
  // (written, removed)
  using Counts = std::pair<int64_t, int64_t>;
  static constexpr size_t maxManifestBytes = 65535;
  static constexpr int iconSides[] = {16, 32, 64, 128, 256};

  static std::shared_ptr<AppShimSync> make(std::string vm, std::optional<std::string> bundlePath,
                                           const IntegrationSettings& settings, Options options = {});

  static std::optional<std::string> resolveLauncher(const IntegrationSettings& settings, const std::string& executable);
  static std::optional<std::string> resolveControlApp(const IntegrationSettings& settings, const std::string& executable);

  // Main thread; returns at once.
  void sync(std::vector<Entry> entries, bool enabled, std::vector<davoz::URLShimType> urlTypes,
            std::function<void(Counts)> completion = nullptr);
  // The work of one sync (on the shim queue; tests call it directly).
  Counts syncNow(const std::vector<Entry>& entries, bool enabled, const std::vector<davoz::URLShimType>& urlTypes);
  // Waits for the syncs queued so far (tests, shutdown).
  void drain();

  std::string vmFolder() const;
  const std::string& root() const { return root_; }
  const std::optional<std::string>& launcher() const { return launcher_; }
  const std::optional<std::string>& controlApp() const { return controlApp_; }
  bool touchLegacy() const { return touchLegacy_; }
  std::string legacyFolder() const;

  // Throws std::filesystem::filesystem_error or std::system_error.
  void writeBundle(const std::string& bundle, const davoz::AppShim::Manifest& manifest,
                   const std::optional<std::vector<uint8_t>>& icon);
  davoz::AppShim::Existing inspectBundle(const std::string& bundle) const;
  static std::optional<davoz::AppShim::Manifest> readManifest(const std::string& bundle);
  std::vector<std::string> legacyBundles() const;
  int64_t removeLegacyBundles();

  // ICNS bytes of the picture drawn at 16...256 pixels with a 10 % margin, after the crop of its
  // transparent border; none when no size could be made.
  static std::optional<std::vector<uint8_t>> icnsData(const graphics::CGImage& image);
  // The picture cut to the square that holds its visible pixels; none for pictures under 64
  // pixels a side or without visible pixels.
  static std::shared_ptr<const graphics::CGImage> cropToContent(const graphics::CGImage& image);
  std::optional<std::string> contentTypeIdentifier(const std::string& ext) const;

 private:
  AppShimSync(std::string vm, std::optional<std::string> bundlePath, const IntegrationSettings& settings, Options options);
  std::optional<std::vector<uint8_t>> openerIcon();

  std::string vm_;
  std::optional<std::string> bundlePath_;
  std::string home_;
  std::string root_;
  std::optional<std::string> launcher_;
  std::optional<std::string> controlApp_;
  bool touchLegacy_;
  Options options_;
  std::shared_ptr<workspace::ApplicationRegistry> registry_;
  std::shared_ptr<runloop::DispatchQueue> q_;
};

}  // namespace pivla
