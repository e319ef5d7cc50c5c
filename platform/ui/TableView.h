#pragma once
// Tables: columns (each with a minimum width and its title's alignment in the header band, the
// last one optionally following the table's width), rows from a data source, single or multiple
// selection, double-click action, and dragging rows out as pasteboard strings. Shown by a Qt
// table widget; the data source is asked again on reloadData.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/Font.h"

namespace ui {

class NSTableView;

// The band of column titles above the rows. A table starts with one; a table given none shows
// its first row at its top edge (as source lists do).
class NSTableHeaderView {
 public:
  static std::shared_ptr<NSTableHeaderView> make() { return std::make_shared<NSTableHeaderView>(); }
};

// How a column's title is drawn in the header band.
struct NSTableHeaderCell {
  // Across the column: natural is the start in the title's writing direction.
  NSTextField::Alignment alignment = NSTextField::Alignment::natural;
};

struct NSTableColumn {
  std::string identifier;
  std::string title;
  // The width the column is shown at: the table keeps it current when the column is resized by
  // the user or by the table's column autoresizing (never below minWidth).
  double width = 100;
  // The user may edit the cells of this column in place (while the table is enabled); the
  // finished text goes to the data source's setObjectValue.
  bool editable = false;
  // The narrowest the column gets, whether the user drags its edge or the table narrows.
  double minWidth = 10;
  NSTableHeaderCell headerCell{};
};

class NSTableViewDataSource {
 public:
  virtual ~NSTableViewDataSource() = default;
  virtual int numberOfRowsInTableView(NSTableView&) = 0;
  virtual std::string objectValueFor(NSTableView&, const NSTableColumn& column, int row) = 0;
  // A dragged row's text; empty: the row cannot be dragged.
  virtual std::string pasteboardStringForRow(NSTableView&, int) { return {}; }
  // A drop on a row: true when accepted.
  virtual bool acceptDrop(NSTableView&, const std::string&, int) { return false; }
  // The text of an edited cell of an editable column, when editing ends.
  virtual void setObjectValue(NSTableView&, const std::string&, const NSTableColumn&, int) {}
  // A cell's picture, drawn at its point size before the cell's text (scaled down, in
  // proportion, when it is larger than the cell); none: text only.
  virtual std::shared_ptr<NSImage> imageValueFor(NSTableView&, const NSTableColumn&, int) { return nullptr; }
  // A cell's text colour; none: the table's own.
  virtual std::optional<NSColor> textColorFor(NSTableView&, const NSTableColumn&, int) { return std::nullopt; }
  // A cell's font; none: the table's own.
  virtual std::optional<NSFont> fontFor(NSTableView&, const NSTableColumn&, int) { return std::nullopt; }
  // How a cell's text that does not fit is shortened or wrapped; none: the table's own (wrapped
  // at words while the row has room, then shortened at its end).
  virtual std::optional<NSLineBreakMode> lineBreakModeFor(NSTableView&, const NSTableColumn&, int) {
    return std::nullopt;
  }
  // What a screen reader reads for a cell; empty: the cell's text.
  virtual std::string accessibilityLabelFor(NSTableView&, const NSTableColumn&, int) { return {}; }
  // The tool tip shown while the pointer rests on a cell; empty: none.
  virtual std::string toolTipFor(NSTableView&, const NSTableColumn&, int) { return {}; }
  // How deep a row lies in a tree: its first column's cell (picture and text) is drawn
  // indentationPerLevel points further in for each level.
  virtual int levelForRow(NSTableView&, int) { return 0; }
};

class NSTableViewDelegate {
 public:
  virtual ~NSTableViewDelegate() = default;
  virtual void tableViewSelectionDidChange(NSTableView&) {}
  virtual bool shouldSelectRow(NSTableView&, int) { return true; }
  // Whether a cell of an editable column may be edited now (asked at every reload).
  virtual bool shouldEditTableColumn(NSTableView&, const NSTableColumn&, int) { return true; }
};

class NSTableView : public NSControl {
 public:
  static std::shared_ptr<NSTableView> make(CGRect frame = {});
  void addTableColumn(const NSTableColumn& column);
  const std::vector<NSTableColumn>& tableColumns() const { return columns_; }
  std::weak_ptr<NSTableViewDataSource> dataSource;
  std::weak_ptr<NSTableViewDelegate> delegate;
  bool allowsMultipleSelection = false;
  // What becomes of the columns when the table's visible width changes, or when the user
  // resizes a column: none keeps every width; lastColumnOnly gives the last column whatever
  // the others leave of the visible width (never less than its minWidth, so a table too
  // narrow for its columns scrolls across).
  enum class ColumnAutoresizingStyle { none, lastColumnOnly };
  ColumnAutoresizingStyle columnAutoresizingStyle() const { return autoresizing_; }
  void setColumnAutoresizingStyle(ColumnAutoresizingStyle style);
  // Rows drawn on alternating background colours.
  bool usesAlternatingRowBackgroundColors() const { return alternating_; }
  void setUsesAlternatingRowBackgroundColors(bool alternating);
  bool allowsEmptySelection = true;
  Selector doubleAction;
  // The height of every row; 0 leaves the toolkit's (a row is at least as high as its pictures).
  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double height);
  // Column titles above the rows; none (nullptr) removes the band.
  std::shared_ptr<NSTableHeaderView> headerView() const { return headerView_; }
  void setHeaderView(std::shared_ptr<NSTableHeaderView> header);
  // Where a column's title is shown in the header band, in this view's coordinates; empty
  // without a header, for no such column or when the table is not on screen.
  CGRect headerRectOfColumn(int column) const;
  // How the header band places a column's title across it (what the toolkit was given): a
  // read-back for tests.
  NSTextField::Alignment headerAlignment(int column) const;
  // Points each level of the data source's levelForRow moves the first column's cell in (taken
  // at reloadData).
  double indentationPerLevel = 0;

  void reloadData();
  // Asks the data source again for the given cells only; the other cells keep what they show.
  void reloadDataForRowIndexes(const std::set<int>& rows, const std::set<int>& columns);
  // The rows of the last reload (tests read it back).
  int numberOfRows() const { return rows_; }
  int selectedRow() const { return selection_.empty() ? -1 : *selection_.begin(); }
  const std::set<int>& selectedRowIndexes() const { return selection_; }
  // Selection as code does it (no delegate question, one change notification).
  void selectRowIndexes(const std::set<int>& rows, bool byExtendingSelection);
  void deselectAll();
  int clickedRow() const { return clickedRow_; }
  // The row shown at a point of this view; -1 over no row (the header, below the last row, or
  // when the table is not on screen).
  int rowAtPoint(CGPoint pointInView) const;
  // Where a row is shown, in this view's coordinates; empty for no such row. Drivers use it to
  // click a row as a person does.
  CGRect rectOfRow(int row) const;
  // Scrolls the table the least it takes to show the whole row (nothing when it is shown, or
  // for no such row).
  void scrollRowToVisible(int row);
  // The rows shown now, wholly or in part, in order; empty when the table is not laid out
  // (what drivers and tests read of the scrolling).
  std::vector<int> visibleRows() const;
  // The column of the last click on a cell; -1 when the click was on no cell.
  int clickedColumn() const { return clickedColumn_; }
  // The text shown in a cell (what the data source gave at the last reload).
  std::string cellText(int row, int column) const;
  // The size of the picture a cell shows (zero without one) and its text colour as the table
  // draws them; drivers and tests read what reached the screen.
  CGSize cellImageSize(int row, int column) const;
  std::optional<NSColor> cellTextColor(int row, int column) const;
  // The font and line break mode a cell is drawn with, as the data source gave them (none: the
  // table's own).
  std::optional<NSFont> cellFont(int row, int column) const;
  std::optional<NSLineBreakMode> cellLineBreakMode(int row, int column) const;
  // The tool tip a cell shows (empty: none), as the data source gave it at the last reload
  // (tests read it; the toolkit shows it).
  std::string cellToolTip(int row, int column) const;
  // Input as a person gives it, for drivers and tests: a click on a row (with modifier flags)
  // and a double click.
  void clickRow(int row, NSEventModifierFlags flags = 0, int clickCount = 1);
  // A user click on one cell, for drivers and tests: as clickRow, with the column recorded.
  void clickCell(int row, int column);
  // The user edits a cell of an editable column in place and ends editing with `text`; false
  // when the cell cannot be edited (no such cell, a column that is not editable, a disabled table).
  bool editCell(int row, int column, const std::string& text);
  // Drag and drop inside the process: the dragged text of `row` dropped on `target` row of
  // `to` (which may be this table); true when the drop was taken.
  bool dragRow(int row, NSTableView& to, int target);

 private:
  NSTableView();
  void clickAt(int row, int column, NSEventModifierFlags flags, int clickCount);
  void selectionChangedByUser(std::set<int> rows);
  void syncSelectionToWidget();
  void columnResized(int column, int size);
  void fitTitle(int column);
  void fitLastColumn();
  std::vector<NSTableColumn> columns_;
  ColumnAutoresizingStyle autoresizing_ = ColumnAutoresizingStyle::none;
  bool alternating_ = false;
  int rows_ = 0;
  std::set<int> selection_;
  int clickedRow_ = -1;
  int clickedColumn_ = -1;
  bool syncing_ = false;
  double rowHeight_ = 0;
  std::shared_ptr<NSTableHeaderView> headerView_ = NSTableHeaderView::make();
};

}  // namespace ui
