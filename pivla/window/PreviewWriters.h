#pragma once
// The run's two preview writers: HV_PREVIEW's scaled preview (480 wide, every 2 s) and
// HV_SNAPSHOT's full-size picture (every 1 s), each present only when its setting is set and not
// empty. Made once from the runner's settings and kept by the run's state; the window's frame
// roads and the boot splash offer to them, and the exit path flushes them.
//
// Threads: the writers are fixed when made, so any thread may offer or flush.
#include <memory>
#include <optional>
#include <string>

#include "pivla/window/PreviewWriter.h"

namespace pivla {

class PreviewWriters {
 public:
  // Both writers time their writes into `perf` (none: not timed), which outlives them.
  PreviewWriters(const std::optional<std::string>& preview, const std::optional<std::string>& snapshot,
                 davoz::HVPerf::Counters* perf = nullptr);

  // Null when its setting is unset or empty.
  PreviewWriter* preview() const { return preview_.get(); }
  PreviewWriter* snapshot() const { return snapshot_.get(); }
  // Either writer exists.
  bool any() const { return preview_ || snapshot_; }

  // Offers a lazily made picture to each writer that exists.
  void offer(const FrameSource& source) const;
  // Writes the last offered frame of each again (the exit path).
  void flush() const;

 private:
  const std::unique_ptr<PreviewWriter> preview_;
  const std::unique_ptr<PreviewWriter> snapshot_;
};

}  // namespace pivla
