#pragma once
// The new-VM assistant: five steps (source, name and location, resources, options, summary)
// that collect a NewVMRequest and hand it to the owner through onCreate. It never creates a
// bundle or touches a disk itself; the owner creates the VM (directly, or through the disk
// conversion sheet on this window) and closes the assistant on success.
//
// The pages are rebuilt from the stored state each time a step is shown, so values survive
// going back and forth; the optional view references below belong to the page on screen.
//
// Main thread only. Closures given to views and panels hold the assistant weakly.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/creation/ExistingDiskImport.h"
#include "core/creation/HostResources.h"
#include "core/creation/NewVMRequest.h"
#include "core/library/VMStore.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"
#include "tavrin/assistant/AssistantViews.h"
#include "tavrin/assistant/KeyedWindow.h"

namespace tavrin {

class NewVMAssistant : public ui::NSWindowDelegate {
 public:
  enum class Step { source = 0, name = 1, resources = 2, options = 3, summary = 4 };
  static std::optional<Step> stepFromRaw(int raw);
  static std::string indicatorWord(Step step);
  static std::string pageTitle(Step step);
  static std::string pageSubtitle(Step step);

  enum class SourceKind { iso, blank, disk };
  static const std::vector<SourceKind>& allSourceKinds();

  // Builds the window and shows the first step; the owner orders it front with showWindow().
  static std::shared_ptr<NewVMAssistant> make(kelto::VMStore store, std::optional<std::string> setupISO,
                                              std::optional<std::string> toolsISO, kelto::HostResources host,
                                              std::vector<std::string> detectedISOs);
  // The control center's entry point: the store's assistant with the set-up and tools CDs the
  // resource locator finds and the ISO images of the user's Downloads folder, shown.
  static std::shared_ptr<NewVMAssistant> show(kelto::VMStore store);
  void showWindow();

  // Set by the owner: true means the VM was created and the assistant closes.
  std::function<bool(const kelto::NewVMRequest&)> onCreate;
  std::function<void()> onClose;

  // --- State -------------------------------------------------------------------------------
  const kelto::VMStore& store() const { return store_; }
  kelto::HostResources host;
  std::optional<std::string> setupISO;
  std::optional<std::string> toolsISO;
  Step step = Step::source;
  SourceKind kind = SourceKind::iso;
  std::vector<std::string> detectedISOs;
  std::optional<std::string> isoURL;
  const std::optional<std::string>& diskURL() const { return diskURL_; }
  void setDiskURL(std::optional<std::string> url);
  // The classification of diskURL (the pages read the member itself; tests read it here).
  const std::optional<kelto::ExistingDiskDecision>& diskDecision() const { return diskDecision_; }
  DiskPanelFilter panelFilter;
  std::string name;
  bool nameEdited = false;
  std::optional<std::string> diskFolder;
  bool autoInstall = false;
  bool attachTools = false;
  bool autostart = false;
  kelto::VMPreset preset = kelto::VMPreset::productivity;
  int64_t cpus = 2;
  int64_t memoryMB = 4096;
  int64_t diskGB = 64;
  std::string diskText = "64";
  kelto::VMNetworkMode network = kelto::VMNetworkMode::shared;
  // The names in use, read from the store once.
  const std::set<std::string>& existingNames();
  // Where the summary looks for the network helper's socket.
  std::string netdSocketPath;

  // --- Chrome and the page's views -----------------------------------------------------------
  std::shared_ptr<KeyedWindow> window() const { return window_; }
  std::shared_ptr<StepIndicatorView> stepIndicator;
  std::shared_ptr<ui::NSTextField> titleLabel, subtitleLabel, errorLabel;
  std::shared_ptr<ui::NSView> container;
  std::shared_ptr<ui::NSButton> cancelButton, backButton, nextButton;

  std::vector<std::pair<SourceKind, std::shared_ptr<TileView>>> sourceTiles;
  std::shared_ptr<ui::NSPopUpButton> isoPopup;
  std::vector<std::string> isoPopupURLs;  // the URL of each ISO item
  std::shared_ptr<ui::NSButton> chooseButton;
  std::shared_ptr<FileDropView> dropZone;
  std::shared_ptr<ui::NSTextField> sourcePathLabel;
  std::shared_ptr<InlineIssueView> sourceIssue;
  std::shared_ptr<ui::NSTextField> nameField;
  std::shared_ptr<InlineIssueView> nameIssue;
  std::shared_ptr<ui::NSTextField> bundleLabel;
  std::shared_ptr<ui::NSTextField> freeLabel;
  ui::NSColor freeLabelColor;
  std::shared_ptr<ui::NSPopUpButton> diskLocationPopup;
  std::vector<int> diskLocationTags;                        // 1: "Başka bir klasör…"
  std::vector<std::optional<std::string>> diskLocationURLs;  // per item; none: inside the bundle
  std::shared_ptr<ui::NSPopUpButton> cpuPopup, memPopup, networkPopup;
  std::vector<int64_t> cpuTags, memTags;
  std::shared_ptr<InlineIssueView> cpuIssue, memIssue, diskIssue;
  std::shared_ptr<ui::NSTextField> diskField;
  std::shared_ptr<ui::NSStepper> diskStepper;
  std::vector<std::pair<kelto::VMPreset, std::shared_ptr<TileView>>> presetTiles;
  std::vector<std::shared_ptr<OptionCardView>> optionCards;
  // Summary rows as shown (caption, value), and the network warning when there is one.
  std::vector<std::pair<std::string, std::string>> summaryRows;
  std::shared_ptr<InlineIssueView> networkIssue;
  std::shared_ptr<ui::NSImageView> summaryIcon;
  std::shared_ptr<ui::NSTextField> hostNote;

  // --- Steps, validation, the request ------------------------------------------------------
  void showStep(Step step);
  std::optional<std::string> validate();
  void refreshValidation();
  std::optional<kelto::NewVMSource> source() const;
  std::optional<kelto::NewVMRequest> makeRequest() const;

  // Actions (also reachable by selector: "next:", "back:", "cancel:").
  void next();
  void back();
  void cancel();
  void windowWillClose(ui::NSWindow&) override;

  // --- Inputs ------------------------------------------------------------------------------
  void selectKind(SourceKind kind);
  void moveKindSelection(int by, size_t from);
  void refreshISOPopup();
  void isoPicked();
  void setISO(const std::string& url);
  void chooseISO();
  void chooseDisk();
  void setDisk(const std::string& url);
  void refreshSourceLabel();
  void nameTextDidChange();
  void diskTextDidChange();
  void refreshBundleLabel();
  void refreshFreeSpace();
  void diskLocationPicked();
  void applyPreset(kelto::VMPreset preset);
  void presetChosen(kelto::VMPreset preset);
  void movePresetSelection(int by, size_t from);
  void refreshPresetTiles();
  void syncResourceControls();
  void resourceEdited();
  void diskStepped();
  void networkPicked();
  std::optional<kelto::ValidationIssue> diskSizeIssue();
  void autoToggled(bool on);
  void toolsToggled(bool on);
  void autostartToggled(bool on);

 private:
  NewVMAssistant(kelto::VMStore store);
  void buildWindow();
  std::shared_ptr<ui::NSView> makeSourcePage();
  std::shared_ptr<ui::NSView> makeNamePage();
  std::shared_ptr<ui::NSView> makeResourcesPage();
  std::shared_ptr<ui::NSView> makeOptionsPage();
  std::shared_ptr<ui::NSView> makeSummaryPage();
  // A control above its inline check, which takes no room while it has nothing to say.
  static std::shared_ptr<ui::NSView> labeled(std::shared_ptr<ui::NSView> control,
                                             std::shared_ptr<ui::NSView> issue);
  std::shared_ptr<OptionCardView> optionCard(const std::string& symbol, const std::string& title,
                                             const std::string& detail, bool isOn, bool enabled,
                                             const ui::Selector& action);
  std::weak_ptr<NewVMAssistant> weakSelf();
  // The folder a new disk goes to, walked up to the nearest existing one.
  std::string existingDiskTarget() const;

  kelto::VMStore store_;
  std::optional<std::string> diskURL_;
  std::optional<kelto::ExistingDiskDecision> diskDecision_;
  std::optional<std::set<std::string>> existingNames_;
  std::shared_ptr<KeyedWindow> window_;
  std::vector<std::shared_ptr<ui::NSView>> retiredPage_;
  bool closed_ = false;
};

}  // namespace tavrin
