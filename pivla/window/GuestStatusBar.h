#pragma once
// The guest window's content: the guest view in the middle, a 24-point status bar along the
// bottom (the runner's CPU use and five device glyphs: disk, network, CD/DVD, shared folders,
// clipboard) and the banner stack along the top. The device facts come from the runner's
// settings and are fixed for the life of the window; the disk and network glyphs and the CPU
// label follow the activity states handed to apply().
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/window/ActivityGlyph.h"
#include "pivla/window/GuestActivityMonitor.h"
#include "pivla/window/GuestView.h"
#include "pivla/settings/WindowSettings.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Menu.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace pivla {

class GuestWindowController;
struct GuestWindowHooks;

// What the runner knows of the network daemon's reply, when it holds a session with it.
struct NetdFacts {
  std::optional<std::string> mode;  // "shared" or "host"
  std::optional<std::string> start, subnet;
  std::optional<int> mtu;
};

struct GuestDevices {
  std::optional<std::string> diskPath;
  bool diskReadOnly = false;
  bool hasNetwork = false;
  std::string networkSummary;
  std::vector<std::string> networkDetails;
  bool clipboardEnabled = true;
  // The folders the machine shares with the guest (the virtio-fs shares).
  std::vector<davoz::ShareSpec> shares;

  // `netd`: the daemon's reply when the runner holds a session.
  static GuestDevices make(const WindowSettings::Devices& settings,
                           const std::optional<NetdFacts>& netd = std::nullopt);
  struct Network {
    bool has = false;
    std::string summary;
    std::vector<std::string> details;
  };
  static Network network(const WindowSettings::Network& settings, const std::optional<NetdFacts>& netd);
  static std::string modeName(const std::optional<std::string>& mode);
};

// One glyph of the bar: lit or dim, with a tooltip and a menu built on each click.
class StatusDeviceItem : public ui::NSView {
 public:
  static std::shared_ptr<StatusDeviceItem> make(const std::string& symbol, ui::NSColor tint, bool isActivity);
  // A glyph lit in a system colour that follows the appearance.
  static std::shared_ptr<StatusDeviceItem> make(const std::string& symbol, graphics::SystemColor tint,
                                                bool isActivity);
  const std::string symbol;
  const bool isActivity;
  // The symbol, dim or lit, centred in the item.
  std::shared_ptr<ActivityGlyph> glyph;
  std::function<std::vector<std::shared_ptr<ui::NSMenuItem>>()> menuProvider;
  const std::string& tip() const { return tip_; }
  void setTip(const std::string& tip);
  bool available() const { return available_; }
  void setAvailable(bool on);
  bool active() const { return active_; }
  void setActive(bool on);
  bool lit() const { return lit_; }
  bool highlighted = false;
  // The menu the last click showed (tests read it; a person sees it pop up).
  std::shared_ptr<ui::NSMenu> lastMenu;
  void showMenu();
  void mouseDown(const ui::NSEvent&) override { showMenu(); }
  std::shared_ptr<ui::NSView> hitTest(CGPoint point) override;

 protected:
  StatusDeviceItem(std::string symbol, bool isActivity)
      : symbol(std::move(symbol)), isActivity(isActivity) {}

 private:
  void place(std::shared_ptr<ActivityGlyph> glyph);
  void setLit(bool lit);
  void showHighlight();
  std::string tip_;
  bool available_ = true;
  bool active_ = false;
  bool lit_ = false;
};

class GuestStatusBar : public ui::NSView {
 public:
  static constexpr double height = 24;
  // The activity the bar shows (the activity monitor's state).
  using State = GuestActivityMonitor::State;
  // `monitor` gives the activity the bar shows while it is active. `hooks`: the window's reach
  // into the runner (the agent's version), outliving the bar; none: every part absent.
  static std::shared_ptr<GuestStatusBar> make(std::weak_ptr<GuestWindowController> controller, GuestDevices devices,
                                              std::shared_ptr<GuestActivityMonitor> monitor,
                                              const GuestWindowHooks* hooks = nullptr);

  std::weak_ptr<GuestWindowController> controller;
  const GuestDevices devices;
  std::shared_ptr<StatusDeviceItem> disk, net, cd, shared, clip;
  std::shared_ptr<ui::NSImageView> cpuIcon;
  std::shared_ptr<ui::NSTextField> cpuLabel;
  // The hairline along the top edge.
  std::shared_ptr<ui::NSView> separator;
  bool isActive = false;

  // The window background behind the bar, the hairline and the CPU group's colours for the
  // current appearance.
  void refreshAppearance();

  void apply(const State& state);
  // Listens to the activity monitor while the bar is active and in a window, else not.
  void updateMonitoring();
  void viewDidMoveToWindow() override { updateMonitoring(); }
  // Whether the bar listens to the activity monitor now; read by tests.
  bool isMonitoring() const { return token_.has_value(); }
  ~GuestStatusBar() override;
  void refreshDevices();
  void updateClipboardItem();
  void setFrame(CGRect frame) override;

 protected:
  GuestStatusBar(std::weak_ptr<GuestWindowController> c, GuestDevices d, std::shared_ptr<GuestActivityMonitor> m,
                 const GuestWindowHooks* hooks)
      : controller(std::move(c)), devices(std::move(d)), hooks_(hooks), monitor_(std::move(m)) {}

 private:
  void layoutItems();
  std::vector<std::string> isoPaths() const;
  const GuestWindowHooks* hooks_;
  std::optional<int> token_;
  std::shared_ptr<GuestActivityMonitor> monitor_;
  notify::ObserverToken appearanceObserver_ = 0;
};

class GuestContentView : public ui::NSView {
 public:
  static std::shared_ptr<GuestContentView> make(CGRect frame, std::shared_ptr<GuestView> guest,
                                                std::shared_ptr<GuestStatusBar> bar);
  std::shared_ptr<GuestView> guest;
  std::shared_ptr<GuestStatusBar> bar;
  bool barShown = false;
  bool reserveBanners = true;
  std::weak_ptr<ui::NSView> banners;

  void install(ui::NSWindow& window);
  void attachBanners(const std::shared_ptr<ui::NSView>& stack);
  void layoutViews();
  double bannerReserve() const;
  double chromeHeight() const;
  void setFrame(CGRect frame) override;

 protected:
  GuestContentView() = default;

 private:
  double bannerHeight() const;
};

}  // namespace pivla
