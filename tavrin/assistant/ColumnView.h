#pragma once
// A column whose hidden views take no room: the views top to bottom, leading edges aligned,
// sized to fit what shows. A view that shows or hides later (an inline check that appears) asks
// the columns around it to lay out again, each keeping its top edge where it was, so what lies
// below moves down or up instead of being pushed out of its page.
//
// Main thread only.
#include <memory>
#include <vector>

#include "platform/ui/View.h"

namespace tavrin {

class ColumnView : public ui::NSView {
 public:
  static std::shared_ptr<ColumnView> make(std::vector<std::shared_ptr<ui::NSView>> views, double spacing);
  // Places the views again from what shows now.
  void layoutViews();
  // The column stays within that height (0: any) while its views fit without spacing: the
  // spacing between them gives way first, so the last view stays inside its container.
  void setMaximumHeight(double height);
  // After `changed` showed or hid: every column and caption grid it lies in lays out again,
  // innermost first.
  static void reflow(ui::NSView& changed);

 private:
  ColumnView() = default;
  std::vector<std::shared_ptr<ui::NSView>> views_;
  double spacing_ = 0;
  double maxHeight_ = 0;
};

}  // namespace tavrin
