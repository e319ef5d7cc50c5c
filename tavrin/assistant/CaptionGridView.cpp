#include "tavrin/assistant/CaptionGridView.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

std::shared_ptr<CaptionGridView> CaptionGridView::make(std::vector<Row> rows, double rowSpacing,
                                                       double columnSpacing, double captionWidth,
                                                       std::map<size_t, double> spaceAfter) {
  auto g = std::shared_ptr<CaptionGridView>(new CaptionGridView());
  g->init(CGRect{});
  g->rows_ = std::move(rows);
  g->rowSpacing_ = rowSpacing;
  g->columnSpacing_ = columnSpacing;
  g->minCaptionWidth_ = captionWidth;
  g->spaceAfter_ = std::move(spaceAfter);
  for (auto& [caption, value] : g->rows_) {
    if (caption) g->addSubview(caption);
    if (value) g->addSubview(value);
  }
  g->layoutRows();
  return g;
}

double CaptionGridView::firstBaseline(const ui::NSView& view) {
  const ui::NSView* top = nullptr;
  for (auto& sub : view.subviews())
    if (!sub->isHidden() && (!top || sub->frame().maxY() > top->frame().maxY())) top = sub.get();
  // A view that draws its own text (a label, a control, a text box) says where its line lies.
  if (view.firstBaselineOffsetFromTop() > 0 || !top) return view.firstBaselineOffsetFromTop();
  return view.frame().height() - top->frame().maxY() + firstBaseline(*top);
}

void CaptionGridView::layoutRows() {
  // A caption comes down to the first baseline of its value, or the value down to the
  // caption's when the caption's lies lower (a tall caption beside a short field).
  auto drops = [](const Row& row) {
    if (!row.first || !row.second) return std::pair{0.0, 0.0};
    const double d = std::round(firstBaseline(*row.second) - firstBaseline(*row.first));
    return std::pair{std::max(0.0, d), std::max(0.0, -d)};
  };
  auto gapAfter = [&](size_t i) {
    if (i + 1 >= rows_.size()) return 0.0;
    auto extra = spaceAfter_.find(i);
    return rowSpacing_ + (extra == spaceAfter_.end() ? 0.0 : extra->second);
  };
  auto rowHeight = [&](const Row& row) {
    auto [captionDrop, valueDrop] = drops(row);
    return std::max(row.first ? row.first->frame().height() + captionDrop : 0,
                    row.second ? row.second->frame().height() + valueDrop : 0);
  };
  double captionWidth = minCaptionWidth_, valueWidth = 0, height = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    auto& [caption, value] = rows_[i];
    if (caption) captionWidth = std::max(captionWidth, caption->frame().width());
    if (value) valueWidth = std::max(valueWidth, value->frame().width());
    height += rowHeight(rows_[i]) + gapAfter(i);
  }
  const CGRect old = frame();
  // The top edge stays: the superview's coordinates grow upwards.
  setFrame(CGRect(old.minX(), old.maxY() - height, captionWidth + columnSpacing_ + valueWidth, height));
  double top = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    auto& [caption, value] = rows_[i];
    auto [captionDrop, valueDrop] = drops(rows_[i]);
    if (caption)
      caption->setFrameOrigin(
          {captionWidth - caption->frame().width(), height - top - captionDrop - caption->frame().height()});
    if (value)
      value->setFrameOrigin({captionWidth + columnSpacing_, height - top - valueDrop - value->frame().height()});
    top += rowHeight(rows_[i]) + gapAfter(i);
  }
}

}  // namespace tavrin
