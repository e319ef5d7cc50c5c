/*
 * Numbers each present from 1 and keeps the newest ones in order, so a reader can poll with the
 * last number it saw.
 */
#include "vmm/display/vdisplay/VDisplayDirtyLog.h"

namespace davoz {

VDisplayDirtyLog::VDisplayDirtyLog(int64_t capacity) : capacity_(capacity < 2 ? 1 : capacity) {}

int64_t VDisplayDirtyLog::append(std::vector<VDisplayPCI::Rect> rects, double time) {
  std::lock_guard guard(lock_);
  ++seq_;
  frames_.push_back(Frame{seq_, time, std::move(rects)});
  while (static_cast<int64_t>(frames_.size()) > capacity_) frames_.pop_front();
  return seq_;
}

int64_t VDisplayDirtyLog::lastSeq() const {
  std::lock_guard guard(lock_);
  return seq_;
}

std::pair<std::vector<VDisplayDirtyLog::Frame>, bool> VDisplayDirtyLog::frames(int64_t after) const {
  std::lock_guard guard(lock_);
  std::vector<Frame> out;
  for (const auto& f : frames_)
    if (f.seq > after) out.push_back(f);
  // Numbers are consecutive: with 5 to 8 retained, after = 4 is complete (4 + 1 >= 5), while after
  // = 3 is not, as frame 4 was evicted.
  bool complete = after >= seq_ || (!frames_.empty() && after + 1 >= frames_.front().seq);
  return {std::move(out), complete};
}

}  // namespace davoz
