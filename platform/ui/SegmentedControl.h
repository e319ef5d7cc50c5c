#pragma once
// A row of segments, each with a label or an image.
//
// Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Control.h"

namespace ui {

class NSSegmentedControl : public NSControl {
 public:
  enum class Tracking { selectOne, selectAny, momentary };
  static std::shared_ptr<NSSegmentedControl> make(const std::vector<std::string>& labels,
                                                  Tracking tracking = Tracking::selectOne);
  int segmentCount() const { return int(labels_.size()); }
  std::string labelForSegment(int segment) const;
  // Each segment's own tool tip (a segment outside the control takes none); tests read it back.
  void setToolTipForSegment(const std::string& toolTip, int segment);
  std::string toolTipForSegment(int segment) const;
  // A segment's picture, shown instead of its label; the image's accessibility description is
  // what a screen reader reads for the segment. Tests read the picture back.
  void setImageForSegment(std::shared_ptr<NSImage> image, int segment);
  std::shared_ptr<NSImage> imageForSegment(int segment) const;
  // A segment of its own switched off: drawn disabled and deaf to clicks while the rest of the
  // control works. A segment outside the control is never enabled.
  void setEnabledForSegment(bool enabled, int segment);
  bool isEnabledForSegment(int segment) const;
  int selectedSegment() const { return selected_; }
  void setSelectedSegment(int segment);
  // A user click on a segment.
  void clickSegment(int segment);

 private:
  NSSegmentedControl(std::vector<std::string> labels, Tracking tracking);
  std::vector<std::string> labels_;
  std::vector<std::string> toolTips_;
  std::vector<std::shared_ptr<NSImage>> images_;
  std::vector<bool> segmentEnabled_;
  Tracking tracking_;
  int selected_ = -1;
};

}  // namespace ui
