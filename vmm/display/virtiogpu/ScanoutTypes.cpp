/*
 * Formats the frame counters as one line of key=value text, with summed nanoseconds shown as mean
 * milliseconds per event.
 */
#include "vmm/display/virtiogpu/ScanoutTypes.h"

#include <cstdio>

namespace davoz::gpu {

namespace {

// Divides the sum by the count and then by 1e6, so 5000000 ns over 2 events gives 2.500. Without
// events it returns a dash, which avoids a division by zero.
std::string average(uint64_t ns, int64_t count) {
  if (count == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f",
                static_cast<double>(ns) / static_cast<double>(count) / 1e6);
  return text;
}

}  // namespace

std::string ScanoutStats::summary() const {
  std::string viewList;
  for (auto& [name, count] : views) {
    if (!viewList.empty()) viewList += ",";
    viewList += name + ":" + std::to_string(count);
  }
  auto n = [](int64_t v) { return std::to_string(v); };
  // flip_hold_ms is the mean over flipsReleased, a counter that the line itself does not print.
  return "scanout: blob_set=" + n(blobScanouts) + " blob_frames=" + n(blobFrames) +
         " zero_copy=" + n(zeroCopyFrames) + " converted=" + n(convertedFrames) + " " +
         "gather_frames=" + n(gatherFrames) + " gather_bytes=" + n(gatherBytes) + " views=[" +
         viewList + "] view_fail=" + n(viewFailures) +
         " blob_flush_ms=" + average(blobFlushNs, blobFrames) + " " + "t2d=" + n(transfers2D) +
         " t2d_bytes=" + n(transferBytes2D) + " t2d_ms=" + average(transferNs2D, transfers2D) +
         " " + "frames2d=" + n(frames2D) + " flush2d_ms=" + average(flushNs2D, frames2D) + " " +
         "gpu_frames=" + n(gpuFrames) + " gpu_done=" + n(gpuDone) +
         " flips_held=" + n(flipsHeld) + " flips_forced=" + n(flipsForced) + " " +
         "flip_hold_ms=" + average(flipHoldNs, flipsReleased);
}

}  // namespace davoz::gpu
