#pragma once
// A split view: panes side by side (vertical dividers) or one above the other, with a divider
// between each two that the user drags. Every pane stays within its item's thickness limits;
// when the split view is resized, the last pane takes the change first. With an autosave name
// the divider positions are written to the user defaults after every move and restored when
// the name is set (or once the panes they were saved for are there).
//
// Main thread only.
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace ui {

struct NSSplitViewItem {
  std::shared_ptr<NSView> view;
  double minimumThickness = 0;
  double maximumThickness = std::numeric_limits<double>::infinity();
};

class NSSplitView : public NSView {
 public:
  enum class DividerStyle { thick, thin, paneSplitter };
  static std::shared_ptr<NSSplitView> make(CGRect frame = {});

  // True: the dividers are vertical and the panes side by side (left to right).
  bool isVertical() const { return vertical_; }
  void setVertical(bool vertical);
  DividerStyle dividerStyle() const { return style_; }
  void setDividerStyle(DividerStyle style);
  double dividerThickness() const;

  void addSplitViewItem(const NSSplitViewItem& item);
  // The panes' items as added (tests read their limits back).
  const std::vector<NSSplitViewItem>& splitViewItems() const { return items_; }

  // Where divider `index` begins along the split axis (from the left, or from the top).
  double positionOfDivider(int index) const;
  // Moves a divider as far towards `position` as both panes beside it allow, then saves (code's
  // move; tests move dividers with it).
  void setPosition(double position, int dividerIndex);

  std::string autosaveName() const { return autosaveName_; }
  // Restores the positions saved under the name (when there are any), and saves there from now.
  void setAutosaveName(const std::string& name);
  // The user-defaults key the positions are saved under.
  static std::string defaultsKey(const std::string& autosaveName);

  void setFrame(CGRect frame) override;
  // Dividers are grabbed a few points beside a thin line too.
  std::shared_ptr<NSView> hitTest(CGPoint point) override;

 private:
  class Divider;
  NSSplitView() = default;
  double length() const;  // along the split axis
  void restore();
  void save() const;
  // Moves a divider within the limits of the panes beside it, without saving.
  void moveDivider(double position, int dividerIndex);
  // Fits the thicknesses into the length and the limits, then places panes and dividers.
  void layout();
  std::vector<NSSplitViewItem> items_;
  std::vector<double> wanted_;  // each pane's thickness as last chosen (the last one's unused)
  std::vector<double> shown_;   // as laid out in the current length
  std::vector<std::shared_ptr<NSView>> dividers_;
  std::optional<std::vector<double>> pendingRestore_;
  std::string autosaveName_;
  bool vertical_ = true;
  DividerStyle style_ = DividerStyle::thick;
};

}  // namespace ui
