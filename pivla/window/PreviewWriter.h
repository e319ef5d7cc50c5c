#pragma once
// Keeps a small picture of the guest screen on disk for other processes: frames offered at
// display rate become PNG files written at most once per interval, off the main thread, each
// replacing the file by rename. HV_PREVIEW names the scaled preview (480 wide, every 2 s),
// HV_SNAPSHOT a full-size picture (every 1 s); each writer exists only when its setting is set
// and not empty. The run's two writers are a PreviewWriters, kept by the run's state.
//
// Threads: offer from any thread (a lock round and a closure swap); pictures are made, encoded
// and written on the writer's serial queue "pivla.preview"; flush waits for that queue.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/graphics/CGImage.h"
#include "platform/runloop/DispatchQueue.h"

#include "vmm/machine/HVPerf.h"

namespace pivla {

// Called on the writer's queue: the picture to write, or nothing.
using FrameSource = std::function<std::shared_ptr<const graphics::CGImage>()>;

class PreviewWriter {
 public:
  // Each write is timed into the "preview" stage of `perf` (none: not timed), which outlives the
  // writer.
  PreviewWriter(std::string path, int maxWidth, double interval, davoz::HVPerf::Counters* perf = nullptr);

  // A writer for the path in `value`, or nothing when it is absent or empty.
  static std::unique_ptr<PreviewWriter> fromValue(const std::optional<std::string>& value, int maxWidth,
                                                  double interval, davoz::HVPerf::Counters* perf = nullptr);

  const std::string& path() const { return path_; }
  void offer(FrameSource source);
  // Writes the last offered frame again, synchronously; not from the writer's queue.
  void flush();
  void setSuppressed(bool suppressed);
  bool suppressed() const;

  // The target size: scaled down to maxWidth (never up), rounded, at least 1 × 1.
  static std::pair<int, int> targetSize(int width, int height, int maxWidth);

 private:
  void write(const graphics::CGImage& image);
  void fireDeferred();
  double now() const;

  const std::string path_;
  const int maxWidth_;
  const double interval_;
  davoz::HVPerf::Counters* const perf_;
  mutable std::mutex lock_;
  // Never written yet: the first offer writes at once whatever the clock reads.
  double lastWrite_ = -std::numeric_limits<double>::infinity();
  bool busy_ = false;
  bool deferred_ = false;
  bool dirty_ = false;
  FrameSource latest_;
  bool suppressed_ = false;
  std::shared_ptr<runloop::DispatchQueue> queue_;
};

// The PNG bytes of a picture, or nothing when encoding fails.
std::optional<std::vector<uint8_t>> encodePNG(const graphics::CGImage& image);

// Writes `bytes` to a temporary file beside `path` (".<name>.<pid>.tmp", created exclusively,
// without following a link, mode 0600), then renames it onto `path`. On any failure the
// temporary file is removed and `path` is left as it was.
bool writeFileReplacing(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace pivla
