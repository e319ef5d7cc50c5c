#pragma once
// Two columns: captions at the trailing edge of the first, values in the second, each caption
// on the first baseline of its value. A value that grows or shrinks later (a column whose
// inline check shows or hides) lays the grid out again through ColumnView::reflow, the top
// edge staying where it was, so the rows below move with it.
//
// Main thread only.
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui/View.h"

namespace tavrin {

class CaptionGridView : public ui::NSView {
 public:
  using Row = std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>;
  // `spaceAfter` adds room below the rows it names (by index), beyond the row spacing.
  static std::shared_ptr<CaptionGridView> make(std::vector<Row> rows, double rowSpacing, double columnSpacing,
                                               double captionWidth, std::map<size_t, double> spaceAfter);
  // Places the rows again from the values' sizes now.
  void layoutRows();
  // How far below a view's top the baseline of its first line lies: a group of views goes by
  // its topmost shown view.
  static double firstBaseline(const ui::NSView& view);

 private:
  CaptionGridView() = default;
  std::vector<Row> rows_;
  double rowSpacing_ = 0, columnSpacing_ = 0, minCaptionWidth_ = 0;
  std::map<size_t, double> spaceAfter_;
};

}  // namespace tavrin
