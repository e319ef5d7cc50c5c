#pragma once
// The parts of the Venus driver (Mesa's) that the Windows back end extends, written from what
// the back end expects of them: the shared-memory cache, buffer references, memory objects and
// their other allocation paths, and the device's primary ring. The ring's round trip is a real
// batch through the renderer (down to the 3D driver and the host) and a wait on its sync; the
// host's answers to the calls Venus would encode on the ring (memory resource properties, image
// requirements, allocations) come from the tables a test fills, and the allocations the host
// was asked for are recorded with the chain they carried.
//
// One Venus is current at a time (the calls are plain C functions). Every cache, memory object
// and ring is counted until released.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "guest/vulkan-icd/vn_device.h"

namespace guestharness {

class Venus {
 public:
  Venus();
  ~Venus();
  Venus(const Venus&) = delete;
  Venus& operator=(const Venus&) = delete;
  static Venus* current();

  // Up to "The C entry points' bodies": the answers tests set and the counts and records they
  // read back.
  // The shared-memory cache keeps at most `cacheCapacity` records; with `cacheRefuses` it takes
  // none (as when Venus's cache is disabled).
  size_t cacheCapacity = 8;
  bool cacheRefuses = false;
  int liveCaches() const { return caches_; }
  size_t cachedRecords() const;

  // The host's answers.
  std::map<uint32_t, uint32_t> resourceTypeBits;  // resource id → memory type bits
  std::optional<uint32_t> otherResourceTypeBits;  // for resources not in the table
  std::optional<VkResult> failResourceProperties;
  std::map<VkImage, VkMemoryRequirements> imageRequirements;  // an image not here gets no reply
  void setImageRequirements(VkImage image, VkMemoryRequirements r);
  std::optional<VkResult> failAllocation;  // the host's allocation result
  std::optional<VkResult> failRoundtrip;

  // What the host was asked.
  struct HostAllocation {
    VkDeviceSize size = 0;
    uint32_t typeIndex = 0;
    std::optional<uint32_t> resourceId;
    std::optional<VkMemoryDedicatedAllocateInfo> dedicated;
    std::vector<VkStructureType> chain;  // structure types after the allocation info
    bool async = false;
    uint64_t seqno = 0;
  };
  std::vector<HostAllocation> hostAllocations() const;
  int roundtrips() const { return roundtrips_; }
  std::vector<int> dmaBufImports() const;  // descriptors Mesa's dma-buf import was given
  // Drops what the host was asked so far: a fuzz harness that runs without end keeps only each
  // input's.
  void forgetRecords();
  int ordinaryAllocations() const { return ordinary_; }
  int liveMemories() const { return memories_; }
  int liveRings() const { return rings_; }

  // The device's primary ring over `renderer` (its sync is the renderer's); tests make it where
  // Venus's device creation would.
  vn_ring* createRing(vn_renderer* renderer);
  void destroyRing(vn_ring* ring);

  // The C entry points' bodies.
  vn_renderer_shmem_cache* cacheInit(vn_renderer* renderer, vn_renderer_shmem_cache_destroy_func destroy);
  void cacheFini(vn_renderer_shmem_cache* cache);
  vn_renderer_shmem* cacheGet(vn_renderer_shmem_cache* cache, size_t size);
  bool cacheAdd(vn_renderer_shmem_cache* cache, vn_renderer_shmem* shmem);
  VkResult roundtrip(vn_ring* ring);
  VkResult resourceProperties(uint32_t resId, VkMemoryResourcePropertiesMESA* out);
  bool imageMemoryRequirements(VkImage image, VkMemoryRequirements* out);
  VkResult allocate(vn_ring* ring, const VkMemoryAllocateInfo* info, vn_device_memory* memory, bool async,
                    uint64_t* seqno);
  vn_device_memory* memoryCreate(const VkMemoryAllocateInfo* info);
  void memoryDestroy(VkDevice device, vn_device_memory* memory);
  VkResult importDmaBuf(VkDevice device, vn_device_memory* memory, const VkMemoryAllocateInfo* info, int fd);
  VkResult ordinaryAllocate(VkDevice device, vn_device_memory* memory, const VkMemoryAllocateInfo* info);

 private:
  mutable std::mutex lock_;
  std::atomic<int> caches_{0}, memories_{0}, rings_{0}, roundtrips_{0}, ordinary_{0};
  std::vector<HostAllocation> allocations_;
  std::vector<int> dmaBufImports_;
  std::map<vn_renderer_shmem_cache*, size_t> cacheSizes_;
};

}  // namespace guestharness
