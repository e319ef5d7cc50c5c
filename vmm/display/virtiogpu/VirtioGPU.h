#pragma once
// The virtio 1.x GPU (device type 16, modern interface only) of the UEFI machine, on whatever
// transport carries it (a VirtioPCIWindow there, with what VirtioGPUPCI says it is on PCI):
// one scan-out, the 2D command set over guest-backed resources, blob resources in guest memory
// without 3D, EDID, flip pacing to the host's vsync, an optional 3D layer (possibly on a second,
// render-only function), and its suspend section.
//
// In its simple 2D mode (makeSimple2D) the same class is the small GPU of the Linux machine booted
// from a kernel image, carried by a VirtioMMIOWindow with what VirtioGPUMMIO says: the 2D command
// subset for one scan-out, pixels kept in host memory, and whole scan-out pictures handed to the
// host on every flush of the shown resource; no EDID, blobs, 3D, cursor or pacing, and a suspend
// record of its own (VirtioGPUSimple2D*.cpp).
//
// Threading: one lock (`lock_`) guards the device; the transport takes it around register access
// and calls the backend members with it held, so queue processing, command execution and frame
// delivery all run under it on the trapping vCPU thread. flipPacing, vsyncTick,
// setPreferredSize, the frame release and the completion drain take it themselves. windowLock_
// is taken alone or inside lock_, never the reverse. The frame sink and the frame callbacks run
// with lock_ held and must not call back into the device.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/DisplaySource.h"
#include "vmm/display/EDID.h"
#include "vmm/display/virtiogpu/Commands2D.h"
#include "vmm/display/virtiogpu/GuestBlobView.h"
#include "vmm/gpu3d/PixelFormats.h"
#include "vmm/display/virtiogpu/Resources2D.h"
#include "vmm/display/virtiogpu/ScanoutTypes.h"
#include "vmm/display/virtiogpu/VirtioGPUSettings.h"
#include "vmm/gpu3d/VirtioGPU3D.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/core/VirtioDevice.h"

namespace davoz {

class VirtioGPU : public VirtioDevice,
                     public DisplaySource,
                     public Snapshotable,
                     public std::enable_shared_from_this<VirtioGPU>,
                     private gpu::Commands2DTarget {
 public:
  using DirtyRect = gpu::DirtyRect;
  using Scanout = gpu::Scanout;
  using ScanoutBlobFrame = gpu::ScanoutBlobFrame;
  using ScanoutStats = gpu::ScanoutStats;
  using Resource = gpu::Resource2D;
  using FrameDirtyCallback =
      std::function<void(std::span<const uint8_t> pixels, int width, int height, DirtyRect)>;

  static constexpr uint64_t featureEDID = 0x2;
  static constexpr uint64_t featureResourceBlob = 0x8;
  static constexpr uint64_t deviceFeatures = 0x1'0000'0002;
  static constexpr uint32_t eventDisplay = 1;
  static constexpr uint32_t maxQueue = 256;
  static constexpr uint32_t maxDimension = 16384;
  static constexpr uint8_t hostVisibleRegion = 1;  // the shmid of the 3D layer's host-visible window
  static constexpr uint64_t maxFlipHoldNs = 100'000'000;
  static constexpr size_t maxBlobs = 4096;
  static constexpr const char* blockerText =
      "3D hızlandırma (GPU3D/Venus) açık: host Vulkan/virglrenderer bağlamları ve misafire "
      "eşlenmiş GPU blob'ları serileştirilemez — askıya almak için 3D'yi kapatın";

  struct FlipHold {
    uint64_t epoch = 0;
    bool flip = false;
    uint16_t head = 0;
    uint32_t written = 0;
    uint64_t since = 0;
  };

  // Never fails: sizes are clamped. The cursor queue starts at the settings' size
  // (VirtioGPUSettings::cursorQueueSize). `requireEDID`: a driver that does not take EDID is
  // refused unless it uses message interrupts.
  // `gpu3d` is the host 3D layer, made for the settings' 3D part (VirtioGPU3D::make), or none;
  // `clock` gives the monotonic time of flip holds and statistics.
  static std::shared_ptr<VirtioGPU> make(int width, int height, double ppi, bool requireEDID, bool renderOnly,
                                         const VirtioGPUSettings& settings, std::shared_ptr<VirtioGPU3D> gpu3d,
                                         base::Clock& clock = base::HostClock::shared());

  // The GPU in its simple 2D mode, `width` × `height` clamped to 1...16384: VERSION_1 only, a
  // read-only configuration and no statistics. `trace` (HV_TRACE) logs each control command.
  static std::shared_ptr<VirtioGPU> makeSimple2D(int width, int height, bool trace = false);
  bool simple2D() const { return simple2D_; }
  // The simple 2D GPU's record: its size, what `registers` writes (the transport's registers,
  // where its virtio-mmio record keeps them), then its own state with the transport's `queues`.
  // Takes the lock and calls `registers` with it held.
  void saveSimple2D(StateWriter& writer, std::span<const VirtQueueState> queues,
                    const std::function<void(StateWriter&)>& registers);
  // Reads such a record back: `registers` reads its part and returns what takes it, run with the
  // lock held once the whole record is checked (its page lists against `memory`, when there is
  // one) and the queues are put into `queues`.
  void restoreSimple2D(StateReader& reader, std::span<VirtQueueState> queues, GuestMemory* memory,
                       const std::function<std::function<void()>(StateReader&)>& registers);

  static int maxModePixels(std::optional<uint64_t> hostVisibleBytes) {
    return EDID::maxModePixels(hostVisibleBytes);
  }
  static std::optional<EDID::Size> edidNative(std::optional<EDID::Size> requested, int maxPixels) {
    return EDID::nativeSize(requested, maxPixels);
  }
  static std::vector<uint8_t> makeEDID(int width, int height, double ppi,
                                       std::optional<EDID::Size> native, int maxPixels) {
    return EDID::make(width, height, ppi, native, maxPixels);
  }
  static EDID::Size edidPreferredSize(int width, int height, int maxPixels) {
    return EDID::preferredSize(width, height, maxPixels);
  }

  // What any transport carries of the GPU: two queues, 16 bytes of configuration and the 3D
  // layer's host-visible window as its shared-memory region.
  VirtioDeviceShape virtioShape();
  // The clock the GPU times its work with (fixed at creation).
  base::Clock& clock() const { return clock_; }

  // VirtioDevice (lock held, except sharedMemoryPlaced)
  uint64_t offeredFeatures() const override { return simple2D_ ? featureVersion1 : offered_; }
  bool acceptFeatures(uint64_t features) const override;
  std::vector<uint8_t> configBytes() override;
  void writeConfig(int offset, int size, uint64_t value) override;
  void notifyQueue(int queue) override;
  void resetDevice() override;
  // Places or removes the 3D layer's host-visible window: it is used only where the guest may
  // map it (aligned, inside a PCI memory window).
  void sharedMemoryPlaced(std::optional<uint64_t> guestAddress) override;

  // Host side. The window takes frames through the frame sink and onScanoutBlobFrame; the
  // changed rectangle and the scan-out switch are offered to any other consumer (tools, tests),
  // with the same calling rules as the sink.
  void setOnFrameDirty(FrameDirtyCallback f);
  void setOnScanoutChange(std::function<void(bool)> f);
  void setOnDisplayOwnershipChange(std::function<void(bool)> f);
  void setOnScanoutBlobFrame(std::function<bool(const ScanoutBlobFrame&)> f);
  // Told, with the reason, when a driver's bring-up starts (a device reset: true) and when it
  // ends (the first scan-out: false), with the lock held; a register access trace follows it.
  void setOnBringUp(std::function<void(bool starting, const std::string& reason)> f);
  bool flipPacing();
  void setFlipPacing(bool on);
  void vsyncTick();
  // True when the size changed; the guest then sees a display event.
  bool setPreferredSize(int width, int height);
  EDID::Size preferredSize();
  // Read-only views of the scan-out state (tests and diagnostics).
  bool isScanoutActive();
  ScanoutStats scanoutStats();
  uint64_t negotiatedFeatures();
  // The 3D layer's statistics text: the scan-out summary.
  std::string scanoutStatsText();

  const std::shared_ptr<VirtioGPU3D>& gpu3d() const { return gpu3d_; }
  bool blob2D() const { return blob2D_; }
  bool renderOnly() const { return renderOnly_; }
  bool isResource2D(uint32_t id) const { return resources_.contains(id); }

  // Snapshotable
  std::string snapshotKind() const override {
    return blob2D_ ? "virtio-gpu-blob" : "virtio-gpu";
  }
  std::optional<std::string> snapshotBlocker() const override;
  void snapshotQuiesce() override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

 private:
  using Entries = std::vector<std::pair<uint64_t, int64_t>>;
  struct Blob2D {
    Entries entries;
    uint64_t size = 0;
  };
  // A blob's host view: a guest view, or the 3D layer's host allocation.
  struct BlobPixels {
    std::shared_ptr<GuestBlobView> guest;
    std::shared_ptr<GPU3DHostBlob> host;
    const uint8_t* pointer() const { return guest ? guest->pointer() : host->pointer; }
    int64_t length() const { return guest ? guest->size() : static_cast<int64_t>(host->size); }
    std::string name() const { return guest ? GuestBlobView::toString(guest->mode()) : "host3d"; }
  };

  explicit VirtioGPU(base::Clock& clock);
  void installGPU3DCallbacks();
  void raiseConfigChangeLocked();

  // Commands (VirtioGPUCommands.cpp).
  // A request queue as the device walks it: a chain still going after queue-size descriptors
  // (a loop) is cut there and runs with what was gathered.
  std::optional<VirtQueue> openRequestQueue(VirtQueueState& state) const;
  std::optional<uint32_t> processRequestLocked(DescriptorChain& chain);
  std::pair<uint32_t, std::vector<uint8_t>> executeCommandLocked(std::span<const uint8_t> req);
  uint32_t createBlobLocked(std::span<const uint8_t> req);
  uint32_t setScanoutBlobLocked(std::span<const uint8_t> req);

  // gpu::Commands2DTarget (lock held; VirtioGPUCommands.cpp).
  gpu::Resources2D& resources2D() override { return resources_; }
  GuestMemory& guestMemory() override { return *memory(); }
  DisplayInfo displayInfo() override { return {width_, height_, !renderOnly_}; }
  uint32_t scanoutResource() override { return scanout_.resource; }
  void setScanout(uint32_t resource, uint32_t x, uint32_t y, uint32_t w, uint32_t h) override;
  void flushed(uint32_t resource, uint32_t x, uint32_t y, uint32_t w, uint32_t h) override;
  bool idTakenElsewhere(uint32_t id) override { return blobs2D_.count(id) != 0; }
  void transferred(int64_t bytes) override;
  uint8_t acceptedLowFeaturesLocked() const;
  bool acceptedLocked(uint64_t feature) const;

  // Scan-out (VirtioGPUScanout.cpp).
  void applyScanoutLocked(const Scanout& s);
  void presentResourceLocked(uint32_t id, int64_t x, int64_t y, int64_t w, int64_t h);
  void flushBlobScanoutLocked(uint32_t resource, int64_t x, int64_t y, int64_t w, int64_t h);
  BlobPixels* blobViewLocked(uint32_t resource);
  void presentBlobFrameLocked(const BlobPixels& view, int64_t x, int64_t y, int64_t w, int64_t h);
  void deliverLocked(std::span<const uint8_t> pixels, int w, int h, const DirtyRect& dirty);
  void convertIntoFrameBufLocked(const gpu::PixelFormat& f, const uint8_t* origin,
                                 size_t stride, const DirtyRect& dirty);
  void statsDueLocked();
  void frameReleased(uint64_t generation);

  // The simple 2D mode (VirtioGPUSimple2D.cpp, VirtioGPUSimple2DSnapshot.cpp).
  void processSimpleQueueLocked(uint32_t index);
  void deliverWholeScanoutLocked();
  void resumedSimple2D();

  // Pacing and completions (VirtioGPUPacing.cpp).
  std::optional<uint32_t> completionLocked(std::span<const uint8_t> req, uint32_t type,
                                           DescriptorChain& chain, uint32_t written);
  void releaseFlipsLocked(bool force);
  void completeUsedLocked(const std::vector<VirtioGPU3D::Completion>& list);
  void drainCompletions();
  void applyPendingWindowLocked();

  // Fixed at construction.
  base::Clock& clock_;
  uint64_t offered_ = deviceFeatures;
  bool requireEDID_ = false;
  bool renderOnly_ = false;
  std::vector<uint32_t> initialQueueSizes_;
  bool deferConfigIRQ_ = true;
  bool blob2D_ = false;
  double statsInterval_ = 0;
  double ppi_ = 96;
  std::optional<EDID::Size> edidNative_;
  int modeCapPixels_ = EDID::edidMaxModePixels;
  bool commandLog_ = false;
  bool simple2D_ = false;
  bool simpleTrace_ = false;

  mutable std::mutex lock_;
  std::shared_ptr<VirtioGPU3D> gpu3d_;
  gpu::Resources2D resources_;
  std::map<uint32_t, Blob2D> blobs2D_;
  std::map<uint32_t, BlobPixels> blobPixels_;
  std::map<uint16_t, DescriptorChain> deferred_;  // chains whose completion waits

  FrameDirtyCallback onFrameDirty_;
  std::function<void(bool)> onScanoutChange_;
  std::function<void(bool)> onDisplayOwnershipChange_;
  std::function<bool(const ScanoutBlobFrame&)> onScanoutBlobFrame_;
  std::function<void(bool starting, const std::string& reason)> onBringUp_;
  bool displayOwned_ = false;
  bool pacing_ = false;
  uint64_t vsyncEpoch_ = 0;
  std::vector<FlipHold> flipHolds_;
  int framesInFlight_ = 0;
  uint64_t frameGeneration_ = 0;
  bool requestFlushedBlobScanout_ = false;
  uint64_t transferStart_ = 0;  // clock of the TRANSFER_TO_HOST_2D being served

  Scanout scanout_;
  bool scanoutActive_ = false;
  bool blobNeedsFull_ = true;
  ScanoutStats stats_;
  std::optional<uint64_t> lastStatsLog_;
  std::vector<uint8_t> frameBuf_;
  bool frameBufValid_ = false;
  uint32_t eventsRead_ = 0;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> edid_;
  bool scanoutEverActive_ = false;
  bool configIRQDeferred_ = false;

  std::mutex windowLock_;
  std::optional<std::optional<uint64_t>> pendingWindowBase_;

  // Configuration changes made before a transport carried the GPU; the transport counts them then.
  uint8_t generationsBeforeBus_ = 0;
};

}  // namespace davoz
