/*
 * Runs the status bar item: its menu of VMs, its tooltip and the battery line. make wires up the
 * menu, actions and observers; the menu's delegate call then rebuilds the content from the control
 * centre, and a chosen item finds its VM through the url stored in it. Battery reports from
 * runners are kept by pid in liveBattery_ and combined with each VM's settings and the host's
 * power state. Between rebuilds, refreshBattery updates just the tooltip and the existing battery
 * item.
 */
#include "tavrin/StatusMenuController.h"

#include <signal.h>

#include <cerrno>

#include "VMBrand/AppIcon.h"
#include "core/library/SuspendState.h"
#include "core/runner-control/GuestIPC.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/ControlCenter.h"
#include "tavrin/Labels.h"

namespace tavrin {

using kelto::RunnerProcessState;

namespace {

// A 10-point image holding the state colour as a 7-point dot (an oval inset by 1.5 points),
// its edge covered by 4 × 4 samples per pixel.
std::shared_ptr<ui::NSImage> stateDot(ui::NSColor color) {
  constexpr int side = 10;
  constexpr double inset = 1.5, radius = (side - 2 * inset) / 2, centre = side / 2.0;
  std::vector<uint8_t> bgra(side * side * 4, 0);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          // The samples sit at 0.125, 0.375, 0.625 and 0.875 within the pixel, measured from the
          // centre of the image.
          const double dx = x + (sx + 0.5) / 4 - centre, dy = y + (sy + 0.5) / 4 - centre;
          if (dx * dx + dy * dy <= radius * radius) ++inside;
        }
      // Coverage scales the alpha, and the colour channels are multiplied by the result. With an
      // opaque colour, 8 of 16 samples inside give 0.5, stored as alpha 128.
      const double a = color.alpha * inside / 16.0;
      uint8_t* p = &bgra[(y * side + x) * 4];
      p[0] = uint8_t(color.blue * a * 255 + 0.5);
      p[1] = uint8_t(color.green * a * 255 + 0.5);
      p[2] = uint8_t(color.red * a * 255 + 0.5);
      p[3] = uint8_t(a * 255 + 0.5);
    }
  auto image = std::make_shared<ui::NSImage>(side, side, std::move(bgra), side * 4);
  image->setSize(CGSize{double(side), double(side)});
  return image;
}

// Used both for a new item and for one already in the menu, so the two look the same. An absent
// detail writes an empty tooltip, which replaces an earlier one.
void configureBatteryItem(ui::NSMenuItem& item, const davoz::BatteryIndicator& indicator) {
  item.title = indicator.title();
  item.image = ui::systemSymbolImage(indicator.isActive() ? "leaf.fill" : "leaf", indicator.title());
  item.toolTip = indicator.detail().value_or("");
}

}  // namespace

StatusMenuController::StatusMenuController(std::shared_ptr<ControlCenter> control,
                                           notify::DistributedNotificationCenter& center)
    : control_(std::move(control)), center_(center) {}

std::shared_ptr<StatusMenuController> StatusMenuController::make(std::shared_ptr<ControlCenter> control,
                                                                 notify::DistributedNotificationCenter& center,
                                                                 const std::string& sysRoot) {
  auto s = std::shared_ptr<StatusMenuController>(new StatusMenuController(std::move(control), center));
  // Stored as a function so that the host's power state is read afresh at each evaluation.
  s->power = [sysRoot] { return davoz::HostPowerState::current(sysRoot); };
  s->item_ = ui::NSStatusBar::systemStatusBar().statusItemWithLength(-1);
  s->item_->setImage(vmbrand::AppIcon::statusTemplate());
  s->item_->setToolTip(baseToolTip);
  auto menu = ui::NSMenu::make();
  // With automatic enabling off, the setEnabled values given while building the menu stand.
  menu->autoenablesItems = false;
  menu->delegate = std::static_pointer_cast<ui::NSMenuDelegate>(s);
  s->item_->setMenu(menu);
  // installActions calls shared_from_this, so it has to come after the shared_ptr has taken the
  // object.
  s->installActions();
  std::weak_ptr<StatusMenuController> weak = s;
  // Registered before the query is posted at the end of this method, so the observer is in place
  // when the answers come. The weak pointer keeps the callback from holding the controller alive.
  s->distributedToken_ = center.addObserver(davoz::BatterySaverStatus::changedName, std::nullopt,
                                            runloop::DispatchQueue::main(), [weak](const notify::DistributedNotification& n) {
                                              if (auto self = weak.lock()) self->batteryStatusReceived(n);
                                            });
  // Both events can change the indicator: one alters the host's power, the other which VMs count
  // as running.
  for (const char* name : {powerSourceChanged, runnerStateChanged})
    s->localTokens_.push_back(notify::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, runloop::DispatchQueue::main(), [weak](const notify::Notification&) {
          if (auto self = weak.lock()) self->refreshBattery();
        }));
  // The host's power sources and its low-power mode: the first is announced on the local centre,
  // the second refreshes the indicator directly.
  power::PowerChangeMonitor::Handlers handlers;
  // Does not refresh here: the post on the main queue reaches the observer registered above, which
  // does.
  handlers.powerSourcesChanged = [] {
    runloop::DispatchQueue::main()->async(
        [] { notify::NotificationCenter::defaultCenter().post(powerSourceChanged, nullptr); });
  };
  handlers.lowPowerModeChanged = [weak] {
    if (auto self = weak.lock()) self->refreshBattery();
  };
  s->powerMonitor_ =
      std::make_unique<power::PowerChangeMonitor>(runloop::DispatchQueue::main(), std::move(handlers), sysRoot);
  // Every running runner answers with its current battery-saver state.
  center.post(davoz::BatterySaverStatus::queryName, std::nullopt, {}, true);
  return s;
}

// Undoes the registrations from make: the distributed observer, the local ones and the item in the
// status bar.
StatusMenuController::~StatusMenuController() {
  center_.removeObserver(distributedToken_);
  for (auto token : localTokens_) notify::NotificationCenter::defaultCenter().removeObserver(token);
  ui::NSStatusBar::systemStatusBar().removeStatusItem(item_);
}

void StatusMenuController::installActions() {
  std::weak_ptr<StatusMenuController> weak = std::static_pointer_cast<StatusMenuController>(shared_from_this());
  // Wraps an action that concerns one VM. The handler needs a live controller and a menu item
  // carrying a url, and does nothing otherwise; the body then runs inside the control centre's
  // guarded call.
  auto perVM = [&](const char* selector, std::function<void(ControlCenter&, const std::string&)> body) {
    setActionHandler(selector, [weak, body, selector](ui::NSObject* sender) {
      auto self = weak.lock();
      auto* item = dynamic_cast<ui::NSMenuItem*>(sender);
      if (!self || !item) return;
      // The pointer form of any_cast gives null for a missing value or another type instead of
      // throwing, so the url must be stored as a std::string.
      const auto* url = std::any_cast<std::string>(&item->representedObject);
      if (url) self->control_->guarded(selector, [&] { body(*self->control_, *url); });
    });
  };
  // These commands are performed without naming a VM, so the url is selected first. Swapping the
  // two calls would send the command while another VM may be selected.
  auto selectThen = [](const char* command) {
    return [command](ControlCenter& c, const std::string& url) {
      c.select(url);
      c.perform(command, nullptr);
    };
  };
  perVM("start:", [](ControlCenter& c, const std::string& url) { c.startOrResume(url); });
  perVM("stop:", selectThen("stopVM:"));
  perVM("restart:", selectThen("restartVM:"));
  perVM("pause:", selectThen("pauseVM:"));
  perVM("suspend:", selectThen("suspendVM:"));
  perVM("snapshot:", selectThen("takeSnapshot:"));
  // The VM is selected and the window brought up before the command runs, since the menu can be
  // used while another application is in front.
  perVM("settings:", [](ControlCenter& c, const std::string& url) {
    c.select(url);
    c.showWindow();
    ui::NSApplication::shared().activate();
    c.perform("settings:", nullptr);
  });
  perVM("reveal:", [](ControlCenter& c, const std::string& url) { c.revealInFinder(url); });
  perVM("show:", [](ControlCenter& c, const std::string& url) { c.showVM(url); });
  setActionHandler("openControlCenter:", [weak](ui::NSObject*) {
    if (auto self = weak.lock(); self && self->onShowControlCenter) self->onShowControlCenter();
  });
  setActionHandler("newVM:", [weak](ui::NSObject*) {
    auto self = weak.lock();
    if (!self) return;
    if (self->onShowControlCenter) self->onShowControlCenter();
    self->control_->newVM();
  });
  setActionHandler("preferences:", [weak](ui::NSObject*) {
    if (auto self = weak.lock(); self && self->onPreferences) self->onPreferences();
  });
}

void StatusMenuController::menuNeedsUpdate(ui::NSMenu& menu) { rebuildMenu(menu); }

// Builds the content from scratch for the delegate call. The reload comes before the entries are
// read, and the same entries serve the VM items and the battery indicator, so both describe one
// moment.
void StatusMenuController::rebuildMenu(ui::NSMenu& menu) {
  menu.removeAllItems();
  control_->reload();
  auto entries = control_->entriesWithState();
  // A disabled line stands in for the list; the general commands below are still added.
  if (entries.empty()) {
    auto none = ui::NSMenuItem::make("Sanal makine yok");
    none->setEnabled(false);
    menu.addItem(none);
  }
  for (const auto& [bundle, state] : entries) addVMItem(menu, bundle, state);

  auto indicator = batteryIndicator(entries);
  updateToolTip(indicator);
  // The old item went with removeAllItems. Clearing the reference keeps refreshBattery from
  // updating it, and it stays empty when there is no indicator to show.
  batteryItem_.reset();
  if (indicator) {
    menu.addItem(ui::NSMenuItem::separatorItem());
    auto battery = ui::NSMenuItem::make(indicator->title());
    battery->setEnabled(false);
    configureBatteryItem(*battery, *indicator);
    menu.addItem(battery);
    batteryItem_ = battery;
  }
  std::weak_ptr<ui::NSObject> self = shared_from_this();
  menu.addItem(ui::NSMenuItem::separatorItem());
  auto add = [&](const char* title, const char* action, const char* key, bool targeted, const char* symbol) {
    auto i = ui::NSMenuItem::make(title, action, key);
    // Without a target, AppKit sends the action along the responder chain, which is how
    // "terminate:" reaches the application. The others are handled by this controller.
    if (targeted) i->target = self;
    if (symbol) i->image = ui::systemSymbolImage(symbol, title);
    menu.addItem(i);
  };
  add("Yeni Sanal Makine…", "newVM:", "n", true, "plus");
  add("Kontrol Merkezi'ni Aç", "openControlCenter:", "0", true, "square.grid.2x2");
  add("Tercihler…", "preferences:", ",", true, nullptr);
  menu.addItem(ui::NSMenuItem::separatorItem());
  add("Çık", "terminate:", "q", false, nullptr);
}

ui::NSAttributedString StatusMenuController::itemTitle(const std::string& name, const std::string& status) {
  // Size 0 asks for the standard menu font size; the status follows smaller and in the secondary
  // colour.
  ui::NSAttributedString title(name + "  ", ui::NSFont::menuFontOfSize(0));
  title.append(status, ui::NSFont::menuFontOfSize(11), SystemColors::secondaryLabel);
  return title;
}

// Adds one VM with its submenu. The status text goes through shownState and the current activity,
// while the choice of commands below follows state.kind itself.
void StatusMenuController::addVMItem(ui::NSMenu& menu, const kelto::VMBundle& bundle, const kelto::VMRunner::State& state) {
  const bool saved = kelto::SuspendState::hasSavedState(bundle.url);
  auto status = statusPresentation(control_->shownState(bundle.url, state.kind), saved, control_->activity(bundle.url));
  auto top = ui::NSMenuItem::make(bundle.config.name + "  " + status.text);
  top->setAttributedTitle(itemTitle(bundle.config.name, status.text));
  top->image = stateDot(status.color);
  auto sub = ui::NSMenu::make(bundle.config.name);
  sub->autoenablesItems = false;
  auto statusItem = ui::NSMenuItem::make(status.text);
  statusItem->setEnabled(false);
  sub->addItem(statusItem);
  sub->addItem(ui::NSMenuItem::separatorItem());
  std::weak_ptr<ui::NSObject> self = shared_from_this();
  auto add = [&](const std::string& title, const char* action, const char* symbol, bool enabled) {
    auto i = ui::NSMenuItem::make(title, action, "");
    i->image = ui::systemSymbolImage(symbol, title);
    i->target = self;
    // This url is what the perVM handlers read back from the sender; without it the action would
    // do nothing.
    i->representedObject = bundle.url;
    i->setEnabled(enabled);
    sub->addItem(i);
  };
  auto can = [&](const char* id) { return control_->canPerform(id, bundle.url); };
  // Commands that do not fit the state are either left out or added disabled, while the lines
  // after the switch are added for all states. Where availability depends on more than the state,
  // canPerform decides.
  switch (state.kind) {
    case RunnerProcessState::running:
    case RunnerProcessState::paused:
      if (state.kind == RunnerProcessState::running)
        add("Duraklat", "pause:", "pause.fill", true);
      else
        add("Sürdür", "start:", "playpause.fill", true);
      add("Askıya Al", "suspend:", "moon.zzz", can("suspend"));
      add("Durdur", "stop:", "stop.fill", true);
      add("Yeniden Başlat", "restart:", "arrow.clockwise", can("restart"));
      break;
    // Here stopping also depends on canPerform, unlike for a running or paused VM, and neither
    // pause nor resume is offered.
    case RunnerProcessState::external:
      add("Askıya Al", "suspend:", "moon.zzz", can("suspend"));
      add("Durdur", "stop:", "stop.fill", can("stop"));
      add("Yeniden Başlat", "restart:", "arrow.clockwise", can("restart"));
      break;
    // The title differs, but the action is the same "stop:" as elsewhere.
    case RunnerProcessState::shuttingDown: add("Hemen Kapat", "stop:", "stop.fill", true); break;
    case RunnerProcessState::stopped:
      // A saved state changes just the title: "start:" leads to startOrResume in both cases, as it
      // does for a paused VM.
      add(saved ? "Devam Et (Askıda)" : "Başlat", "start:", "play.fill", true);
      add("Durdur", "stop:", "stop.fill", false);
      break;
    case RunnerProcessState::restarting: add("Durdur", "stop:", "stop.fill", false); break;
  }
  add(state.kind == RunnerProcessState::stopped ? "Kontrol Merkezi'nde Göster" : "Pencereyi Öne Getir", "show:", "macwindow", true);
  sub->addItem(ui::NSMenuItem::separatorItem());
  add("Anlık Görüntü Al", "snapshot:", "camera", can("snap"));
  add("Ayarlar…", "settings:", "gearshape", true);
  add("Finder'da Göster", "reveal:", "folder", true);
  top->setSubmenu(sub);
  menu.addItem(top);
}

// Collects the running and external VMs with their configured policy and, where a runner has
// reported, its live status. Paused, stopped and changing VMs are left out.
std::optional<davoz::BatteryIndicator> StatusMenuController::batteryIndicator(
    const std::vector<std::pair<kelto::VMBundle, kelto::VMRunner::State>>& entries) const {
  std::vector<davoz::BatteryIndicator::VM> vms;
  for (const auto& [bundle, state] : entries) {
    if (state.kind != RunnerProcessState::running && state.kind != RunnerProcessState::external) continue;
    // The configured mode crosses to the other library's type through its text; text that does not
    // parse counts as off.
    auto mode = davoz::parseBatterySaverMode(kelto::BatterySaver::toString(bundle.config.batterySaver)).value_or(davoz::BatterySaverMode::off);
    auto threshold = bundle.config.batterySaverThreshold;
    // Keeps 1 to 99. A stored 0 or 100 is treated as no threshold, leaving the policy without one.
    if (threshold && (*threshold < 1 || *threshold > 99)) threshold.reset();
    davoz::BatteryIndicator::VM vm{bundle.config.name, davoz::BatterySaverPolicy(mode, 60, 30, threshold), std::nullopt};
    // A running VM has one pid, an external one a list. The first pid with a report wins; if none
    // has one, live stays empty.
    std::vector<int32_t> pids = state.kind == RunnerProcessState::running ? std::vector<int32_t>{state.pid} : state.pids;
    for (int32_t pid : pids)
      if (auto it = liveBattery_.find(pid); it != liveBattery_.end()) {
        vm.live = it->second;
        break;
      }
    vms.push_back(vm);
  }
  return davoz::BatteryIndicator::evaluate(vms, power());
}

void StatusMenuController::updateToolTip(const std::optional<davoz::BatteryIndicator>& indicator) {
  // Starts from the base text each time, so repeated refreshes do not pile up lines and a vanished
  // indicator leaves none behind.
  std::string tip = baseToolTip;
  if (indicator) {
    tip += "\n" + indicator->title();
    if (auto detail = indicator->detail()) tip += "\n" + *detail;
  }
  item_->setToolTip(tip);
}

// Drops reports of ended processes before evaluating, so they no longer affect the indicator.
void StatusMenuController::refreshBattery() {
  for (auto it = liveBattery_.begin(); it != liveBattery_.end();)
    it = (::kill(it->first, 0) == 0 || errno == EPERM) ? std::next(it) : liveBattery_.erase(it);
  auto indicator = batteryIndicator(control_->entriesWithState());
  updateToolTip(indicator);
  // The weak reference is empty when the menu has no battery item, and then the tooltip alone
  // changes. An existing item is hidden, not removed, so it can come back without a rebuild.
  if (auto item = batteryItem_.lock()) {
    item->isHidden = !indicator;
    if (indicator) configureBatteryItem(*item, *indicator);
  }
}

// Ignores a note whose object holds no pid or whose content is not a status. Otherwise the newest
// report replaces the earlier one for that pid, and the display follows at once.
void StatusMenuController::batteryStatusReceived(const notify::DistributedNotification& note) {
  auto pid = kelto::GuestIPC::pidFromObject(note.object);
  if (!pid) return;
  auto status = davoz::BatterySaverStatus::fromUserInfo(&note.userInfo);
  if (!status) return;
  liveBattery_.insert_or_assign(*pid, *status);
  refreshBattery();
}

}  // namespace tavrin
