/*
 * Passes each offer and flush to whichever of the two writers exists.
 */
#include "pivla/window/PreviewWriters.h"

#include <limits>

namespace pivla {

// The snapshot's width limit is the largest int, so targetSize keeps its scale at 1 and the
// picture is written at full size.
PreviewWriters::PreviewWriters(const std::optional<std::string>& preview, const std::optional<std::string>& snapshot,
                               davoz::HVPerf::Counters* perf)
    : preview_(PreviewWriter::fromValue(preview, 480, 2.0, perf)),
      snapshot_(PreviewWriter::fromValue(snapshot, std::numeric_limits<int>::max(), 1.0, perf)) {}

void PreviewWriters::offer(const FrameSource& source) const {
  if (snapshot_) snapshot_->offer(source);
  if (preview_) preview_->offer(source);
}

void PreviewWriters::flush() const {
  if (snapshot_) snapshot_->flush();
  if (preview_) preview_->flush();
}

}  // namespace pivla
