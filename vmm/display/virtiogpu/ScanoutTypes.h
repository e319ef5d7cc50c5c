#pragma once
// What the virtio-gpu scan-out hands to the host: the scan-out itself, the changed rectangle of
// a frame, zero-copy blob frames the host GPU reads and releases later, and frame statistics.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vmm/gpu3d/VirtioGPU3D.h"

namespace davoz::gpu {

// Relative to the scan-out's top-left corner.
struct DirtyRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DirtyRect&) const = default;
};

struct Scanout {
  uint32_t resource = 0;  // 0: disabled
  int x = 0, y = 0, w = 0, h = 0;
  std::optional<VirtioGPU3D::ScanoutBlob> blob;  // set for a blob scan-out
  bool operator==(const Scanout&) const = default;
};

struct ScanoutBlobFrame {
  const uint8_t* base = nullptr;
  int64_t length = 0;
  int64_t offset = 0;  // of the top-left pixel from base
  int64_t stride = 0;
  int width = 0, height = 0;
  DirtyRect dirty;
  std::shared_ptr<void> owner;  // keeps the memory behind base alive
  std::function<void()> done;   // once, from any thread, when the host no longer reads it
};

struct ScanoutStats {
  int64_t blobScanouts = 0, blobFrames = 0, zeroCopyFrames = 0, gatherFrames = 0,
          convertedFrames = 0, gatherBytes = 0;
  std::map<std::string, int64_t> views;
  int64_t viewFailures = 0;
  uint64_t blobFlushNs = 0;
  int64_t transfers2D = 0, transferBytes2D = 0;
  uint64_t transferNs2D = 0;
  int64_t frames2D = 0;
  uint64_t flushNs2D = 0;
  int64_t gpuFrames = 0, gpuDone = 0, flipsHeld = 0, flipsReleased = 0, flipsForced = 0;
  uint64_t flipHoldNs = 0;
  bool operator==(const ScanoutStats&) const = default;

  std::string summary() const;
};

}  // namespace davoz::gpu
