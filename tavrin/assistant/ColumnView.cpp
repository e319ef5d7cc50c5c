#include "tavrin/assistant/ColumnView.h"

#include <algorithm>

namespace tavrin {

std::shared_ptr<ColumnView> ColumnView::make(std::vector<std::shared_ptr<ui::NSView>> views, double spacing) {
  auto c = std::shared_ptr<ColumnView>(new ColumnView());
  c->init(CGRect{});
  c->spacing_ = spacing;
  for (auto& v : views)
    if (v) c->views_.push_back(v), c->addSubview(v);
  c->layoutViews();
  return c;
}

void ColumnView::layoutViews() {
  // The width is that of every view, shown or not, so a check that appears does not move the
  // column's neighbours sideways.
  double width = 0, height = 0;
  bool first = true;
  for (auto& v : views_) {
    width = std::max(width, v->frame().width());
    if (v->isHidden()) continue;
    height += v->frame().height() + (first ? 0 : spacing_);
    first = false;
  }
  const CGRect old = frame();
  // The top edge stays: the superview's coordinates grow upwards.
  setFrame(CGRect(old.minX(), old.maxY() - height, width, height));
  double top = 0;
  for (auto& v : views_) {
    if (v->isHidden()) continue;
    v->setFrameOrigin({0, height - top - v->frame().height()});
    top += v->frame().height() + spacing_;
  }
}

void ColumnView::reflow(ui::NSView& changed) {
  for (auto v = changed.superview(); v; v = v->superview())
    if (auto* column = dynamic_cast<ColumnView*>(v.get())) column->layoutViews();
}

}  // namespace tavrin
