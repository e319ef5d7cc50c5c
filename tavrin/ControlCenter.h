#pragma once
// The control-center window controller: the VM library as cards, one runner handle per VM, the
// selection, the toolbar with its search, the commands on the selected VM, the Dock and view
// menus, the disk-user scan and free-space line, and the control of VMs that the command-line
// tool runs. Everything it keeps per VM is keyed by the bundle folder's path.
//
// Main thread only; the disk-user scan and free-space query run on the serial queue
// "kelto.lsof", each watched action on a VM of the command-line tool on its own serial queue
// "kelto.external-watch"; both report back on the main queue.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/library/CloneSupport.h"
#include "core/cli/CLIStateFolder.h"
#include "core/creation/AppPreferences.h"
#include "core/creation/ExistingDiskImport.h"
#include "core/creation/NewVMRequest.h"
#include "core/library/ResourceLocator.h"
#include "core/library/VMLibrarySort.h"
#include "core/library/VMStore.h"
#include "core/runner-control/ExternalKeltoCore.h"
#include "core/runner-control/GuestIPC.h"
#include "core/runner-control/VMRunner.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"
#include "platform/runloop/Timer.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/Window.h"
#include "tavrin/FolderWatch.h"
#include "tavrin/VMCardView.h"
#include "tavrin/WindowEntryPoints.h"

namespace tavrin {

class NewVMAssistant;

using ExternalAction = kelto::ExternalKeltoCore::Action;

// What the controller takes from the machine; tests replace the parts they fake.
struct ControlCenterServices {
  kelto::ResourceLocator resources = kelto::ResourceLocator::current();
  std::string home;  // the user's home folder
  notify::DistributedNotificationCenter* notifications = nullptr;  // default: the session bus
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<bool()> helperInstalled;
  // Free bytes of the file system that holds a path (the library's folder, which may not exist yet).
  std::function<std::optional<int64_t>(const std::string&)> freeSpace = [](const std::string& path) {
    return kelto::ExistingDiskImport::freeBytes(path);
  };
  std::function<std::vector<int32_t>(const std::string&)> diskUsers = kelto::VMRunner::externalUsers;
  std::function<kelto::ExternalKeltoCore::Facts(const kelto::VMBundle&, const kelto::CLIPaths&)> probe =
      kelto::ExternalKeltoCore::probe;
  // Brings the windows of a process forward; false when no such application runs.
  std::function<bool(int32_t pid)> activateProcess;
  // Why the folder could not be shown, nothing when it was handed to the file manager.
  std::function<std::optional<std::string>(const std::string& path)> revealInFinder;
  std::function<void(const std::string& path)> openFile;
  std::function<std::optional<std::string>(const std::string& installer, const std::string& netd)> installHelper;
  // Where a line for the system log goes (stderr by default).
  std::function<void(const std::string&)> log;
  // Whether the library's file system can clone (snapshots, clones and backups need it).
  std::shared_ptr<kelto::CloneSupport> clones = kelto::CloneSupport::make();
};


class ControlCenter : public ui::NSWindowDelegate, public ui::NSToolbarDelegate {
 public:
  using State = kelto::VMRunner::State;
  using Time = std::chrono::system_clock::time_point;

  using Services = ControlCenterServices;

  static std::shared_ptr<ControlCenter> make(kelto::VMStore store, std::string runnerURL,
                                             std::shared_ptr<kelto::AppPreferences> prefs, bool importDefaultVM,
                                             Services services = {});
  ~ControlCenter() override;

  // The window and the state every control-center part shares.
  const std::shared_ptr<ui::NSWindow>& window() const { return window_; }
  void showWindow();
  const kelto::VMStore& store() const { return store_; }
  const std::string& pivla() const { return pivla_; }
  const std::vector<kelto::VMBundle>& bundles() const { return bundles_; }
  const std::vector<kelto::VMBundle>& visible() const { return visible_; }
  const std::vector<std::shared_ptr<VMCardView>>& cards() const { return cards_; }
  const std::shared_ptr<CardListView>& list() const { return list_; }
  const std::map<std::string, std::shared_ptr<kelto::VMRunner>>& runners() const { return runners_; }
  std::shared_ptr<kelto::VMRunner> runner(const std::string& bundlePath) const;
  // The selection as a path, which tests read; the commands take selectedBundle().
  const std::optional<std::string>& selectedURL() const { return selectedURL_; }
  std::optional<kelto::VMBundle> selectedBundle() const;
  const std::string& searchText() const { return searchText_; }
  // What the window shows, for tests.
  std::string infoText() const { return infoLabel_->stringValue(); }
  std::string freeText() const { return freeLabel_->stringValue(); }
  ui::NSColor freeColor() const { return freeColor_; }
  const std::shared_ptr<ui::NSSearchToolbarItem>& searchItem() const { return searchItem_; }
  const std::shared_ptr<ui::NSStackView>& emptyStack() const { return emptyStack_; }
  std::string emptyTitle() const { return emptyTitle_->stringValue(); }
  std::string emptyText() const { return emptyLabel_->stringValue(); }
  const std::shared_ptr<ui::NSTextField>& emptyTitleLabel() const { return emptyTitle_; }
  const std::shared_ptr<ui::NSTextField>& emptyTextLabel() const { return emptyLabel_; }
  const std::shared_ptr<ui::NSTextField>& freeLabel() const { return freeLabel_; }
  const std::shared_ptr<ui::NSTextField>& infoLabel() const { return infoLabel_; }
  const std::shared_ptr<ui::NSView>& footerSeparator() const { return footerLine_; }
  std::string emptySymbol() const { return emptySymbol_; }
  const kelto::AppPreferences& prefs() const { return *prefs_; }
  const Services& services() const { return services_; }

  std::function<void()> onStateChange;
  WindowEntryPoints windows;
  // States forced by demonstration scenes; they win over the runners' states.
  std::map<std::string, State> demoStates;
  // The in-memory view choice of demonstration scenes: it replaces the user defaults.
  struct ViewOverride {
    kelto::VMSortOrder order = kelto::VMSortOrder::name;
    bool compact = false;
  };
  std::optional<ViewOverride> viewOverride;

  // Registry and selection.
  void reload();
  void recoverDisposableLeftovers();
  void select(const std::string& url);
  void startOrResume(const std::string& url);
  void showVM(const std::string& url);
  void showError(const std::string& message);
  // Runs a command from the event loop: an error it lets out is logged with its selector and
  // shown as the failure alert, never passed on.
  void guarded(const std::string& selector, const std::function<void()>& body);
  // An error the code that met it did not handle, from a command or from any window's event
  // that reached the event loop: logged after `context` and shown as the failure alert.
  void reportFailure(const std::string& context, const std::exception_ptr& error);
  void setInfo(const std::string& text);
  void updateCards();
  void pollRunners();
  void refreshPreviews();
  void toggleDisposable();
  bool validateDisposableItem(ui::NSMenuItem& item);
  void followMenuTarget();
  std::vector<std::pair<kelto::VMBundle, State>> entriesWithState() const;
  void setSearchText(const std::string& text);
  void searchChanged(const std::string& text);

  // Card list, search, sort and toolbar.
  void refreshList();
  void moveSelection(int step);
  void selectCard(const std::string& url);
  void primaryAction();
  std::shared_ptr<VMCardView> makeCard(const kelto::VMBundle& bundle);
  State state(const std::string& url) const;
  void updateSubtitle();
  void focusSearch();
  kelto::VMSortOrder sortOrder() const;
  bool compactList() const;
  std::shared_ptr<VMCardView> card(const std::string& url) const;

  // Enablement.
  bool isActionEnabled(const std::string& identifier) const;
  bool validateToolbarItem(ui::NSToolbarItem& item);
  bool validateMenuItem(ui::NSMenuItem& item);
  // Whether the library's file system makes the clones that snapshots, clones and the
  // pre-update backup are made of.
  bool clonesSupported() const;

  // Runner changes, disk users and free space.
  void runnerDidChange(kelto::VMRunner& runner);
  std::optional<kelto::VMActivity> activity(const std::string& url) const;
  std::vector<std::shared_ptr<kelto::VMRunner>> runnersToScan() const;
  void scheduleFreeSpaceCheck();
  void showFreeSpace(int64_t bytes, bool failed);
  static std::pair<std::string, ui::NSColor> freeSpaceText(int64_t bytes);
  // The info line after an update announcement: a failure or skip is prefixed with the VM's name.
  static std::string updateGuardText(const std::string& vmName, const kelto::UpdateGuardResponder::Outcome& outcome);

  // VMs of the command-line tool.
  void applyExternalFacts(const std::vector<std::pair<std::string, std::optional<kelto::ExternalKeltoCore::Facts>>>& facts);
  bool canControlExternally(const std::string& action, const std::string& path) const;
  void performExternalAction(ExternalAction action, const kelto::VMBundle& bundle);
  // The guest of a VM run elsewhere stands still, as its runner says.
  bool externallyPaused(const std::string& path) const;
  // The state the VM's status text names: a guest paused elsewhere is paused.
  kelto::RunnerProcessState shownState(const std::string& path, kelto::RunnerProcessState kind) const {
    return kind == kelto::RunnerProcessState::external && externallyPaused(path) ? kelto::RunnerProcessState::paused : kind;
  }
  // Why this window cannot steer the VM run elsewhere; nothing when it can (or it is not run elsewhere).
  std::optional<std::string> externalRefusal(const std::string& path) const;
  // Takes up what the runners of VMs run elsewhere now say in their state files.
  void refreshExternalPauses();
  // Pauses or resumes the guest of a VM run elsewhere through its runner's control pipe.
  void pauseExternally(const kelto::VMBundle& bundle, bool pause);
  void finishExternalAction(ExternalAction action, const kelto::VMBundle& bundle, const kelto::ExternalKeltoCore::Watch& result,
                            const std::string& errorPath, double limit);
  // The actions under way, for tests (the cards show them through activity()).
  const std::map<std::string, ExternalAction>& externalPending() const { return externalPending_; }

  // Commands on the selected VM.
  void startVM();
  void startAfterPreflight(const std::shared_ptr<kelto::VMRunner>& runner);
  void showRunnerWindow(const kelto::VMRunner& runner);
  void pauseVM();
  void suspendVM();
  void stopOrRestart(const std::string& action);
  void forceStopVM();
  void newVM();
  // The assistant's creation: an existing disk to convert goes through the conversion sheet on
  // the assistant's window, anything else is created at once. True when the VM exists now.
  bool createVM(const kelto::NewVMRequest& request, const std::shared_ptr<NewVMAssistant>& assistant);
  void didCreateVM(const kelto::VMBundle& bundle);
  void settings();
  // A runner's "Yapılandırma": the settings of the VM at that bundle path, editable only while
  // it is stopped, with the application brought forward. False when no VM of the library is there.
  bool openConfiguration(const std::string& bundlePath);
  std::optional<kelto::VMBundle> saveConfig(const kelto::VMBundle& bundle, const kelto::VMConfig& config,
                                            const std::shared_ptr<ui::NSWindow>& parent = nullptr);
  void snapshots();
  void takeSnapshot();
  void revertSnapshot();
  void revealInFinder();
  // Shows the VM's folder in the file manager, or an alert that says why it cannot.
  void revealInFinder(const std::string& path);
  void showRevealFailure(const std::string& why);
  void openLog();
  std::shared_ptr<ui::NSMenu> makeContextMenu();
  bool canPerform(const std::string& action, const std::string& url) const;

  // Clone and delete.
  void cloneVM();
  void finishClone(const kelto::VMBundle& bundle, const std::optional<std::string>& name);
  void deleteVM();
  void finishDelete(const kelto::VMBundle& bundle, ui::NSModalResponse response);

  // Network helper and guest tools.
  bool offerNetHelperInstall(bool force, std::function<void()> then);
  void finishNetHelperInstall(const std::optional<std::string>& message, std::function<void()> then);
  void installTools(const kelto::VMBundle& bundle, const std::shared_ptr<ui::NSWindow>& parent);
  void showToolsAlert(const std::string& text, const std::optional<std::string>& actionTitle,
                      std::function<void()> action, const std::shared_ptr<ui::NSWindow>& parent);

  // Dock, VM and view menus.
  std::shared_ptr<ui::NSMenu> dockMenu(const std::weak_ptr<ui::NSObject>& target, const std::string& start,
                                       const std::string& stop, const std::string& show);
  std::vector<std::shared_ptr<ui::NSMenuItem>> viewMenuItems();
  std::shared_ptr<ui::NSToolbarItem> viewToolbarItem();
  void setSortOrder(ui::NSObject* sender);
  void toggleCompactList(ui::NSObject* sender);
  void applySortOrder(kelto::VMSortOrder order);

  // Toolbar delegate.
  std::vector<std::string> toolbarDefaultItemIdentifiers(ui::NSToolbar&) override;
  std::vector<std::string> toolbarAllowedItemIdentifiers(ui::NSToolbar&) override;
  std::shared_ptr<ui::NSToolbarItem> itemForItemIdentifier(ui::NSToolbar&, const std::string& identifier,
                                                           bool willBeInserted) override;

  struct ToolSpec {
    std::string id, label, symbol, action, tip;
  };
  static const std::vector<ToolSpec>& tools();

  static constexpr const char* sortOrderKey = "kelto.controlCenter.sortOrder";
  static constexpr const char* compactListKey = "kelto.controlCenter.compactList";

 private:
  ControlCenter(kelto::VMStore store, std::string runnerURL, std::shared_ptr<kelto::AppPreferences> prefs,
                Services services);
  void initialise(bool importDefaultVM);
  void buildContent();
  void installActions();
  void layoutContent();
  void layoutFooter();
  void syncList();
  std::shared_ptr<kelto::VMRunner> makeRunner(const kelto::VMBundle& bundle);
  void scanDiskUsers(std::vector<std::string> paths, std::vector<std::shared_ptr<kelto::VMRunner>> candidates,
                     std::vector<kelto::VMBundle> bundles);
  void applyDiskUserScan(const std::vector<std::shared_ptr<kelto::VMRunner>>& candidates,
                         const std::vector<std::vector<int32_t>>& pids,
                         const std::vector<std::optional<kelto::ExternalKeltoCore::Facts>>& facts);
  // Runs `look` after each of the delays, once for all the changes that come before it.
  void lookAgain(std::array<bool, 2>& pending, std::array<double, 2> delays, void (*look)(ControlCenter&));
  void watchExternalAction(ExternalAction action, const kelto::VMBundle& bundle, int32_t pid, const std::string& errorPath);
  void presentAlert(const std::shared_ptr<ui::NSAlert>& alert, const std::shared_ptr<ui::NSWindow>& parent,
                    std::function<void(ui::NSModalResponse)> completion);
  void log(const std::string& line) const;
  notify::DistributedNotificationCenter& notifications() const;
  std::weak_ptr<ControlCenter> weakSelf();
  void finishCreate(std::exception_ptr error, const std::optional<kelto::VMBundle>& bundle,
                    const std::shared_ptr<NewVMAssistant>& assistant);
  void showCreationError(const std::string& description, const std::shared_ptr<NewVMAssistant>& assistant);

  kelto::VMStore store_;
  std::string pivla_;
  std::shared_ptr<kelto::AppPreferences> prefs_;
  Services services_;
  std::vector<kelto::VMBundle> bundles_, visible_;
  std::string searchText_;
  std::map<std::string, std::shared_ptr<kelto::VMRunner>> runners_;
  std::unique_ptr<kelto::RunnerNotificationBridge> guestIPC_;
  std::optional<uint64_t> openConfigurationObserver_;
  std::vector<std::shared_ptr<VMCardView>> cards_;
  std::optional<std::string> selectedURL_;
  std::shared_ptr<ui::NSWindow> window_;
  std::shared_ptr<ui::NSToolbar> toolbar_;
  std::shared_ptr<ui::NSSearchToolbarItem> searchItem_;
  std::shared_ptr<CardListView> list_;
  std::shared_ptr<ui::NSScrollView> scroll_;
  std::shared_ptr<ui::NSTextField> emptyTitle_, emptyLabel_, freeLabel_, infoLabel_;
  std::shared_ptr<ui::NSImageView> emptyIcon_;
  std::string emptySymbol_;
  std::shared_ptr<ui::NSStackView> emptyStack_;
  std::shared_ptr<ui::NSView> footer_, footerLine_;
  ui::NSColor freeColor_{0, 0, 0, 0.5};
  std::shared_ptr<runloop::Timer> timer_, previewTimer_, externalTimer_;
  // The library folder's entries: a bundle moved, copied or deleted there by hand (or by dravo)
  // shows in the list without a manual reload.
  std::shared_ptr<FolderWatch> libraryWatch_;
  std::array<bool, 2> libraryLooks_{};
  // The command-line state folder's entries: a runner's records, pause state and end.
  std::shared_ptr<FolderWatch> runWatch_;
  std::array<bool, 2> runLooks_{};
  // VMs whose run elsewhere just ended, by path: the scans left to look for how it ended.
  std::map<std::string, int> awaitingEnd_;
  std::shared_ptr<runloop::DispatchQueue> scanQueue_;
  std::map<std::string, kelto::ExternalKeltoCore::Facts> externalFacts_;
  std::map<std::string, ExternalAction> externalPending_;
};

}  // namespace tavrin
