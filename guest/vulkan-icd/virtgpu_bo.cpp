// Shared memory and buffer objects: host blobs created as allocations of the 3D driver, named by
// its allocation handle and mapped into the process by escape.
#include <cstdlib>
#include <cstring>

#include "guest/include/win32/Win32.h"
#include "guest/vulkan-icd/virtgpu_bytes.h"
#include "guest/vulkan-icd/virtgpu_d3dkmt.h"
#include "guest/vulkan-icd/vn_device.h"

namespace {

size_t align_blob(size_t size) { return (size + VIRTGPU_BLOB_ALIGN - 1) & ~size_t{VIRTGPU_BLOB_ALIGN - 1}; }

void destroy_allocation(virtgpu* gpu, D3DKMT_HANDLE alloc, D3DKMT_HANDLE resource) {
  D3DKMT_DESTROYALLOCATION d{};
  d.hDevice = gpu->device;
  d.hResource = resource;
  d.phAllocationList = resource ? nullptr : &alloc;
  d.AllocationCount = resource ? 0 : 1;
  NTSTATUS s = gpu->kmt.DestroyAllocation(&d);
  if (!NT_SUCCESS(s))
    vn_log(gpu->instance, "venus: D3DKMTDestroyAllocation(alloc=0x%x resource=0x%x) failed status=0x%lx", alloc,
           resource, static_cast<unsigned long>(static_cast<uint32_t>(s)));
}

void unmap_blob(virtgpu* gpu, D3DKMT_HANDLE handle) {
  uint8_t esc[SORVAN_ESC_SIZE] = {};
  put16(esc, SORVAN_ESC_RESOURCE_UNMAP_BLOB);
  put16(esc + 2, 4);
  put32(esc + 4, handle);
  virtgpu_d3dkmt_escape(gpu, esc, sizeof esc);
}

NTSTATUS resource_info(virtgpu* gpu, D3DKMT_HANDLE handle, uint32_t* res_id) {
  uint8_t esc[SORVAN_ESC_SIZE] = {};
  put16(esc, SORVAN_ESC_RESOURCE_INFO);
  put16(esc + 2, 8);
  put32(esc + 4, handle);
  NTSTATUS s = virtgpu_d3dkmt_escape(gpu, esc, sizeof esc);
  if (NT_SUCCESS(s)) *res_id = get32(esc + 8);
  return s;
}

vn_renderer_shmem* virtgpu_shmem_create(vn_renderer* renderer, size_t size) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  size = align_blob(size);
  if (gpu->shmem_cache) {
    if (vn_renderer_shmem* cached = vn_renderer_shmem_cache_get(gpu->shmem_cache, size)) {
      cached->refcount = 1;
      return cached;
    }
  }
  uint32_t res_id = 0;
  D3DKMT_HANDLE handle =
      virtgpu_d3dkmt_resource_create_blob(gpu, gpu->shmem_blob_mem, VIRTGPU_BLOB_FLAG_MAPPABLE, size, 0, &res_id);
  if (!handle) return nullptr;
  void* ptr = virtgpu_d3dkmt_map(gpu, handle, size, nullptr);
  if (!ptr) {
    destroy_allocation(gpu, handle, 0);
    return nullptr;
  }
  virtgpu_shmem* shmem = gpu->shmem_array->get(handle);
  *shmem = virtgpu_shmem{};
  shmem->base.refcount = 1;
  shmem->base.res_id = res_id;
  shmem->base.mmap_size = size;
  shmem->base.mmap_ptr = ptr;
  shmem->alloc_handle = handle;
  return &shmem->base;
}

void virtgpu_shmem_destroy(vn_renderer* renderer, vn_renderer_shmem* shmem) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  if (gpu->shmem_cache && vn_renderer_shmem_cache_add(gpu->shmem_cache, shmem)) return;
  virtgpu_shmem_destroy_now(renderer, shmem);
}

VkResult virtgpu_bo_create_from_device_memory(vn_renderer* renderer, size_t size, uint64_t mem_id,
                                              VkMemoryPropertyFlags flags, VkExternalMemoryHandleTypeFlags external,
                                              vn_renderer_bo** out) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  uint32_t blob_flags = 0;
  if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) blob_flags |= VIRTGPU_BLOB_FLAG_MAPPABLE;
  if (external) blob_flags |= VIRTGPU_BLOB_FLAG_SHAREABLE;
  if ((external & VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT) && gpu->supports_cross_device)
    blob_flags |= VIRTGPU_BLOB_FLAG_CROSS_DEVICE;
  uint32_t res_id = 0;
  D3DKMT_HANDLE handle = virtgpu_d3dkmt_resource_create_blob(gpu, gpu->bo_blob_mem, blob_flags, size, mem_id, &res_id);
  if (!handle) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  virtgpu_bo* bo = gpu->bo_array->get(handle);
  *bo = virtgpu_bo{};
  bo->base.refcount = 1;
  bo->base.res_id = res_id;
  bo->base.mmap_size = size;
  bo->alloc_handle = handle;
  bo->blob_flags = blob_flags;
  *out = &bo->base;
  return VK_SUCCESS;
}

VkResult virtgpu_bo_create_from_dma_buf(vn_renderer* renderer, size_t, int fd, VkMemoryPropertyFlags,
                                        vn_renderer_bo** out) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  std::lock_guard guard(*gpu->import_lock);
  D3DKMT_HANDLE alloc = 0;
  HANDLE nt = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (nt != INVALID_HANDLE_VALUE && nt && gpu->kmt.OpenResourceFromNtHandle) {
    D3DDDI_OPENALLOCATIONINFO2 info{};
    D3DKMT_OPENRESOURCEFROMNTHANDLE open{};
    open.hDevice = gpu->device;
    open.hNtHandle = nt;
    open.NumAllocations = 1;
    open.pOpenAllocationInfo2 = &info;
    if (NT_SUCCESS(gpu->kmt.OpenResourceFromNtHandle(&open))) alloc = info.hAllocation;
  }
  if (virtgpu_bo_create_from_alloc_handle(gpu, alloc, out) == VK_SUCCESS) return VK_SUCCESS;
  if (alloc && gpu->bo_array->get(alloc)->alloc_handle != alloc) destroy_allocation(gpu, alloc, 0);
  return VK_ERROR_INVALID_EXTERNAL_HANDLE;
}

VkResult virtgpu_bo_create_from_win32_handle(vn_renderer* renderer, size_t, void* handle, VkMemoryPropertyFlags,
                                             vn_renderer_bo** out) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  std::lock_guard guard(*gpu->import_lock);
  if (!gpu->kmt.QueryResourceInfo || !gpu->kmt.OpenResource || !handle) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  const auto share = static_cast<D3DKMT_HANDLE>(reinterpret_cast<uintptr_t>(handle));
  D3DKMT_QUERYRESOURCEINFO query{};
  query.hDevice = gpu->device;
  query.hGlobalShare = share;
  if (!NT_SUCCESS(gpu->kmt.QueryResourceInfo(&query)) || query.NumAllocations != 1)
    return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  // The sizes are the display kernel's answer; a size of 0 needs no buffer.
  auto buffer = [](UINT size) { return size ? std::calloc(1, size) : nullptr; };
  auto* info = static_cast<D3DDDI_OPENALLOCATIONINFO*>(std::calloc(1, sizeof(D3DDDI_OPENALLOCATIONINFO)));
  void* resource_data = buffer(query.ResourcePrivateDriverDataSize);
  void* total_data = buffer(query.TotalPrivateDriverDataSize);
  void* runtime_data = buffer(query.PrivateRuntimeDataSize);
  D3DKMT_HANDLE alloc = 0, resource = 0;
  const bool buffers = info && (resource_data || !query.ResourcePrivateDriverDataSize) &&
                       (total_data || !query.TotalPrivateDriverDataSize) &&
                       (runtime_data || !query.PrivateRuntimeDataSize);
  if (buffers) {
    D3DKMT_OPENRESOURCE open{};
    open.hDevice = gpu->device;
    open.hGlobalShare = share;
    open.NumAllocations = 1;
    open.pOpenAllocationInfo = info;
    open.pPrivateRuntimeData = runtime_data;
    open.PrivateRuntimeDataSize = query.PrivateRuntimeDataSize;
    open.pResourcePrivateDriverData = resource_data;
    open.ResourcePrivateDriverDataSize = query.ResourcePrivateDriverDataSize;
    open.pTotalPrivateDriverDataBuffer = total_data;
    open.TotalPrivateDriverDataBufferSize = query.TotalPrivateDriverDataSize;
    if (NT_SUCCESS(gpu->kmt.OpenResource(&open))) {
      alloc = info->hAllocation;
      resource = open.hResource;
    }
  }
  std::free(info);
  std::free(resource_data);
  std::free(total_data);
  std::free(runtime_data);
  if (!alloc && !resource) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  if (virtgpu_bo_create_from_alloc_handle(gpu, alloc, out) == VK_SUCCESS) {
    reinterpret_cast<virtgpu_bo*>(*out)->resource_handle = resource;
    return VK_SUCCESS;
  }
  if (resource)
    destroy_allocation(gpu, 0, resource);
  else
    destroy_allocation(gpu, alloc, 0);
  return VK_ERROR_INVALID_EXTERNAL_HANDLE;
}

bool virtgpu_bo_destroy(vn_renderer* renderer, vn_renderer_bo* base) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  auto* bo = reinterpret_cast<virtgpu_bo*>(base);
  std::lock_guard guard(*gpu->import_lock);
  // Another thread may have imported the handle again since the count dropped.
  if (__atomic_load_n(&bo->base.refcount, __ATOMIC_ACQUIRE) > 0) return false;
  if (bo->base.mmap_ptr && (bo->blob_flags & VIRTGPU_BLOB_FLAG_MAPPABLE)) unmap_blob(gpu, bo->alloc_handle);
  D3DKMT_HANDLE alloc = bo->alloc_handle, resource = bo->resource_handle;
  bo->alloc_handle = bo->resource_handle = 0;
  bo->base.mmap_ptr = nullptr;
  if (alloc || resource) destroy_allocation(gpu, alloc, resource);
  return true;
}

int virtgpu_bo_export_dma_buf(vn_renderer* renderer, vn_renderer_bo* base) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  auto* bo = reinterpret_cast<virtgpu_bo*>(base);
  if (!(bo->blob_flags & VIRTGPU_BLOB_FLAG_SHAREABLE) || !bo->alloc_handle || !gpu->kmt.ShareObjects) return -1;
  KMT_OBJECT_ATTRIBUTES attributes{};
  HANDLE nt = nullptr;
  if (!NT_SUCCESS(gpu->kmt.ShareObjects(1, &bo->alloc_handle, &attributes, KMT_SHARED_ALL_ACCESS, &nt)) || !nt)
    return -1;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(nt), 0);
  if (fd < 0) CloseHandle(nt);
  return fd < 0 ? -1 : fd;
}

int virtgpu_bo_export_sync_file(vn_renderer*, vn_renderer_bo*) { return -1; }

void* virtgpu_bo_map(vn_renderer* renderer, vn_renderer_bo* base, void* placement) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  auto* bo = reinterpret_cast<virtgpu_bo*>(base);
  if (!bo->base.mmap_ptr && (bo->blob_flags & VIRTGPU_BLOB_FLAG_MAPPABLE))
    bo->base.mmap_ptr = virtgpu_d3dkmt_map(gpu, bo->alloc_handle, bo->base.mmap_size, placement);
  return bo->base.mmap_ptr;
}

void virtgpu_bo_flush(vn_renderer*, vn_renderer_bo*, uint64_t, uint64_t) {}
void virtgpu_bo_invalidate(vn_renderer*, vn_renderer_bo*, uint64_t, uint64_t) {}

}  // namespace

D3DKMT_HANDLE virtgpu_d3dkmt_resource_create_blob(virtgpu* gpu, uint32_t blob_mem, uint32_t blob_flags, size_t size,
                                                  uint64_t blob_id, uint32_t* res_id) {
  size = align_blob(size);
  uint8_t data[72] = {};
  put32(data + 12, static_cast<uint32_t>(size));
  put32(data + 16, 1);
  put32(data + 20, 1);
  put32(data + 24, 1);
  put32(data + 36, blob_flags);
  put64(data + 40, size);
  put64(data + 48, blob_id);
  put32(data + 56, blob_mem);
  put32(data + 60, blob_flags);
  uint8_t resource[4] = {};
  D3DDDI_ALLOCATIONINFO2 info{};
  info.pPrivateDriverData = data;
  info.PrivateDriverDataSize = sizeof data;
  D3DKMT_CREATEALLOCATION c{};
  c.hDevice = gpu->device;
  c.pPrivateDriverData = resource;
  c.PrivateDriverDataSize = sizeof resource;
  c.NumAllocations = 1;
  c.pAllocationInfo2 = &info;
  c.Flags = D3DKMT_CREATEALLOCATION_CREATERESOURCE;
  NTSTATUS s = gpu->kmt.CreateAllocation(&c);
  if (!NT_SUCCESS(s)) {
    vn_log(gpu->instance,
           "pfnCreateAllocation failed status=0x%lx tid=%lu blob_id=0x%llx blob_mem=0x%x blob_flags=0x%x blob_size=0x%zx",
           static_cast<unsigned long>(static_cast<uint32_t>(s)), static_cast<unsigned long>(GetCurrentThreadId()),
           static_cast<unsigned long long>(blob_id), blob_mem, blob_flags, size);
    return 0;
  }
  if (!NT_SUCCESS(resource_info(gpu, info.hAllocation, res_id))) {
    vn_log(gpu->instance, "virtgpu_d3dkmt_escape failed");
    destroy_allocation(gpu, info.hAllocation, 0);
    return 0;
  }
  return info.hAllocation;
}

void* virtgpu_d3dkmt_map(virtgpu* gpu, D3DKMT_HANDLE handle, size_t size, void* placement) {
  uint8_t esc[SORVAN_ESC_SIZE] = {};
  put16(esc, SORVAN_ESC_RESOURCE_MAP_BLOB);
  put16(esc + 2, 32);
  put32(esc + 4, handle);
  put64(esc + 8, 0);
  put64(esc + 16, size);
  if (!NT_SUCCESS(virtgpu_d3dkmt_escape(gpu, esc, sizeof esc))) {
    vn_log(gpu->instance, "virtgpu_d3dkmt_resource_map_blob failed");
    return nullptr;
  }
  void* va = reinterpret_cast<void*>(static_cast<uintptr_t>(get64(esc + 24)));
  if (!va) {
    vn_log(gpu->instance, "ResourceMapBlob returned null user_va");
    return nullptr;
  }
  if (placement && va != placement) {
    vn_log(gpu->instance, "ResourceMapBlob returned unexpected user_va");
    unmap_blob(gpu, handle);
    return nullptr;
  }
  return va;
}

VkResult virtgpu_bo_create_from_alloc_handle(virtgpu* gpu, D3DKMT_HANDLE handle, vn_renderer_bo** out) {
  if (!handle) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  uint32_t res_id = 0;
  if (!NT_SUCCESS(resource_info(gpu, handle, &res_id))) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  virtgpu_bo* bo = gpu->bo_array->get(handle);
  if (bo->alloc_handle == handle) {
    if (!(bo->blob_flags & VIRTGPU_BLOB_FLAG_SHAREABLE)) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    __atomic_add_fetch(&bo->base.refcount, 1, __ATOMIC_ACQ_REL);
    *out = &bo->base;
    return VK_SUCCESS;
  }
  *bo = virtgpu_bo{};
  bo->base.refcount = 1;
  bo->base.res_id = res_id;
  bo->alloc_handle = handle;
  // An imported buffer is never mapped.
  bo->blob_flags = VIRTGPU_BLOB_FLAG_SHAREABLE;
  *out = &bo->base;
  return VK_SUCCESS;
}

void virtgpu_shmem_destroy_now(vn_renderer* renderer, vn_renderer_shmem* base) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  auto* shmem = reinterpret_cast<virtgpu_shmem*>(base);
  if (shmem->base.mmap_ptr) unmap_blob(gpu, shmem->alloc_handle);
  shmem->base.mmap_ptr = nullptr;
  destroy_allocation(gpu, shmem->alloc_handle, 0);
}

void virtgpu_init_shmem_and_bo_ops(virtgpu* gpu) {
  gpu->base.shmem_ops.create = virtgpu_shmem_create;
  gpu->base.shmem_ops.destroy = virtgpu_shmem_destroy;
  gpu->base.bo_ops.create_from_device_memory = virtgpu_bo_create_from_device_memory;
  gpu->base.bo_ops.create_from_dma_buf = virtgpu_bo_create_from_dma_buf;
  gpu->base.bo_ops.create_from_win32_handle = virtgpu_bo_create_from_win32_handle;
  gpu->base.bo_ops.destroy = virtgpu_bo_destroy;
  gpu->base.bo_ops.export_dma_buf = virtgpu_bo_export_dma_buf;
  gpu->base.bo_ops.export_sync_file = virtgpu_bo_export_sync_file;
  gpu->base.bo_ops.map = virtgpu_bo_map;
  gpu->base.bo_ops.flush = virtgpu_bo_flush;
  gpu->base.bo_ops.invalidate = virtgpu_bo_invalidate;
}
