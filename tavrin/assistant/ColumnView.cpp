#include "tavrin/assistant/ColumnView.h"

#include <algorithm>

#include "tavrin/assistant/CaptionGridView.h"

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
  double width = 0, viewsHeight = 0;
  int shown = 0;
  for (auto& v : views_) {
    width = std::max(width, v->frame().width());
    if (v->isHidden()) continue;
    viewsHeight += v->frame().height();
    ++shown;
  }
  const int gaps = std::max(0, shown - 1);
  double spacing = spacing_;
  if (maxHeight_ > 0 && gaps > 0 && viewsHeight + gaps * spacing > maxHeight_)
    spacing = std::max(0.0, (maxHeight_ - viewsHeight) / gaps);
  const double height = viewsHeight + gaps * spacing;
  const CGRect old = frame();
  // The top edge stays: the superview's coordinates grow upwards.
  setFrame(CGRect(old.minX(), old.maxY() - height, width, height));
  double top = 0;
  for (auto& v : views_) {
    if (v->isHidden()) continue;
    v->setFrameOrigin({0, height - top - v->frame().height()});
    top += v->frame().height() + spacing;
  }
}

void ColumnView::setMaximumHeight(double height) {
  maxHeight_ = height;
  layoutViews();
}

void ColumnView::reflow(ui::NSView& changed) {
  for (auto v = changed.superview(); v; v = v->superview())
    if (auto* column = dynamic_cast<ColumnView*>(v.get()))
      column->layoutViews();
    else if (auto* grid = dynamic_cast<CaptionGridView*>(v.get()))
      grid->layoutRows();
}

}  // namespace tavrin
