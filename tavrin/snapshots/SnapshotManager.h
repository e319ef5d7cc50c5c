#pragma once
// The snapshot manager of one VM: the tree of its snapshots (each under the snapshot it was
// taken from) with one extra row for the VM's present state, a detail pane for the selected row,
// a status line and the take, revert, delete, rename and notes actions with their
// confirmations. Snapshot operations run one at a time on a background queue (`busy`); all else
// runs on the main thread. A 2-second timer notices snapshot folders added or removed by other
// processes and whether the VM runs.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/SnapshotTree.h"
#include "core/library/VMBundle.h"
#include "platform/runloop/Timer.h"
#include "platform/ui/Menu.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/Window.h"
#include "platform/workspace/Workspace.h"
#include "tavrin/assistant/KeyedWindow.h"
#include "tavrin/snapshots/SnapshotPropertiesSheet.h"
#include "tavrin/snapshots/SnapshotViews.h"

namespace tavrin {

class SnapshotManagerWindowController : public ui::NSWindowDelegate,
                                        public ui::NSTableViewDelegate,
                                        public ui::NSMenuDelegate,
                                        public ui::NSToolbarDelegate {
 public:
  struct Tool {
    std::string id, label, symbol, tip;
    ui::Selector action;
  };
  static const std::vector<Tool>& tools();
  static constexpr const char* saveBeforeRevertKey = "kelto.snapshotManager.saveBeforeRevert";

  // `isActive` asks the owner whether the VM runs now; `onChange` tells it, with a message,
  // that the snapshots changed.
  static std::shared_ptr<SnapshotManagerWindowController> make(kelto::VMBundle bundle, std::function<bool()> isActive,
                                                               std::function<void(const std::string&)> onChange);
  // The control center's entry point: made and shown.
  static std::shared_ptr<SnapshotManagerWindowController> show(kelto::VMBundle bundle, std::function<bool()> isActive,
                                                               std::function<void(const std::string&)> onChange);
  void showWindow();
  std::function<void()> onClose;
  // Who shows a snapshot folder (tests hand in one that records).
  std::shared_ptr<workspace::Workspace> workspace = workspace::Workspace::shared();

  kelto::VMBundle bundle;
  std::vector<kelto::SnapshotEntry> entries;
  std::vector<std::shared_ptr<SnapshotItem>> roots;
  std::optional<std::string> currentName;
  bool busy = false;
  bool vmActive = false;
  // Why no snapshot can be taken or gone back to at all (the library's file system makes no
  // file clones); none: they can. Set it before reloadTree.
  std::optional<std::string> cloneRefusal;
  // What keeps the action from running now: the file system first, then the snapshot rules.
  std::optional<std::string> blockedReason(kelto::SnapshotAction action, const std::optional<kelto::SnapshotEntry>& entry,
                                           bool active, bool isSuspended, int64_t childCount) const;
  std::string lastMessage;

  std::shared_ptr<KeyedWindow> window() const { return window_; }
  std::shared_ptr<SnapshotOutlineView> outline;
  std::shared_ptr<ui::NSView> emptyState;
  std::shared_ptr<ui::NSView> detailStack;
  std::shared_ptr<SnapshotThumbnailView> detailThumb;
  std::shared_ptr<ui::NSTextField> detailTitle, detailNotes, detailEmpty;
  ui::NSColor detailNotesColor;
  std::shared_ptr<SnapshotBadge> detailBadge;
  std::vector<std::pair<std::string, std::string>> detailRows;
  std::vector<std::shared_ptr<ui::NSButton>> detailButtons;
  std::shared_ptr<ui::NSTextField> statusLabel;
  std::shared_ptr<SymbolImageView> statusIcon;
  std::shared_ptr<ui::NSProgressIndicator> spinner;
  std::shared_ptr<ui::NSButton> takeButton, revertButton, deleteButton;
  std::shared_ptr<ui::NSMenu> contextMenu;

  // --- Tree and status ---------------------------------------------------------------------
  void reloadTree(const std::optional<std::string>& select = std::nullopt);
  void select(const std::optional<std::string>& snapshotName);
  void refresh();
  std::shared_ptr<SnapshotItem> selectedItem() const;
  std::optional<kelto::SnapshotEntry> selectedEntry() const;
  int rowForSnapshotNamed(const std::string& name) const;
  int currentStateRow() const;
  int64_t descendantCount() const;
  void updateStatus(const std::optional<std::string>& message = std::nullopt);
  void updateButtons();
  std::shared_ptr<ui::NSImage> thumbnail(const kelto::SnapshotEntry& entry);
  std::shared_ptr<ui::NSImage> currentPreview() const;
  SnapshotRowView configureRow(const SnapshotItem& item);
  size_t cachedThumbnails() const { return thumbCache_.size(); }

  // --- Detail pane and actions ---------------------------------------------------------------
  void updateDetail();
  void takeSnapshot();
  void revert();
  void deleteSelected();
  void deleteSubtree();
  void properties() { showProperties(SnapshotPropertiesSheet::Field::name); }
  void rename() { showProperties(SnapshotPropertiesSheet::Field::name); }
  void editNotes() { showProperties(SnapshotPropertiesSheet::Field::notes); }
  void revealInFinder();
  void outlineDoubleClicked();
  void showProperties(SnapshotPropertiesSheet::Field focus);
  void applyProperties(const kelto::SnapshotEntry& entry, const std::string& name, const std::string& notes);
  void showError(const std::string& message);
  bool canPerform(const ui::Selector& action) const;
  static std::optional<kelto::SnapshotAction> snapshotAction(const ui::Selector& action);

  // The result of a background operation: the snapshot to select and the success message.
  struct WorkResult {
    std::string name;
    std::string message;
  };
  void runBusy(const std::string& status, std::function<WorkResult()> work,
               std::function<std::optional<std::string>(const std::string&)> select);

  // Protocols.
  void windowWillClose(ui::NSWindow&) override;
  void tableViewSelectionDidChange(ui::NSTableView&) override;
  void menuNeedsUpdate(ui::NSMenu& menu) override;
  std::vector<std::string> toolbarDefaultItemIdentifiers(ui::NSToolbar&) override;
  std::vector<std::string> toolbarAllowedItemIdentifiers(ui::NSToolbar&) override;
  std::shared_ptr<ui::NSToolbarItem> itemForItemIdentifier(ui::NSToolbar&, const std::string& identifier,
                                                           bool willBeInserted) override;

 private:
  SnapshotManagerWindowController(kelto::VMBundle bundle, std::function<bool()> isActive,
                                  std::function<void(const std::string&)> onChange);
  void buildLayout();
  // The frame saved by the last opening, as saved: restoring fits it to this screen at its saved
  // size, and the window then opens at its designed size.
  std::optional<CGRect> savedFrame_;
  void registerActions();
  std::shared_ptr<SnapshotItem> makeItem(const kelto::SnapshotNode& node, const std::shared_ptr<SnapshotItem>& parent);
  std::weak_ptr<SnapshotManagerWindowController> weakSelf();
  bool suspended() const;
  void addDetailButton(const std::string& title, const std::string& symbol, const ui::Selector& action, bool enabled,
                       const std::optional<std::string>& toolTip);
  void layoutDetail();
  void revertConfirmed(bool saveFirst, const kelto::SnapshotEntry& entry);

  std::function<bool()> isActive_;
  std::function<void(const std::string&)> onChange_;
  std::shared_ptr<KeyedWindow> window_;
  std::shared_ptr<ui::NSView> detailSide_;
  std::map<std::string, std::shared_ptr<ui::NSImage>> thumbCache_;
  std::shared_ptr<runloop::Timer> timer_;
  bool closed_ = false;
};

}  // namespace tavrin
