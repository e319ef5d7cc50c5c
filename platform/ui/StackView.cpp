/*
 * Places views one after another in a row or a column. Each arranged view has an entry at the same
 * index in entries_ with its spacing, hugging priority and minimum length, and the two vectors
 * must grow together. The per-view setters change an entry and call layout(), which works out the
 * lengths first and the frames after that. Spacing, insets, alignment and distribution are plain
 * fields, so call layout() after changing them.
 */
#include "platform/ui/StackView.h"

#include <algorithm>

#include "platform/ui/Backing.h"

namespace ui {

NSStackView::NSStackView(Orientation o) : orientation(o) {}

std::shared_ptr<NSStackView> NSStackView::make(Orientation orientation) {
  auto s = std::shared_ptr<NSStackView>(new NSStackView(orientation));
  s->init({});
  return s;
}

void NSStackView::addArrangedSubview(const std::shared_ptr<NSView>& view) {
  if (!view) return;
  arranged_.push_back(view);
  // The size is read before layout() can stretch the view, since it becomes the minimum length
  // that fill never goes below.
  const CGSize size = view->frame().size;
  entries_.push_back(Arranged{view.get(), std::nullopt, 750, false,
                              orientation == Orientation::horizontal ? size.width : size.height});
  addSubview(view);
  layout();
}

NSStackView::Arranged* NSStackView::arrangedEntry(const NSView& view) {
  for (auto& e : entries_)
    if (e.view == &view) return &e;
  return nullptr;
}

const NSStackView::Arranged* NSStackView::arrangedEntry(const NSView& view) const {
  // The cast lets both overloads share one search, which changes nothing itself.
  return const_cast<NSStackView*>(this)->arrangedEntry(view);
}

void NSStackView::setCustomSpacing(double value, const NSView& afterView) {
  if (auto* e = arrangedEntry(afterView)) {
    e->spacingAfter = value;
    layout();
  }
}

double NSStackView::customSpacingAfterView(const NSView& view) const {
  const auto* e = arrangedEntry(view);
  // A custom spacing of 0 still counts as set; the common spacing is used for an unset one or a
  // view that is not arranged.
  return e && e->spacingAfter ? *e->spacingAfter : spacing;
}

void NSStackView::setHuggingPriority(float priority, const NSView& view) {
  if (auto* e = arrangedEntry(view)) {
    e->hugging = priority;
    layout();
  }
}

float NSStackView::huggingPriority(const NSView& view) const {
  const auto* e = arrangedEntry(view);
  return e ? e->hugging : 750;
}

void NSStackView::setFillsAcross(bool fills, const NSView& view) {
  if (auto* e = arrangedEntry(view)) {
    e->fillsAcross = fills;
    layout();
  }
}

void NSStackView::setFrame(CGRect frame) {
  NSView::setFrame(frame);
  layout();
}

void NSStackView::layout() {
  const CGRect b = bounds();
  const bool horizontal = orientation == Orientation::horizontal;
  auto along = [&](const NSView& v) { return horizontal ? v.frame().width() : v.frame().height(); };
  // Hidden views take no room, nor the spacing after them.
  std::vector<std::pair<NSView*, Arranged*>> shown;
  for (size_t i = 0; i < arranged_.size(); ++i)
    if (!arranged_[i]->isHidden()) shown.push_back({arranged_[i].get(), &entries_[i]});

  // With fill, the least hugging views share what the others and the spacing leave; while all
  // hug alike none is stretched (no view is told to give way).
  std::vector<double> lengths;
  double fixed = 0, gaps = 0;
  // Start values beyond any sensible priority. With no view shown, lowest stays above highest and
  // the fill branch, with its division, is skipped.
  float lowest = 1e9f, highest = -1e9f;
  for (size_t i = 0; i < shown.size(); ++i) {
    lengths.push_back(along(*shown[i].first));
    lowest = std::min(lowest, shown[i].second->hugging);
    highest = std::max(highest, shown[i].second->hugging);
    // The last shown view has no gap after it, even when it has a custom spacing.
    if (i + 1 < shown.size()) gaps += shown[i].second->spacingAfter.value_or(spacing);
  }
  if (distribution == Distribution::fill && lowest < highest) {
    int flexible = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].second->hugging == lowest)
        ++flexible;
      else
        fixed += lengths[i];
    }
    // In a row 500 wide with no insets, a spacing of 8 and three views, one fixed at 100 and two
    // flexible, room is 500 - 16 - 100 = 384, so each flexible view gets 192 unless its minimum is
    // larger. lowest < highest ensures at least one flexible view.
    const double room = (horizontal ? b.width() - edgeInsets.left - edgeInsets.right
                                    : b.height() - edgeInsets.top - edgeInsets.bottom) - gaps - fixed;
    for (size_t i = 0; i < shown.size(); ++i)
      if (shown[i].second->hugging == lowest)
        lengths[i] = std::max(shown[i].second->minimumLength, room / flexible);
  }

  double pos = horizontal ? edgeInsets.left : edgeInsets.top;
  for (size_t i = 0; i < shown.size(); ++i) {
    NSView& v = *shown[i].first;
    const Arranged& e = *shown[i].second;
    CGSize s = v.frame().size;
    if (horizontal) {
      const double inner = b.height() - edgeInsets.top - edgeInsets.bottom;
      s.width = lengths[i];
      // Insets larger than the stack make inner negative, hence the floor at 0.
      if (e.fillsAcross) s.height = std::max(0.0, inner);
      double y = edgeInsets.bottom + (inner - s.height) / 2;
      // In a row, leading means the top edge; y counts upwards, so the view hangs from the height
      // less the top inset.
      if (alignment == Alignment::leading) y = b.height() - edgeInsets.top - s.height;
      if (alignment == Alignment::trailing) y = edgeInsets.bottom;
      v.setFrame(CGRect(pos, y, s.width, s.height));
      pos += s.width;
    } else {
      // From the top down, in this view's (unflipped) coordinates.
      const double inner = b.width() - edgeInsets.left - edgeInsets.right;
      s.height = lengths[i];
      if (e.fillsAcross) s.width = std::max(0.0, inner);
      double x = edgeInsets.left + (inner - s.width) / 2;
      if (alignment == Alignment::leading) x = edgeInsets.left;
      if (alignment == Alignment::trailing) x = b.width() - edgeInsets.right - s.width;
      // pos counts down from the top while y counts up. In a stack 100 high with a top inset of
      // 10, a first view 20 high gets y = 70.
      v.setFrame(CGRect(x, b.height() - pos - s.height, s.width, s.height));
      pos += s.height;
    }
    pos += e.spacingAfter.value_or(spacing);
  }
}

}  // namespace ui
