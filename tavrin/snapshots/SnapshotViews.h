#pragma once
// The views of the snapshot manager: the tree's node, the tree view with its keys and context
// click, one row's configuration, the rounded preview and the badge that tells how a snapshot
// was made. No snapshot logic: the window controller makes, fills and answers them.
//
// The UI layer has no outline view: the tree is a table whose rows are the items in display
// order (every item expanded), each indented by its depth, its preview drawn before its text.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/SnapshotInfo.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Menu.h"
#include "platform/ui/TableView.h"
#include "tavrin/assistant/AssistantViews.h"

namespace tavrin {

// A node of the tree; no entry: the row of the VM's present state.
class SnapshotItem {
 public:
  explicit SnapshotItem(std::optional<kelto::SnapshotEntry> entry) : entry(std::move(entry)) {}
  std::optional<kelto::SnapshotEntry> entry;
  std::vector<std::shared_ptr<SnapshotItem>> children;
  std::weak_ptr<SnapshotItem> parent;
  bool isCurrentState() const { return !entry; }
  int depth() const;
};

class SnapshotThumbnailView : public ui::NSView {
 public:
  static std::shared_ptr<SnapshotThumbnailView> make(double cornerRadius, double symbolSize);
  std::shared_ptr<ui::NSImageView> imageView;
  std::shared_ptr<SymbolImageView> placeholder;
  std::shared_ptr<ui::NSTextField> caption;
  std::shared_ptr<ui::NSImage> image() const { return image_; }
  void setImage(std::shared_ptr<ui::NSImage> image);
  std::string placeholderSymbol() const { return placeholder->symbol; }
  void setPlaceholderSymbol(const std::string& symbol);
  void refresh();
  void setFrame(CGRect frame) override;

 private:
  SnapshotThumbnailView() = default;
  std::shared_ptr<ui::NSImage> image_;
};

class SnapshotBadge : public ui::NSView {
 public:
  static std::shared_ptr<SnapshotBadge> make();
  std::shared_ptr<ui::NSTextField> label;
  std::shared_ptr<SymbolImageView> icon;
  bool emphasized = false;
  bool automatic() const { return automatic_; }
  void setAutomatic(bool automatic);
  bool updateGuard() const { return updateGuard_; }
  void setUpdateGuard(bool updateGuard);
  void refresh();
  void updateLayer();
  ui::NSColor color() const;

 private:
  SnapshotBadge() = default;
  bool automatic_ = false;
  bool updateGuard_ = false;
};

// What one row of the tree shows (the table draws its preview and its text and gives its
// accessibility label to screen readers; the parts are kept for whoever inspects the row).
struct SnapshotRowView {
  std::string title;
  bool titleSemibold = false;
  std::string subtitle;
  bool subtitleVisible = true;
  bool badgeVisible = false;
  std::string badgeText;
  bool badgeAutomatic = false;
  bool currentMarkVisible = false;
  std::string placeholderSymbol;
  std::shared_ptr<ui::NSImage> thumbnail;
  std::string accessibilityLabel;
  int depth = 0;
  // The cell text: the title with the current mark, then the second line (the table indents the
  // whole cell by the depth).
  std::string cellText() const;
  // The current mark is part of the cell: the cell carries its tool tip.
  static constexpr const char* currentMarkToolTip = "Sanal makine bu görüntüden devam ediyor";
};

class SnapshotOutlineView : public ui::NSView, public ui::NSTableViewDataSource {
 public:
  static std::shared_ptr<SnapshotOutlineView> make(CGRect frame);
  std::shared_ptr<ui::NSTableView> table;
  std::function<void()> onDelete;
  std::function<void()> onReturn;

  // The rows: every item in display order.
  const std::vector<std::shared_ptr<SnapshotItem>>& rows() const { return rows_; }
  std::vector<SnapshotRowView> rowViews;
  std::function<SnapshotRowView(const SnapshotItem&)> configureRow;
  void reload(const std::vector<std::shared_ptr<SnapshotItem>>& roots);
  int selectedRow() const { return table->selectedRow(); }
  void selectRow(int row);
  std::shared_ptr<SnapshotItem> item(int row) const;

  // Return, keypad Enter, Delete and Forward Delete never reach the table; the up and down
  // arrows move the selection.
  bool acceptsFirstResponder() const override { return true; }
  void keyDown(const ui::NSEvent& event) override;
  // A context click on a row that is not selected selects it alone; a click beside the rows
  // keeps the selection. The menu is this view's own, filled when it opens.
  std::shared_ptr<ui::NSMenu> menuForEvent(const ui::NSEvent& event) override;

  int numberOfRowsInTableView(ui::NSTableView&) override { return int(rows_.size()); }
  std::string objectValueFor(ui::NSTableView&, const ui::NSTableColumn&, int row) override;
  // The row's preview, or its placeholder symbol without one.
  std::shared_ptr<ui::NSImage> imageValueFor(ui::NSTableView&, const ui::NSTableColumn&, int row) override;
  std::string accessibilityLabelFor(ui::NSTableView&, const ui::NSTableColumn&, int row) override;
  // The row's depth in the tree, which the table indents the cell by.
  int levelForRow(ui::NSTableView&, int row) override;
  std::string toolTipFor(ui::NSTableView&, const ui::NSTableColumn&, int row) override;

 private:
  SnapshotOutlineView() = default;
  std::vector<std::shared_ptr<SnapshotItem>> rows_;
};

}  // namespace tavrin
