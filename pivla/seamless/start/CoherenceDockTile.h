#pragma once
// The Dock tile in seamless mode: the foreground guest window's icon drawn large with the
// runner's own icon as a small badge in the lower right corner, and the text badge with the
// number of guest windows that ask for attention. The tile remembers what it shows, so it is
// redrawn only when that changes and the plain icon can be put back exactly.
//
// Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Layer.h"

namespace pivla::seamless {

class CoherenceDockTile {
 public:
  static constexpr int kSize = 256;

  // Both present: shows that guest icon; either absent: puts the plain application icon back.
  void show(std::optional<int> id, std::shared_ptr<ui::NSImage> icon);

  std::shared_ptr<ui::NSImage> base() const { return base_; }
  std::optional<int> shownID() const { return shownID_; }
  std::shared_ptr<ui::NSImage> shownIcon() const { return shownIcon_; }
  // How many tile pictures were drawn; tests read it to see a repeated icon not drawn again.
  int draws() const { return draws_; }

  // The tile picture: `guest` inset by 8 % on every side, `base` (when present) in the lower
  // right square of 38 %.
  static std::shared_ptr<ui::NSImage> compose(const ui::NSImage& guest, const ui::NSImage* base);

 private:
  std::shared_ptr<ui::NSImage> base_;
  std::optional<int> shownID_;
  std::shared_ptr<ui::NSImage> shownIcon_;
  int draws_ = 0;
};

// Sets the Dock tile's badge text; none removes it. Setting what is already there does nothing.
void setDockBadge(const std::optional<std::string>& text);

}  // namespace pivla::seamless
