#pragma once
// Views arranged in a row or a column.
//
// Main thread only.
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Control.h"

namespace ui {

// Arranges its views in a row or a column with spacing and edge insets, in order.
class NSStackView : public NSView {
 public:
  enum class Orientation { horizontal, vertical };
  static std::shared_ptr<NSStackView> make(Orientation orientation = Orientation::horizontal);
  Orientation orientation;
  double spacing = 8;
  struct Insets {
    double top = 0, left = 0, bottom = 0, right = 0;
  } edgeInsets;
  // Where the arranged views lie across the stack: centred (the default), or at its leading
  // (left, top) or trailing edge.
  enum class Alignment { center, leading, trailing };
  Alignment alignment = Alignment::center;
  // gravityAreas: every view keeps its length; fill: the views with the lowest hugging priority
  // (when not all hug alike) take the length the stack has beyond the others, shared equally,
  // and give it back when the stack shrinks, down to the length they had when they were arranged.
  enum class Distribution { gravityAreas, fill };
  Distribution distribution = Distribution::gravityAreas;
  void addArrangedSubview(const std::shared_ptr<NSView>& view);
  const std::vector<std::shared_ptr<NSView>>& arrangedSubviews() const { return arranged_; }
  // The space after one arranged view instead of `spacing`.
  void setCustomSpacing(double spacing, const NSView& afterView);
  double customSpacingAfterView(const NSView& view) const;
  // How strongly an arranged view keeps its length along the stack (750 until set; 250 is low);
  // read by the fill distribution. It stands in for the view's own content-hugging priority.
  void setHuggingPriority(float priority, const NSView& view);
  float huggingPriority(const NSView& view) const;
  // An arranged view as wide (vertical stack) or as high (horizontal) as the stack within its
  // edge insets, following the stack when it resizes; it stands in for that constraint.
  void setFillsAcross(bool fills, const NSView& view);
  // Places the arranged views from the top (vertical) or the left (horizontal), across the
  // stack as `alignment` says.
  void layout();
  void setFrame(CGRect frame) override;

 private:
  NSStackView(Orientation orientation);
  struct Arranged {
    const NSView* view;
    std::optional<double> spacingAfter;
    float hugging = 750;
    bool fillsAcross = false;
    double minimumLength = 0;  // along the stack, when it was arranged
  };
  Arranged* arrangedEntry(const NSView& view);
  const Arranged* arrangedEntry(const NSView& view) const;
  std::vector<std::shared_ptr<NSView>> arranged_;
  std::vector<Arranged> entries_;
};

}  // namespace ui
