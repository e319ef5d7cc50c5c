#pragma once
// The application's icon in the menu bar with a menu of every VM (its state and a submenu of
// actions), the fixed commands, and a battery-saver line summing up what the running VMs'
// runners report. The menu is rebuilt from the library each time it opens.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/library/VMBundle.h"
#include "core/runner-control/VMRunner.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/power/PowerChangeMonitor.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"
#include "vmm/runner/BatterySaver.h"

namespace tavrin {

class ControlCenter;

class StatusMenuController : public ui::NSObject, public ui::NSMenuDelegate {
 public:
  static constexpr const char* runnerStateChanged = "kelto.statusMenu.runnerStateChanged";
  static constexpr const char* powerSourceChanged = "kelto.statusMenu.powerSourceChanged";
  static constexpr const char* baseToolTip = "Tavrin — sanal makineler";

  // `sysRoot` is where the host's power facts are read and watched (tests give a scratch tree).
  static std::shared_ptr<StatusMenuController> make(std::shared_ptr<ControlCenter> control,
                                                    notify::DistributedNotificationCenter& center,
                                                    const std::string& sysRoot = "/sys");
  ~StatusMenuController() override;

  const std::shared_ptr<ui::NSStatusItem>& item() const { return item_; }
  std::function<void()> onShowControlCenter;
  std::function<void()> onPreferences;
  // The Mac's power facts (tests replace them).
  std::function<davoz::HostPowerState()> power = [] { return davoz::HostPowerState::current(); };

  // A VM's title in the menu: the name in the standard menu font, two spaces, then the status in
  // the 11-point menu font in the secondary label colour.
  static ui::NSAttributedString itemTitle(const std::string& name, const std::string& status);

  void menuNeedsUpdate(ui::NSMenu& menu) override;
  void rebuildMenu(ui::NSMenu& menu);

  std::optional<davoz::BatteryIndicator> batteryIndicator(
      const std::vector<std::pair<kelto::VMBundle, kelto::VMRunner::State>>& entries) const;
  void batteryStatusReceived(const notify::DistributedNotification& note);
  void refreshBattery();
  // The reports kept per runner process, for tests.
  const std::map<int32_t, davoz::BatterySaverStatus>& liveBattery() const { return liveBattery_; }

 private:
  StatusMenuController(std::shared_ptr<ControlCenter> control, notify::DistributedNotificationCenter& center);
  void installActions();
  void addVMItem(ui::NSMenu& menu, const kelto::VMBundle& bundle, const kelto::VMRunner::State& state);
  void updateToolTip(const std::optional<davoz::BatteryIndicator>& indicator);

  std::shared_ptr<ui::NSStatusItem> item_;
  std::shared_ptr<ControlCenter> control_;
  notify::DistributedNotificationCenter& center_;
  std::map<int32_t, davoz::BatterySaverStatus> liveBattery_;
  std::weak_ptr<ui::NSMenuItem> batteryItem_;
  uint64_t distributedToken_ = 0;
  std::vector<notify::ObserverToken> localTokens_;
  std::unique_ptr<power::PowerChangeMonitor> powerMonitor_;
};

}  // namespace tavrin
