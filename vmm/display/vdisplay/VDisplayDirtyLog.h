#pragma once
// A bounded history of the frames presented from the paravirtual display: which rectangles
// changed in each present and when it was complete. The presenter appends on its queue; seamless
// mode reads on the main thread, asking for what is newer than the sequence number it last saw.
// One lock, never held while calling out.
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace davoz {

class VDisplayDirtyLog {
 public:
  struct Frame {
    int64_t seq = 0;
    double time = 0;
    std::vector<VDisplayPCI::Rect> rects;
    bool operator==(const Frame&) const = default;
  };

  // A capacity below 2 becomes 1.
  explicit VDisplayDirtyLog(int64_t capacity);

  int64_t capacity() const { return capacity_; }
  int64_t append(std::vector<VDisplayPCI::Rect> rects, double time);
  int64_t lastSeq() const;
  // The retained frames after `after`, oldest first, and whether none after it was evicted.
  std::pair<std::vector<Frame>, bool> frames(int64_t after) const;

 private:
  const int64_t capacity_;
  mutable std::mutex lock_;
  std::deque<Frame> frames_;
  int64_t seq_ = 0;
};

}  // namespace davoz
