#pragma once
// What the virtio-gpu PCI device needs of the host 3D layer: routing of control requests,
// deferred completions behind fences, blob sources for scan-out, the host-visible window, and
// the callbacks through which the layer shows and flushes blob scan-outs. The layer itself
// (contexts, renderers, fences) implements this interface in its own subsystem.
//
// Threading: every member is called with the device's lock held, except onDeferredReady, which
// the layer calls from any thread. The layer calls onScanoutBlob, onFlush3D and onResourceUnref
// from inside route(), on the device's thread and under its lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vmm/gpu3d/GPU3DProtocol.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/pci/PCIFunction.h"

namespace davoz {

class VirtioGPU3D {
 public:
  using Entries = std::vector<std::pair<uint64_t, int64_t>>;

  // SET_SCANOUT_BLOB (virtio 1.2, 5.7.6.8): strides[0] and offsets[0] only.
  struct ScanoutBlob {
    uint32_t scanoutID = 0, resourceID = 0, width = 0, height = 0, format = 0;
    uint32_t x = 0, y = 0, w = 0, h = 0;  // rectangle
    uint32_t stride = 0, offset = 0;
    bool operator==(const ScanoutBlob&) const = default;

    // Nothing for a request shorter than 96 bytes.
    static std::optional<ScanoutBlob> parse(std::span<const uint8_t> request);
    // A known format, 1...16384 sizes, a stride of at least width × 4, a non-empty rectangle
    // inside the mode and a scan-out that fits in the blob.
    bool isValid(uint64_t blobSize) const;
    int64_t firstPixelOffset() const { return int64_t{offset} + int64_t{y} * stride + int64_t{x} * 4; }
    int64_t rectSpan() const { return int64_t{stride} * (int64_t{h} - 1) + int64_t{w} * 4; }
  };

  struct BlobSource {
    std::shared_ptr<GPU3DHostBlob> host;  // set: a host allocation
    Entries entries;                    // otherwise: guest entries
    uint64_t size = 0;
  };

  struct Answer {
    uint32_t type = 0;
    std::vector<uint8_t> body;
  };

  struct Completion {
    uint16_t head = 0;
    uint32_t written = 0;
    bool operator==(const Completion&) const = default;
  };

  using Factory =
      std::function<std::shared_ptr<VirtioGPU3D>(const GPU3DSettings&, GuestMemory&)>;
  // The layer for settings that turn 3D on (built by the host 3D subsystem); nothing otherwise.
  static std::shared_ptr<VirtioGPU3D> make(const GPU3DSettings& settings, GuestMemory& memory);
  // The factory of a board with or without a 64-bit PCI window (see GPU3DConfig::from).
  static Factory factory(bool pciWindow64);

  virtual ~VirtioGPU3D() = default;
  virtual const GPU3DConfig& config() const = 0;
  virtual size_t capsetCount() const = 0;
  // An answer for requests the layer owns; nothing leaves the request to the device.
  virtual std::optional<Answer> route(std::span<const uint8_t> request, uint8_t negotiated,
                                      const std::function<bool(uint32_t)>& isResource2D) = 0;
  // True when the layer keeps (head, written) until the request's fence retires (or, with
  // `hold`, until released).
  virtual bool deferCompletion(std::span<const uint8_t> request, uint32_t code, uint16_t head,
                               uint32_t written, bool hold) = 0;
  virtual std::vector<Completion> takeCompleted() = 0;
  virtual void releaseHeld(size_t count) = 0;
  virtual bool hasPending() const = 0;
  virtual bool lastRequestWasVsyncWait() const = 0;
  virtual void setHostVisibleBase(std::optional<uint64_t> base) = 0;
  virtual std::optional<BlobSource> blobSource(uint32_t resource) = 0;
  virtual void reset() = 0;

  // Installed by the machine assembly: map host memory into guest physical space (read and
  // write), and remove such a mapping.
  std::function<bool(uint8_t* host, uint64_t gpa, int64_t size)> mapper;
  std::function<void(uint64_t gpa, int64_t size)> unmapper;

  std::function<void()> onDeferredReady;
  std::function<void(uint32_t scanout, uint32_t resource, uint32_t x, uint32_t y, uint32_t width,
                     uint32_t height)>
      onScanout3D;
  std::function<void(std::optional<ScanoutBlob>)> onScanoutBlob;
  std::function<void(uint32_t resource, int x, int y, int width, int height)> onFlush3D;
  std::function<void(uint32_t resource)> onResourceUnref;
  std::function<std::string()> extraStats;
};

}  // namespace davoz
