#pragma once
// The records that pass between the 3D command layer and a renderer, the virtio-gpu 3D constants
// the host uses (virtio 1.2, 5.7 GPU device: 3D, capset, context-init and blob commands), and the
// 3D configuration read from the runner's environment. Plain data, no threads.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vmm/gpu3d/GPU3DSettings.h"

namespace davoz {

namespace VirtioGPU3DProto {
// Feature bits.
inline constexpr uint64_t featureVirgl = 0x1, featureResourceUUID = 0x4, featureResourceBlob = 0x8,
                          featureContextInit = 0x10;
// 2D commands the 3D layer may answer.
inline constexpr uint32_t resourceUnref = 0x102, setScanout = 0x103, resourceFlush = 0x104,
                          transferToHost2D = 0x105, attachBacking = 0x106, detachBacking = 0x107,
                          getCapsetInfo = 0x108, getCapset = 0x109, resourceCreateBlob = 0x10c,
                          setScanoutBlob = 0x10d;
// 3D commands.
inline constexpr uint32_t ctxCreate = 0x200, ctxDestroy = 0x201, ctxAttachResource = 0x202,
                          ctxDetachResource = 0x203, resourceCreate3D = 0x204,
                          transferToHost3D = 0x205, transferFromHost3D = 0x206, submit3D = 0x207,
                          resourceMapBlob = 0x208, resourceUnmapBlob = 0x209;
// Responses.
inline constexpr uint32_t okNoData = 0x1100, okCapsetInfo = 0x1102, okCapset = 0x1103,
                          okMapInfo = 0x1106;
inline constexpr uint32_t errUnspec = 0x1200, errOutOfMemory = 0x1201, errInvalidScanout = 0x1202,
                          errInvalidResource = 0x1203, errInvalidContext = 0x1204,
                          errInvalidParameter = 0x1205;
// Header flags.
inline constexpr uint32_t flagFence = 1, flagInfoRingIdx = 2;
// Capability sets.
inline constexpr uint32_t capsetVirgl = 1, capsetVirgl2 = 2, capsetGfxstreamVulkan = 3,
                          capsetVenus = 4, capsetCrossDomain = 5, capsetDRM = 6;
// Blob memory kinds and flags.
inline constexpr uint32_t blobMemGuest = 1, blobMemHost3D = 2, blobMemHost3DGuest = 3;
inline constexpr uint32_t blobFlagMappable = 1, blobFlagShareable = 2, blobFlagCrossDevice = 4;
// Map cache kinds of RESOURCE_MAP_BLOB's map_info.
inline constexpr uint32_t mapCacheCached = 1, mapCacheUncached = 2, mapCacheWC = 3;
// Shared memory.
inline constexpr uint8_t shmIDHostVisible = 1, pciCapSharedMemoryCfg = 8;

inline constexpr size_t headerSize = 24;

// Little-endian fields of a guest request; bytes past the end of the request read as 0.
inline uint64_t readLE(std::span<const uint8_t> request, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    if (offset + i >= request.size()) break;
    v |= uint64_t{request[offset + i]} << (8 * i);
  }
  return v;
}
inline uint32_t u32(std::span<const uint8_t> request, size_t offset) {
  return static_cast<uint32_t>(readLE(request, offset, 4));
}
inline uint64_t u64(std::span<const uint8_t> request, size_t offset) {
  return readLE(request, offset, 8);
}
inline uint8_t u8(std::span<const uint8_t> request, size_t offset) {
  return static_cast<uint8_t>(readLE(request, offset, 1));
}
}  // namespace VirtioGPU3DProto

// Guest memory entries: (guest physical address, byte count), in request order.
using GuestRanges = std::vector<std::pair<uint64_t, int64_t>>;

struct GPU3DCapset {
  uint32_t id = 0;
  uint32_t maxVersion = 0;
  std::vector<uint8_t> data;
  bool operator==(const GPU3DCapset&) const = default;
};

struct GPU3DResource3DArgs {
  uint32_t target = 0, format = 0, bind = 0, width = 0, height = 0, depth = 0, arraySize = 0,
           lastLevel = 0, nrSamples = 0, flags = 0;
  bool operator==(const GPU3DResource3DArgs&) const = default;
};

struct GPU3DBox {
  uint32_t x = 0, y = 0, z = 0, w = 0, h = 0, d = 0;
  bool operator==(const GPU3DBox&) const = default;
};

struct GPU3DTransfer {
  GPU3DBox box;
  uint64_t offset = 0;
  uint32_t level = 0, stride = 0, layerStride = 0;
  bool operator==(const GPU3DTransfer&) const = default;
};

struct GPU3DBlobArgs {
  uint32_t resourceID = 0, ctxID = 0, blobMem = 0, blobFlags = 0;
  uint64_t blobID = 0;
  uint64_t size = 0;
  bool operator==(const GPU3DBlobArgs&) const = default;
};

// Host memory of a blob, shared by the renderer that made it, the resource table and the display
// that shows it. The release action runs once, when the last holder lets go.
class GPU3DHostBlob {
 public:
  GPU3DHostBlob(uint8_t* pointer, int64_t size, uint32_t mapInfo, std::function<void()> release)
      : pointer(pointer), size(size), mapInfo(mapInfo), release_(std::move(release)) {}
  ~GPU3DHostBlob() {
    if (release_) release_();
  }
  GPU3DHostBlob(const GPU3DHostBlob&) = delete;
  GPU3DHostBlob& operator=(const GPU3DHostBlob&) = delete;

  uint8_t* const pointer;
  const int64_t size;
  const uint32_t mapInfo;

 private:
  std::function<void()> release_;
};

// A refusal of the 3D layer or a renderer: the virtio-gpu response type to send.
class GPU3DFailure : public std::exception {
 public:
  explicit GPU3DFailure(uint32_t code) : code(code) {}
  uint32_t code;
  bool operator==(const GPU3DFailure& other) const { return code == other.code; }
  const char* what() const noexcept override { return "GPU3DFailure"; }

  static const GPU3DFailure unspec, outOfMemory, invalidResource, invalidContext,
      invalidParameter;
};

struct GPU3DConfig {
  uint64_t hostVisibleBytes = 0;  // a power of two MiB, or 0 for no window
  std::string renderer;           // lower-cased; "loopback" when unset
  std::optional<std::string> virglLibrary;
  std::optional<int32_t> virglFlags;  // the library's init flags when given
  bool hostVisibleBAR64 = false;

  static constexpr uint64_t defaultHostVisibleMiB = 1024, maxHostVisibleMiB = 2048,
                            maxHostVisibleMiB32 = 256;

  // Nothing unless the settings turn 3D on. Never fails: unusable sizes keep the default.
  // Without `pciWindow64` (the board has no 64-bit PCI window) the window stays below 4 GiB as
  // if the 64-bit BAR were refused.
  static std::optional<GPU3DConfig> from(const GPU3DSettings& settings, bool pciWindow64 = true);
  bool operator==(const GPU3DConfig&) const = default;
};

}  // namespace davoz
