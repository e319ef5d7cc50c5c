/*
 * Answers the driver's C calls from one current Venus object, mixing real work with canned
 * replies. Ring round trips, buffer imports and reference drops go through the renderer's function
 * tables, while resource properties, image requirements and allocation results come from values
 * set on the object. Allocations reach one shared method, whether plain, asynchronous, ordinary or
 * part of a dma-buf import, and it records what was asked. The object's lock guards the tables,
 * records and cache contents; a ring has its own lock for its sequence numbers.
 */
#include "guest/harness/Venus.h"

#include <algorithm>
#include <cstring>
#include <deque>

struct vn_ring {
  vn_renderer* renderer = nullptr;
  vn_renderer_sync* sync = nullptr;
  // The last value taken on this ring, guarded by lock. Round trips and asynchronous allocations
  // draw from the same counter.
  uint64_t seqno = 0;
  std::mutex lock;
};

struct vn_renderer_shmem_cache {
  vn_renderer* renderer;
  vn_renderer_shmem_cache_destroy_func destroy;
  std::deque<vn_renderer_shmem*> entries;  // most recently released first
};

namespace guestharness {

namespace {

Venus* g_currentVenus = nullptr;

}  // namespace

Venus::Venus() { g_currentVenus = this; }

Venus::~Venus() {
  if (g_currentVenus == this) g_currentVenus = nullptr;
}

Venus* Venus::current() { return g_currentVenus; }

size_t Venus::cachedRecords() const {
  std::lock_guard guard(lock_);
  size_t n = 0;
  // The map's keys are the live caches, so caches already finished add nothing.
  for (auto& [c, size] : cacheSizes_) n += c->entries.size();
  return n;
}

std::vector<Venus::HostAllocation> Venus::hostAllocations() const {
  std::lock_guard guard(lock_);
  return allocations_;
}

// Only the two record lists are emptied; configured answers and counters keep their values.
void Venus::forgetRecords() {
  std::lock_guard guard(lock_);
  allocations_ = {};
  dmaBufImports_ = {};
}

std::vector<int> Venus::dmaBufImports() const {
  std::lock_guard guard(lock_);
  return dmaBufImports_;
}

vn_ring* Venus::createRing(vn_renderer* renderer) {
  auto* ring = new vn_ring;
  ring->renderer = renderer;
  // A failed sync creation yields null and leaves liveRings unchanged.
  if (renderer->sync_ops.create(renderer, 0, 0, &ring->sync) != VK_SUCCESS) {
    delete ring;
    return nullptr;
  }
  ++rings_;
  return ring;
}

void Venus::destroyRing(vn_ring* ring) {
  if (!ring) return;
  ring->renderer->sync_ops.destroy(ring->renderer, ring->sync);
  delete ring;
  --rings_;
}

vn_renderer_shmem_cache* Venus::cacheInit(vn_renderer* renderer, vn_renderer_shmem_cache_destroy_func destroy) {
  auto* c = new vn_renderer_shmem_cache{renderer, destroy, {}};
  std::lock_guard guard(lock_);
  cacheSizes_[c] = 0;
  ++caches_;
  return c;
}

void Venus::cacheFini(vn_renderer_shmem_cache* cache) {
  std::deque<vn_renderer_shmem*> entries;
  {
    std::lock_guard guard(lock_);
    // The records are taken out under the lock but destroyed after it is released, because the
    // callback is outside code and lock_ is not recursive.
    entries.swap(cache->entries);
    cacheSizes_.erase(cache);
  }
  for (vn_renderer_shmem* s : entries) cache->destroy(cache->renderer, s);
  // The loop above still reads the callback and renderer from the cache, so it is freed last.
  delete cache;
  --caches_;
}

vn_renderer_shmem* Venus::cacheGet(vn_renderer_shmem_cache* cache, size_t size) {
  std::lock_guard guard(lock_);
  // Only an exact size matches: a request for 4096 bytes does not reuse an 8192-byte record. The
  // newest match wins, and the caller owns it once it is off the list.
  auto it = std::find_if(cache->entries.begin(), cache->entries.end(),
                         [&](vn_renderer_shmem* s) { return s->mmap_size == size; });
  if (it == cache->entries.end()) return nullptr;
  vn_renderer_shmem* s = *it;
  cache->entries.erase(it);
  return s;
}

bool Venus::cacheAdd(vn_renderer_shmem_cache* cache, vn_renderer_shmem* shmem) {
  std::lock_guard guard(lock_);
  // On false the record still belongs to the caller. A full cache evicts nothing: with the default
  // capacity of 8, the ninth record is refused.
  if (cacheRefuses || cache->entries.size() >= cacheCapacity) return false;
  cache->entries.push_front(shmem);
  return true;
}

VkResult Venus::roundtrip(vn_ring* ring) {
  ++roundtrips_;
  // A forced failure still counts as a round trip but touches neither the ring nor the renderer.
  if (failRoundtrip) return *failRoundtrip;
  // Held through submit and wait, so values are submitted in the order they were taken.
  std::lock_guard guard(ring->lock);
  // A batch on the ring whose sync the host's completion of everything before it signals.
  static const uint8_t kBatch[16] = {};
  // If an asynchronous allocation took 1, this round trip signals and waits for 2. The number is
  // used up even when the submit fails.
  const uint64_t value = ++ring->seqno;
  vn_renderer_sync* syncs[1] = {ring->sync};
  uint64_t values[1] = {value};
  vn_renderer_submit_batch batch{kBatch, sizeof kBatch, 0, syncs, values, 1};
  vn_renderer_submit submit{nullptr, 0, &batch, 1};
  VkResult r = ring->renderer->ops.submit(ring->renderer, &submit);
  if (r != VK_SUCCESS) return r;
  vn_renderer_wait wait{false, UINT64_MAX, syncs, values, 1};
  return ring->renderer->ops.wait(ring->renderer, &wait);
}

VkResult Venus::resourceProperties(uint32_t resId, VkMemoryResourcePropertiesMESA* out) {
  std::lock_guard guard(lock_);
  // The forced failure wins, then the table entry, then the fallback for unlisted resources. On
  // failure out is not written.
  if (failResourceProperties) return *failResourceProperties;
  auto it = resourceTypeBits.find(resId);
  if (it == resourceTypeBits.end() && !otherResourceTypeBits) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  out->memoryTypeBits = it == resourceTypeBits.end() ? *otherResourceTypeBits : it->second;
  return VK_SUCCESS;
}

void Venus::setImageRequirements(VkImage image, VkMemoryRequirements r) {
  std::lock_guard guard(lock_);
  imageRequirements[image] = r;
}

bool Venus::imageMemoryRequirements(VkImage image, VkMemoryRequirements* out) {
  std::lock_guard guard(lock_);
  auto it = imageRequirements.find(image);
  if (it == imageRequirements.end()) return false;
  *out = it->second;
  // An entry with neither size nor type bits counts as no reply, although out has been filled with
  // it.
  return out->size != 0 || out->memoryTypeBits != 0;
}

VkResult Venus::allocate(vn_ring* ring, const VkMemoryAllocateInfo* info, vn_device_memory* memory, bool async,
                         uint64_t* seqno) {
  HostAllocation a;
  a.size = info->allocationSize;
  a.typeIndex = info->memoryTypeIndex;
  a.async = async;
  const auto* s = static_cast<const VkBaseInStructure*>(info->pNext);
  // The walk stops after 64 structures, so a chain that loops back on itself still ends.
  for (int i = 0; s && i < 64; ++i, s = s->pNext) {
    a.chain.push_back(s->sType);
    if (s->sType == VK_STRUCTURE_TYPE_IMPORT_MEMORY_RESOURCE_INFO_MESA)
      a.resourceId = reinterpret_cast<const VkImportMemoryResourceInfoMESA*>(s)->resourceId;
    if (s->sType == VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO)
      a.dedicated = *reinterpret_cast<const VkMemoryDedicatedAllocateInfo*>(s);
  }
  std::lock_guard guard(lock_);
  // A refused allocation is not recorded, takes no sequence number and leaves host_allocated as it
  // was.
  if (failAllocation) return *failAllocation;
  if (async && ring) {
    // The ring's lock is taken inside lock_ here; code that needs both must keep that order or
    // risk a deadlock.
    std::lock_guard ringGuard(ring->lock);
    a.seqno = ++ring->seqno;
    *seqno = a.seqno;
  }
  memory->host_allocated = true;
  allocations_.push_back(a);
  return VK_SUCCESS;
}

// Makes the guest-side object only; host_allocated is set later, when allocate succeeds for it.
vn_device_memory* Venus::memoryCreate(const VkMemoryAllocateInfo* info) {
  auto* m = new vn_device_memory{};
  m->size = info->allocationSize;
  m->type_index = info->memoryTypeIndex;
  ++memories_;
  return m;
}

void Venus::memoryDestroy(VkDevice device, vn_device_memory* memory) {
  if (!memory) return;
  // The object's buffer reference is dropped first, while base_bo can still be read. Memory
  // without a buffer skips this.
  if (memory->base_bo) vn_renderer_bo_unref(device->renderer, memory->base_bo);
  delete memory;
  --memories_;
}

VkResult Venus::importDmaBuf(VkDevice device, vn_device_memory* memory, const VkMemoryAllocateInfo* info, int fd) {
  {
    std::lock_guard guard(lock_);
    // Noted before the attempt, so failed imports show up in dmaBufImports too.
    dmaBufImports_.push_back(fd);
  }
  vn_renderer* r = device->renderer;
  vn_renderer_bo* bo = nullptr;
  VkResult result = r->bo_ops.create_from_dma_buf(r, info->allocationSize, fd, 0, &bo);
  if (result != VK_SUCCESS) return result;
  result = allocate(device->primary_ring, info, memory, false, nullptr);
  if (result != VK_SUCCESS) {
    // base_bo has not been set yet, so memoryDestroy will not drop this reference a second time.
    // The descriptor stays open for the caller on both failure paths.
    vn_renderer_bo_unref(r, bo);
    return result;
  }
  memory->base_bo = bo;
  // A successful import owns the descriptor.
  _close(fd);
  return VK_SUCCESS;
}

VkResult Venus::ordinaryAllocate(VkDevice device, vn_device_memory* memory, const VkMemoryAllocateInfo* info) {
  ++ordinary_;
  return allocate(device->primary_ring, info, memory, false, nullptr);
}

}  // namespace guestharness

using guestharness::Venus;

vn_renderer_shmem_cache* vn_renderer_shmem_cache_init(vn_renderer* renderer,
                                                      vn_renderer_shmem_cache_destroy_func destroy) {
  Venus* v = Venus::current();
  // With no current Venus the caller gets a null cache; the other calls that forward to Venus need
  // one to exist.
  return v ? v->cacheInit(renderer, destroy) : nullptr;
}

void vn_renderer_shmem_cache_fini(vn_renderer_shmem_cache* cache) { Venus::current()->cacheFini(cache); }

vn_renderer_shmem* vn_renderer_shmem_cache_get(vn_renderer_shmem_cache* cache, size_t size) {
  return Venus::current()->cacheGet(cache, size);
}

bool vn_renderer_shmem_cache_add(vn_renderer_shmem_cache* cache, vn_renderer_shmem* shmem) {
  return Venus::current()->cacheAdd(cache, shmem);
}

void vn_renderer_bo_unref(vn_renderer* renderer, vn_renderer_bo* bo) {
  // Going from 2 to 1 keeps the buffer; going from 1 to 0 destroys it. Acquire-release ordering
  // makes other holders' earlier writes visible to the thread that destroys it.
  if (__atomic_sub_fetch(&bo->refcount, 1, __ATOMIC_ACQ_REL) == 0) renderer->bo_ops.destroy(renderer, bo);
}

VkResult vn_ring_roundtrip(vn_ring* ring) { return Venus::current()->roundtrip(ring); }

VkResult vn_call_vkGetMemoryResourcePropertiesMESA(vn_ring*, VkDevice, uint32_t res_id,
                                                   VkMemoryResourcePropertiesMESA* properties) {
  return Venus::current()->resourceProperties(res_id, properties);
}

bool vn_call_vkGetImageMemoryRequirements(vn_ring*, VkDevice, VkImage image, VkMemoryRequirements* requirements) {
  return Venus::current()->imageMemoryRequirements(image, requirements);
}

VkResult vn_call_vkAllocateMemory(vn_ring* ring, VkDevice, const VkMemoryAllocateInfo* info,
                                  vn_device_memory* memory) {
  // The null sequence pointer is fine because allocate writes through it only for asynchronous
  // calls.
  return Venus::current()->allocate(ring, info, memory, false, nullptr);
}

VkResult vn_async_vkAllocateMemory(vn_ring* ring, VkDevice, const VkMemoryAllocateInfo* info,
                                   vn_device_memory* memory, uint64_t* ring_seqno) {
  return Venus::current()->allocate(ring, info, memory, true, ring_seqno);
}

vn_device_memory* vn_device_memory_create(VkDevice, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*) {
  return Venus::current()->memoryCreate(info);
}

void vn_device_memory_destroy(VkDevice device, vn_device_memory* memory, const VkAllocationCallbacks*) {
  Venus::current()->memoryDestroy(device, memory);
}

VkResult vn_device_memory_import_dma_buf(VkDevice device, vn_device_memory* memory, const VkMemoryAllocateInfo* info,
                                         int fd) {
  return Venus::current()->importDmaBuf(device, memory, info, fd);
}

VkResult vn_device_memory_alloc(VkDevice device, vn_device_memory* memory, const VkMemoryAllocateInfo* info) {
  return Venus::current()->ordinaryAllocate(device, memory, info);
}

void vn_device_memory_init_wsi(VkDevice, vn_device_memory* memory) { memory->wsi_initialised = true; }
