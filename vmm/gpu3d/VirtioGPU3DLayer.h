#pragma once
// The 3D half of the virtio-gpu device: contexts, 3D and blob resources, the host-visible window,
// fence timelines and deferred completions, statistics. It answers the 3D, capset and blob
// commands and the 2D commands that name its own resources, and hands the work to a renderer.
//
// Threading: everything runs on the thread that processes the control queue, under the device's
// lock, except the renderer's fence reports, which may come from the renderer's thread and touch
// only the fence book under its own lock. Lock order: device lock, then the fence book's lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Log.h"
#include "vmm/gpu3d/VirtioGPU3D.h"
#include "vmm/gpu3d/GPU3DRenderer.h"
#include "vmm/gpu3d/GPU3DStats.h"

namespace davoz {

class VirtioGPU3DLayer final : public VirtioGPU3D {
 public:
  // TRANSFER_TO_HOST_3D to a resource made with these flags waits for vsync ("HVVS").
  static constexpr uint32_t vsyncResourceFlags = 0x48565653;
  static constexpr uint64_t featureBits = 0x19;  // VIRGL, RESOURCE_BLOB, CONTEXT_INIT
  static constexpr size_t maxContexts = 1024, maxResources = 65536, maxNameBytes = 64;
  static constexpr uint64_t hostBlobBudget = 4294967296ull;
  static constexpr int maxRejectLogs = 500;


  struct Context {
    uint32_t capset = 0;
    std::string name;
    std::set<uint32_t> resources;
  };
  struct Resource {
    bool isBlob = false;  // else classic (RESOURCE_CREATE_3D)
    uint32_t blobMem = 0, blobFlags = 0;
    uint64_t size = 0;
    std::shared_ptr<GPU3DHostBlob> host;
    std::optional<uint64_t> mappedAt;
    bool hasBacking = false;
    GuestRanges guestBacking;
    std::string kindText() const;
  };

  // The layer with a renderer built from `settings`; nothing when 3D is off. Holds the
  // memory for as long as the layer lives and lends the renderer a weak view of it.
  static std::shared_ptr<VirtioGPU3DLayer> make(const GPU3DSettings& settings, GuestMemory& memory,
                                                bool pciWindow64 = true);
  // Installs the layer's fence-retired handler on the renderer.
  static std::shared_ptr<VirtioGPU3DLayer> create(GPU3DConfig config,
                                                  std::shared_ptr<GPU3DRenderer> renderer,
                                                  int64_t hostPageSize);
  ~VirtioGPU3DLayer() override;

  // Routing: nothing when the 2D device must handle the request, else (response type, payload).
  std::optional<Answer> intercept(std::span<const uint8_t> request, uint64_t negotiated,
                                  const std::function<bool(uint32_t)>& isResource2D);

  // VirtioGPU3D.
  const GPU3DConfig& config() const override { return config_; }
  size_t capsetCount() const override { return renderer_->capsets().size(); }
  std::optional<Answer> route(std::span<const uint8_t> request, uint8_t negotiated,
                              const std::function<bool(uint32_t)>& isResource2D) override {
    return intercept(request, negotiated, isResource2D);
  }
  bool deferCompletion(std::span<const uint8_t> request, uint32_t code, uint16_t head,
                       uint32_t written, bool hold) override;
  std::vector<Completion> takeCompleted() override;
  void releaseHeld(size_t count) override;
  bool hasPending() const override { return !pending_.empty(); }
  bool lastRequestWasVsyncWait() const override { return lastRequestWasVsyncWait_; }
  void setHostVisibleBase(std::optional<uint64_t> base) override;
  std::optional<BlobSource> blobSource(uint32_t resource) override;
  void reset() override;

  // The virtio PCI shared-memory capability announcing the window behind `bar`.
  const std::shared_ptr<GPU3DRenderer>& renderer() const { return renderer_; }
  int64_t hostPageSize() const { return hostPageSize_; }
  uint32_t numCapsets() const { return static_cast<uint32_t>(capsetCount()); }
  // The layer's state as tests and diagnostics read it.
  int64_t contextCount() const { return static_cast<int64_t>(contexts_.size()); }
  int64_t resourceCount() const { return static_cast<int64_t>(resources_.size()); }
  bool owns(uint32_t resource) const { return resources_.count(resource) != 0; }
  const Resource* resource(uint32_t id) const;
  const Context* context(uint32_t id) const;
  bool isVsyncResource(uint32_t id) const { return vsyncResources_.count(id) != 0; }
  uint64_t hostBlobBytes() const { return hostBlobBytes_; }
  std::optional<uint64_t> mappedOffset(uint32_t resource) const;
  bool lastRequestCreatedFence() const { return lastRequestCreatedFence_; }

  // Fences (called by the renderer's sink on any thread); the queries below it are read-only
  // views for tests and diagnostics.
  void noteFenceRetired(uint32_t context, std::optional<uint8_t> ring, uint64_t fenceID);
  int64_t heldCompletionCount() const;
  int64_t pendingCompletionCount() const { return static_cast<int64_t>(pending_.size()); }
  std::optional<uint64_t> lastRetiredFence(uint32_t context, std::optional<uint8_t> ring) const;
  std::map<int64_t, uint64_t> retiredFences() const;

  // Statistics and diagnostics.
  GPU3DStats stats() const;
  double statsLogInterval = 0;  // seconds; 0: no summary line
  bool logRejects = false;
  base::Clock* clock = &base::HostClock::shared();
  std::shared_ptr<base::Logger> log = base::Logger::processShared();

 private:
  // The fence state the renderer's thread may touch, shared with the renderer's sink so that a
  // late report never reaches a destroyed layer.
  struct FenceBook {
    mutable std::mutex lock;
    VirtioGPU3DLayer* layer = nullptr;  // cleared when the layer goes
    std::map<int64_t, uint64_t> retired;  // highest retired fence per timeline key
    uint64_t retiredGlobal = 0;
    int64_t retiredCount = 0;
    int64_t pendingMirror = 0;
  };
  struct PendingCompletion {
    int64_t timeline = -1;
    uint64_t fenceID = 0;
    bool viaRenderer = false;
    uint16_t head = 0;
    uint32_t written = 0;
    bool held = false;
  };

  VirtioGPU3DLayer(GPU3DConfig config, std::shared_ptr<GPU3DRenderer> renderer,
                   int64_t hostPageSize);

  std::optional<Answer> filterVsyncResource(std::span<const uint8_t> req, uint32_t type,
                                            const std::function<bool(uint32_t)>& isResource2D);
  std::vector<uint8_t> execute(std::span<const uint8_t> req, uint32_t type,
                               const std::function<bool(uint32_t)>& isResource2D);
  Answer finish(std::span<const uint8_t> req, uint32_t type, std::optional<uint32_t> failure,
                std::vector<uint8_t> payload);
  void checkNewResourceID(uint32_t id, const std::function<bool(uint32_t)>& isResource2D) const;

  // Commands (GPU3DCommands.cpp).
  std::vector<uint8_t> capsetInfo(std::span<const uint8_t> req);
  std::vector<uint8_t> capset(std::span<const uint8_t> req);
  void createContext(std::span<const uint8_t> req);
  void destroyContext(std::span<const uint8_t> req);
  void attachToContext(std::span<const uint8_t> req, bool attach);
  void createResource3D(std::span<const uint8_t> req,
                        const std::function<bool(uint32_t)>& isResource2D);
  void attachBackingTo(std::span<const uint8_t> req);
  void detachBackingFrom(std::span<const uint8_t> req);
  void transfer2D(std::span<const uint8_t> req);
  void transfer3D(std::span<const uint8_t> req, uint32_t type);
  void submit(std::span<const uint8_t> req);
  void unrefResource(std::span<const uint8_t> req);
  void scanout3D(std::span<const uint8_t> req);
  void flush(std::span<const uint8_t> req);

  // Blobs and the window (GPU3DBlobs.cpp).
  void createBlob(std::span<const uint8_t> req,
                  const std::function<bool(uint32_t)>& isResource2D);
  std::vector<uint8_t> mapBlob(std::span<const uint8_t> req);
  void unmapBlobCommand(std::span<const uint8_t> req);
  void scanoutBlob(std::span<const uint8_t> req);
  void unmapBlob(uint32_t resource);

  // Statistics (GPU3DLayerStats.cpp).
  void recordStats(std::span<const uint8_t> req, bool ok, std::optional<bool> fenced);
  void logReject(std::span<const uint8_t> req, uint32_t code);

  GPU3DConfig config_;
  std::shared_ptr<GPU3DRenderer> renderer_;
  int64_t hostPageSize_;
  std::shared_ptr<GuestMemory> memory_;  // non-owning; see make()
  std::map<uint32_t, Context> contexts_;
  std::map<uint32_t, Resource> resources_;
  uint64_t hostBlobBytes_ = 0;
  std::set<uint32_t> vsyncResources_;
  bool lastRequestWasVsyncWait_ = false;
  bool lastRequestCreatedFence_ = false;
  std::optional<uint64_t> hostVisibleBase_;
  std::shared_ptr<FenceBook> fences_ = std::make_shared<FenceBook>();
  std::vector<PendingCompletion> pending_;
  GPU3DStats statsStorage_;
  uint64_t lastStatsLogNanos_ = 0;
  bool statsLogged_ = false;  // lastStatsLog is still the distant past
  int rejectLogs_ = 0;
};

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string decodeUTF8Lossy(std::span<const uint8_t> bytes);

}  // namespace davoz
