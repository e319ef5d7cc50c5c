#pragma once
// The configuration window of one VM: pages behind toolbar tabs, one control per editable
// setting, filled from the bundle's configuration, read-only while the VM runs, and on Save
// built into a new configuration, validated in a fixed order and handed to the owner through
// onSave. After a successful store the VM's full-screen scale goes to the runner's defaults
// suite in one locked step (a runner reading it meanwhile sees the old or the new state, never
// a half of a rename).
//
// Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/library/VMBundle.h"
#include "core/library/SnapshotDates.h"
#include "core/library/VMPowerDisplaySettings.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/Window.h"
#include "tavrin/assistant/KeyedWindow.h"
#include "tavrin/settings/CoherenceSettingsControls.h"
#include "tavrin/settings/SettingsForm.h"

namespace tavrin {

// The two buttons beside an ISO path field: "Seç…" picks an image in an open panel on the
// window, "Çıkar" empties the field.
class ChooseHandler : public ui::NSObject {
 public:
  static std::shared_ptr<ChooseHandler> make(std::shared_ptr<ui::NSTextField> field,
                                             std::weak_ptr<ui::NSWindow> window);
  void choose();
  void clear();
  std::shared_ptr<ui::NSTextField> field;
  std::weak_ptr<ui::NSWindow> window;

 private:
  ChooseHandler() = default;
};

class ConfigWindowController;

// The shared-folder table's rows: one per entry of the window's working list. The check-box
// columns are toggled by a click on their cell, names are edited in place; every edit changes the
// list only, the configuration is built from it on Save.
class SharedFolderTableSource : public ui::NSObject,
                                public ui::NSTableViewDataSource,
                                public ui::NSTableViewDelegate {
 public:
  explicit SharedFolderTableSource(ConfigWindowController& owner) : owner(owner) {}
  int numberOfRowsInTableView(ui::NSTableView&) override;
  std::string objectValueFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) override;
  void setObjectValue(ui::NSTableView&, const std::string& text, const ui::NSTableColumn& column, int row) override;
  bool shouldEditTableColumn(ui::NSTableView&, const ui::NSTableColumn&, int) override;
  // The cell's text colour: red for a missing folder, secondary for a disabled one.
  ui::NSColor textColor(const std::string& column, int row) const;
  std::optional<ui::NSColor> textColorFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) override;
  // Names truncate at the tail, paths in the middle (their ends say the most).
  std::optional<ui::NSLineBreakMode> lineBreakModeFor(ui::NSTableView&, const ui::NSTableColumn& column, int) override;
  // The path cell's tool tip: the full host path (the cell shortens it).
  std::string toolTipFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) override;
  void toggleEnabled(int row);
  void toggleReadOnly(int row);
  // The table's click action: a click on a check-box cell toggles it.
  void cellClicked(ui::NSTableView& table);
  static constexpr const char* checkedText = "☑";
  static constexpr const char* uncheckedText = "☐";

  ConfigWindowController& owner;  // the owner keeps this source and outlives it
};

// The seamless page's button that makes the runner show its introduction again: it clears the
// runner's two introduction flags at once, without waiting for Save, and is usable only while
// one of them is stored. The window re-evaluates it whenever the page is shown.
class CoherenceIntroResetButton : public ui::NSObject {
 public:
  static std::shared_ptr<CoherenceIntroResetButton> make();
  std::shared_ptr<ui::NSButton> button;
  void refresh();
  // Removes the runner's introduction flags at once and tells a screen reader so.
  void pressed();
  static bool hasState();

 private:
  CoherenceIntroResetButton() = default;
};

class ConfigWindowController : public ui::NSWindowDelegate, public ui::NSToolbarDelegate {
 public:
  struct Tab {
    std::string id, label, symbol;
  };
  static const std::vector<Tab>& tabs();
  static constexpr double pageWidth = kFormPageWidth;
  static constexpr double labelWidth = kFormLabelWidth;
  // Left free on the screen for the window manager's frame: its title bar above the window,
  // and in all (with its borders and some air).
  static constexpr double kTitleBarRoom = 32, kFrameRoom = 48;

  struct BuildFailure {
    std::string tab;
    std::string message;
  };
  using BuildResult = std::variant<kelto::VMConfig, BuildFailure>;

  // `memory`: the sizes this host can give a VM.
  // `cloneRefusal`: why the library's file system cannot clone files (automatic snapshots and
  // the disposable mode need clones), none where it can.
  static std::shared_ptr<ConfigWindowController> make(kelto::VMBundle bundle,
                                                      const kelto::VMMemoryRange& memory = kelto::VMMemoryRange::current(),
                                                      std::optional<std::string> cloneRefusal = std::nullopt);
  // The control center's entry point: made, set editable or not, and shown.
  static std::shared_ptr<ConfigWindowController> show(kelto::VMBundle bundle, bool editable,
                                                      std::optional<std::string> cloneRefusal = std::nullopt);
  void showWindow();

  std::function<std::optional<kelto::VMBundle>(const kelto::VMBundle&, const kelto::VMConfig&)> onSave;
  std::function<void()> onClose;
  std::function<void()> onInstallTools;

  kelto::VMBundle bundle;
  std::shared_ptr<KeyedWindow> window() const { return window_; }
  std::map<std::string, std::shared_ptr<ui::NSView>> pages;
  std::optional<std::string> currentPage;
  std::shared_ptr<ui::NSTextField> note;
  std::shared_ptr<ui::NSButton> saveButton, cancelButton;
  // The hairline across the window between the page and the row of buttons.
  std::shared_ptr<ui::NSView> separator;
  std::vector<std::shared_ptr<ui::NSControl>> editableControls;
  std::vector<std::shared_ptr<ChooseHandler>> handlers;
  bool isEditable = true;
  std::optional<std::string> cloneRefusal;
  // The reason, under the automatic snapshots and under the disposable mode; only with a refusal.
  std::shared_ptr<ui::NSTextField> autoCloneNote, trialCloneNote;

  // General page.
  std::shared_ptr<ui::NSTextField> nameField;
  std::vector<std::pair<std::string, std::string>> infoRows;
  // Hardware page.
  ValuedPopup<int64_t> cpuPopup, memPopup;
  ValuedPopup<std::string> resPopup, qualityPopup, fsScalePopup, displayPopup, guestOSPopup, loopbackPopup;
  std::shared_ptr<ui::NSButton> reduceEffects, gpu3D, autoUpdateTools, installToolsButton, audioOut, audioIn;
  std::shared_ptr<ui::NSTextField> gpu3DStatus;
  // The orange note when shared networking would need the missing network helper; none otherwise.
  std::shared_ptr<ui::NSTextField> networkWarning;
  std::shared_ptr<ui::NSTextField> iso1, iso2, forwardField, loopbackPorts, diskSizeLabel;
  std::vector<std::pair<kelto::VMNetworkMode, std::shared_ptr<ui::NSButton>>> netRadios;
  // Sharing page.
  std::shared_ptr<ui::NSButton> shareHome, profileOn, profileFullHome, allMac, allMacWritable, clipboard, timeSync;
  std::vector<std::pair<kelto::VMSharedProfileFolder, std::shared_ptr<ui::NSButton>>> profileBoxes;
  std::shared_ptr<ui::NSTableView> shareTable;
  std::shared_ptr<ui::NSSegmentedControl> shareButtons;
  std::vector<kelto::VMSharedFolder> folders;
  std::shared_ptr<SharedFolderTableSource> shareSource;
  // Startup page.
  std::shared_ptr<ui::NSButton> autostart, bootSplash, autoPause;
  ValuedPopup<int64_t> startViewPopup, autoPausePopup;
  // Each item carries its action's raw value; the choice is read back by position.
  ValuedPopup<std::string> closePopup;
  ValuedPopup<std::string> batteryPopup;
  // Seamless page.
  CoherenceSettingsControls coherenceControls;
  std::shared_ptr<CoherenceIntroResetButton> introReset;
  // Backup page.
  ValuedPopup<int64_t> snapPopup;
  std::shared_ptr<ui::NSButton> disposableBox, updateGuardBox;
  std::shared_ptr<ui::NSTextField> keepField, keepLabel, autoCountLabel, autoDateLabel, updateGuardNote;
  std::shared_ptr<ui::NSStepper> keepStepper;

  void setEditable(bool editable);
  void showPage(const std::string& id);
  void updateBundle(const kelto::VMBundle& stored);
  void fill(const kelto::VMConfig& config);
  BuildResult buildConfig() const;
  void save();
  void cancel();
  void netChanged(ui::NSObject* sender);
  void shareButtonPressed();
  void addShares();
  void appendShares(const std::vector<std::string>& paths);
  void removeSelectedShares();
  void profileToggled() { updateProfileControls(); }
  void updateProfileControls();
  void autoPauseToggled();
  void updateKeepControls();
  void updateCloneControls();
  void keepStepped();
  void keepTyped();
  void fillAutoPausePopup(int64_t minutes);
  void fillSnapshotPopup(int64_t hours);
  void fillBatteryPopup(const kelto::VMBatterySaverChoice& choice);
  // "d MMMM yyyy, HH:mm" in Turkish.
  static std::string snapshotDateText(kelto::SnapshotTime date);
  void updateGPU3DStatus();
  kelto::VMGuestOS selectedGuestOS() const;

  void windowWillClose(ui::NSWindow&) override;
  std::vector<std::string> toolbarDefaultItemIdentifiers(ui::NSToolbar&) override;
  // The tabs show which page is on screen.
  std::vector<std::string> toolbarSelectableItemIdentifiers(ui::NSToolbar& t) override {
    return toolbarDefaultItemIdentifiers(t);
  }
  std::shared_ptr<ui::NSToolbarItem> itemForItemIdentifier(ui::NSToolbar&, const std::string& identifier,
                                                           bool willBeInserted) override;

 private:
  ConfigWindowController(kelto::VMBundle bundle);
  std::weak_ptr<ConfigWindowController> weakSelf();
  void buildPages();
  std::shared_ptr<ui::NSView> makeGeneralPage();
  std::shared_ptr<ui::NSView> makeHardwarePage();
  std::shared_ptr<ui::NSView> makeSharingPage();
  std::shared_ptr<ui::NSView> makeStartupPage();
  std::shared_ptr<ui::NSView> makeBackupPage();
  std::shared_ptr<ui::NSView> makeSeamlessPage();
  std::shared_ptr<ui::NSButton> makeChooseButton(const std::shared_ptr<ui::NSTextField>& field,
                                                 const std::string& title, bool choose);

  std::shared_ptr<KeyedWindow> window_;
  // The page scrolls when the window, grown to the page, would be taller than its screen; the
  // buttons below stay in view.
  std::shared_ptr<ui::NSScrollView> pageScroll_;
  std::shared_ptr<ui::NSView> pageHost_;
  bool closed_ = false;
};

// A decimal integer: an optional sign and digits only, nothing else (no blanks).
std::optional<int64_t> parseWholeNumber(const std::string& text);

// Writes the VM's full-screen scale for `newPath` into the runner's suite and, when the bundle
// moved, removes the entry of `oldPath`, both in one step under the store's lock.
void storeFullScreenScale(defaults::Store& store, kelto::VMFullScreenScale scale, const std::string& oldPath,
                          const std::string& newPath);

}  // namespace tavrin
