#pragma once
// The VM window's icon toolbar: the disk-and-network activity indicator, the power, keyboard and
// CD/DVD menus, and the configuration, seamless-mode and full-screen buttons. The items send the
// window controller's commands; the full-screen button follows the window's state.
//
// Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "pivla/window/GuestStatusBar.h"
#include "platform/ui/Toolbar.h"

namespace pivla {

class GuestWindowController;

// The two glyphs of the toolbar's activity indicator.
class ActivityIndicatorView : public ui::NSView {
 public:
  static std::shared_ptr<ActivityIndicatorView> make(std::shared_ptr<GuestActivityMonitor> monitor);
  std::shared_ptr<ActivityGlyph> disk, net;
  void apply(const GuestStatusBar::State& state);
  // The window whose toolbar shows the indicator (toolbar items have no window of their own).
  std::weak_ptr<ui::NSWindow> host;
  // Drops the monitor subscription and, while the indicator is in a window, takes a new one.
  void resubscribe();
  void viewDidMoveToWindow() override { resubscribe(); }
  bool isMonitoring() const { return token_.has_value(); }
  ~ActivityIndicatorView() override;

 protected:
  ActivityIndicatorView() = default;

 private:
  std::optional<int> token_;
  std::shared_ptr<GuestActivityMonitor> monitor_;
};

class GuestToolbar : public ui::NSObject, public ui::NSToolbarDelegate {
 public:
  static constexpr const char* identifier = "pivla.guest.v2";
  // `activity` feeds the toolbar's activity indicator.
  static std::shared_ptr<GuestToolbar> make(std::weak_ptr<GuestWindowController> controller,
                                            std::shared_ptr<GuestActivityMonitor> activity);

  std::weak_ptr<GuestWindowController> controller;
  std::weak_ptr<ui::NSWindow> window;
  std::shared_ptr<ActivityIndicatorView> activity;
  std::shared_ptr<ui::NSToolbarItem> fullItem;

  void attach(const std::shared_ptr<ui::NSWindow>& window, const std::string& subtitle);
  void updateFullScreenItem();

  std::vector<std::string> toolbarDefaultItemIdentifiers(ui::NSToolbar&) override;
  // The toolbar's customisation palette asks for it; customisation is off, so only tests do here.
  std::vector<std::string> toolbarAllowedItemIdentifiers(ui::NSToolbar&) override;
  std::shared_ptr<ui::NSToolbarItem> itemForItemIdentifier(ui::NSToolbar&, const std::string& id,
                                                           bool willBeInserted) override;
  ~GuestToolbar() override;

 protected:
  GuestToolbar() = default;

 private:
  std::shared_ptr<ui::NSToolbarItem> button(const std::string& id, const std::string& symbol,
                                            const std::string& label, const std::string& tooltip,
                                            const ui::Selector& action);
  std::shared_ptr<ui::NSToolbarItem> menuItem(const std::string& id, const std::string& symbol,
                                              const std::string& label, const std::string& tooltip,
                                              const std::vector<std::shared_ptr<ui::NSMenuItem>>& items,
                                              int priority);
  // A menu entry for the controller; with a symbol, its 13-point picture named by the title.
  std::shared_ptr<ui::NSMenuItem> entry(const std::string& title, const ui::Selector& action,
                                        const std::string& symbol = {});
  std::vector<uint64_t> observers_;
  std::shared_ptr<ui::NSToolbar> toolbar_;
  // The keyboard menus' fillers (a menu holds its delegate weakly).
  std::vector<std::shared_ptr<ui::NSObject>> fillers_;
};

}  // namespace pivla
