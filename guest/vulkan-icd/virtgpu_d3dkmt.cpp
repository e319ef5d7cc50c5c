// The renderer's creation (gdi32's thunks, the adapter of the 3D driver, its features, the
// Venus capset and the host context), submission through the submit escape and waits.
#include "guest/vulkan-icd/virtgpu_d3dkmt.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "guest/vulkan-icd/virtgpu_bytes.h"
#include "guest/vulkan-icd/vn_device.h"

namespace {

struct EntryPoint {
  const char* name;
  size_t offset;
  bool required;
};

#define KMT_ENTRY(field, req) EntryPoint{"D3DKMT" #field, offsetof(virtgpu_kmt, field), req}
const EntryPoint kEntryPoints[] = {
    KMT_ENTRY(QueryAdapterInfo, true),
    KMT_ENTRY(Escape, true),
    KMT_ENTRY(CreateDevice, true),
    KMT_ENTRY(CreateAllocation, true),
    KMT_ENTRY(DestroyDevice, true),
    KMT_ENTRY(CreateContext, true),
    KMT_ENTRY(DestroyContext, true),
    KMT_ENTRY(Render, true),
    KMT_ENTRY(CreateSynchronizationObject2, true),
    KMT_ENTRY(DestroySynchronizationObject, true),
    KMT_ENTRY(WaitForSynchronizationObjectFromCpu, false),
    KMT_ENTRY(SignalSynchronizationObjectFromCpu, false),
    KMT_ENTRY(WaitForSynchronizationObject2, true),
    KMT_ENTRY(SignalSynchronizationObject2, true),
    KMT_ENTRY(Lock, false),
    KMT_ENTRY(Unlock, false),
    KMT_ENTRY(DestroyAllocation, true),
    KMT_ENTRY(ShareObjects, true),
    KMT_ENTRY(OpenResourceFromNtHandle, true),
    KMT_ENTRY(QueryResourceInfo, false),
    KMT_ENTRY(OpenResource, false),
    KMT_ENTRY(OpenAdapterFromHdc, true),
    KMT_ENTRY(CloseAdapter, true),
};
#undef KMT_ENTRY

bool load_entry_points(virtgpu* gpu) {
  gpu->gdi32 = LoadLibraryA("gdi32.dll");
  if (!gpu->gdi32) return false;
  for (const EntryPoint& e : kEntryPoints) {
    FARPROC fn = GetProcAddress(gpu->gdi32, e.name);
    std::memcpy(reinterpret_cast<uint8_t*>(&gpu->kmt) + e.offset, &fn, sizeof fn);
    if (!fn && e.required) {
      FreeLibrary(gpu->gdi32);
      gpu->gdi32 = nullptr;
      std::memset(&gpu->kmt, 0, sizeof gpu->kmt);
      return false;
    }
  }
  return true;
}

void close_adapter(virtgpu* gpu, D3DKMT_HANDLE adapter) {
  D3DKMT_CLOSEADAPTER c{adapter};
  gpu->kmt.CloseAdapter(&c);
}

// Accepts the adapter when its private record carries the driver's magic (the top two bytes
// zero) and a device can be created on it.
bool try_adapter(virtgpu* gpu, D3DKMT_HANDLE adapter) {
  uint8_t info[24] = {};
  D3DKMT_QUERYADAPTERINFO q{adapter, KMTQAITYPE_UMDRIVERPRIVATE, info, sizeof info};
  if (!NT_SUCCESS(gpu->kmt.QueryAdapterInfo(&q))) return false;
  uint64_t magic;
  std::memcpy(&magic, info, 8);
  if (magic != SORVAN_ADAPTERINFO_MAGIC) return false;
  D3DKMT_CREATEDEVICE create{};
  create.hAdapter = adapter;
  NTSTATUS s = gpu->kmt.CreateDevice(&create);
  if (!NT_SUCCESS(s)) {
    vn_log(gpu->instance, "failed to create D3DKMT device: %lx", static_cast<unsigned long>(static_cast<uint32_t>(s)));
    return false;
  }
  gpu->adapter = adapter;
  gpu->device = create.hDevice;
  return true;
}

bool find_adapter(virtgpu* gpu) {
  if (HDC dc = GetDC(nullptr)) {
    D3DKMT_OPENADAPTERFROMHDC open{};
    open.hDc = dc;
    NTSTATUS s = gpu->kmt.OpenAdapterFromHdc(&open);
    ReleaseDC(nullptr, dc);
    if (NT_SUCCESS(s)) {
      if (try_adapter(gpu, open.hAdapter)) {
        gpu->luid = open.AdapterLuid;
        return true;
      }
      close_adapter(gpu, open.hAdapter);
    } else {
      vn_log(gpu->instance, "OpenAdapterFromHdc failed: %lx; enumerating",
             static_cast<unsigned long>(static_cast<uint32_t>(s)));
    }
  }
  auto enumerate = reinterpret_cast<PFND3DKMT_ENUMADAPTERS2>(GetProcAddress(gpu->gdi32, "D3DKMTEnumAdapters2"));
  if (!enumerate) return false;
  D3DKMT_ENUMADAPTERS2 e{};
  if (!NT_SUCCESS(enumerate(&e)) || e.NumAdapters == 0) return false;
  std::vector<D3DKMT_ADAPTERINFO> entries(e.NumAdapters, D3DKMT_ADAPTERINFO{});
  e.pAdapters = entries.data();
  if (!NT_SUCCESS(enumerate(&e))) return false;
  bool found = false;
  for (UINT i = 0; i < e.NumAdapters && i < entries.size(); ++i) {
    if (!found && try_adapter(gpu, entries[i].hAdapter)) {
      gpu->luid = entries[i].AdapterLuid;
      found = true;
      continue;
    }
    close_adapter(gpu, entries[i].hAdapter);
  }
  return found;
}

struct RequiredFeature {
  uint32_t bit;
  const char* name;
};
const RequiredFeature kRequired[] = {{0, "VIRTGPU_PARAM_3D_FEATURES"},
                                     {1, "VIRTGPU_PARAM_CAPSET_QUERY_FIX"},
                                     {2, "VIRTGPU_PARAM_RESOURCE_BLOB"},
                                     {5, "VIRTGPU_PARAM_CONTEXT_INIT"}};

VkResult virtgpu_submit(vn_renderer* renderer, const vn_renderer_submit* submit);
VkResult virtgpu_wait(vn_renderer* renderer, const vn_renderer_wait* wait);
void virtgpu_destroy(vn_renderer* renderer, const VkAllocationCallbacks* alloc);

VkResult virtgpu_init(virtgpu* gpu) {
  if (!load_entry_points(gpu)) {
    vn_log(gpu->instance, "failed to load D3DKMT entrypoints");
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (!find_adapter(gpu)) {
    vn_log(gpu->instance, "no morvexpak sorvan adapter found");
    FreeLibrary(gpu->gdi32);
    gpu->gdi32 = nullptr;
    std::memset(&gpu->kmt, 0, sizeof gpu->kmt);
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  gpu->has_primary = true;
  gpu->primary_major = gpu->primary_minor = gpu->render_major = gpu->render_minor = 0;
  if (gpu->instance->debug_init) vn_log(gpu->instance, "using primary morvexpak adapter");

  std::memset(gpu->adapter_info, 0, sizeof gpu->adapter_info);
  D3DKMT_QUERYADAPTERINFO q{gpu->adapter, KMTQAITYPE_UMDRIVERPRIVATE, gpu->adapter_info, sizeof gpu->adapter_info};
  NTSTATUS s = gpu->kmt.QueryAdapterInfo(&q);
  if (!NT_SUCCESS(s)) {
    vn_log(gpu->instance, "Failed to request adapter info(D3DKMTQueryAdapterInfo) with status code: %lx\n",
           static_cast<unsigned long>(static_cast<uint32_t>(s)));
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  uint32_t flags;
  std::memcpy(&flags, gpu->adapter_info + 8, 4);
  for (const RequiredFeature& f : kRequired) {
    if (!(flags >> f.bit & 1)) {
      vn_log(gpu->instance, "required kernel %s param is missing", f.name);
      return VK_ERROR_INITIALIZATION_FAILED;
    }
  }
  gpu->bo_blob_mem = (flags >> 3 & 1) ? VIRTGPU_BLOB_MEM_HOST3D : VIRTGPU_BLOB_MEM_GUEST_VRAM;
  gpu->supports_cross_device = (flags >> 4 & 1) != 0;
  gpu->max_timeline_count = 64;
  gpu->capset.id = 4;
  gpu->capset.version = 0;

  uint8_t esc[SORVAN_ESC_SIZE] = {};
  put16(esc, SORVAN_ESC_GET_CAPSET);
  put16(esc + 2, 20);
  put32(esc + 4, gpu->capset.id);
  put32(esc + 8, gpu->capset.version);
  put32(esc + 12, sizeof gpu->capset.data);
  put64(esc + 16, reinterpret_cast<uintptr_t>(&gpu->capset.data));
  if (!NT_SUCCESS(virtgpu_d3dkmt_escape(gpu, esc, sizeof esc))) {
    vn_log(gpu->instance, "failed to get venus v%d capset: %s", static_cast<int>(gpu->capset.version),
           std::strerror(errno));
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (gpu->capset.data.wire_format_version == 0) {
    vn_log(gpu->instance, "Unsupported wire format version %u", gpu->capset.data.wire_format_version);
    return VK_ERROR_INITIALIZATION_FAILED;
  }

  std::memset(esc, 0, sizeof esc);
  put16(esc, SORVAN_ESC_CONTEXT_INIT);
  put16(esc + 2, 4);
  put32(esc + 4, gpu->capset.id);
  if (!NT_SUCCESS(virtgpu_d3dkmt_escape(gpu, esc, sizeof esc))) {
    vn_log(gpu->instance, "failed to initialize context: %s", std::strerror(errno));
    return VK_ERROR_INITIALIZATION_FAILED;
  }

  gpu->shmem_blob_mem = VIRTGPU_BLOB_MEM_HOST3D;
  gpu->shmem_cache = vn_renderer_shmem_cache_init(&gpu->base, virtgpu_shmem_destroy_now);
  if (!gpu->shmem_cache) return VK_ERROR_INITIALIZATION_FAILED;
  vn_renderer_info& info = gpu->base.info;
  info.drm.has_primary = info.drm.has_render = true;
  info.drm.primary_major = info.drm.primary_minor = info.drm.render_major = info.drm.render_minor = 0;
  info.pci_vendor_id = 0x1AF4;
  info.pci_device_id = 0x1050;
  info.has_pci_info = false;
  info.device_luid_valid = true;
  info.device_node_mask = 1;
  std::memcpy(info.device_luid, &gpu->luid, 8);
  info.has_dma_buf_import = true;
  info.has_external_sync = false;
  info.has_implicit_fencing = false;
  info.has_guest_vram = gpu->bo_blob_mem == VIRTGPU_BLOB_MEM_GUEST_VRAM ||
                        (gpu->bo_blob_mem == VIRTGPU_BLOB_MEM_HOST3D && gpu->capset.data.use_guest_vram != 0);
  info.max_timeline_count = gpu->max_timeline_count;
  info.vk_capset = gpu->capset.data;

  gpu->base.ops.destroy = virtgpu_destroy;
  gpu->base.ops.submit = virtgpu_submit;
  gpu->base.ops.wait = virtgpu_wait;
  virtgpu_init_shmem_and_bo_ops(gpu);
  virtgpu_init_sync_ops(gpu);
  return VK_SUCCESS;
}

VkResult virtgpu_submit(vn_renderer* renderer, const vn_renderer_submit* submit) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  if (!virtgpu_ensure_submit_context(gpu)) {
    vn_log(gpu->instance, "failed to init D3DKMT submit context");
    return VK_ERROR_DEVICE_LOST;
  }
  for (uint32_t b = 0; b < submit->batch_count; ++b) {
    const vn_renderer_submit_batch& batch = submit->batches[b];
    if (batch.cs_size > VIRTGPU_MAX_SUBMIT) {
      vn_log(gpu->instance, "escape submit too large: %zu", batch.cs_size + 12);
      return VK_ERROR_DEVICE_LOST;
    }
    const size_t size = batch.cs_size + 52;
    auto* esc = static_cast<uint8_t*>(std::calloc(1, size));
    if (!esc) return VK_ERROR_DEVICE_LOST;
    put16(esc, SORVAN_ESC_SUBMIT);
    put16(esc + 2, static_cast<uint16_t>(batch.cs_size + 12));
    put32(esc + 40, gpu->context);
    put32(esc + 44, 1);
    put32(esc + 48, static_cast<uint32_t>(batch.cs_size));
    if (batch.cs_size) std::memcpy(esc + 52, batch.cs_data, batch.cs_size);
    NTSTATUS s = virtgpu_d3dkmt_escape(gpu, esc, static_cast<UINT>(size));
    std::free(esc);
    if (!NT_SUCCESS(s)) return VK_ERROR_DEVICE_LOST;
    for (uint32_t i = 0; i < batch.sync_count; ++i) {
      auto* sync = reinterpret_cast<virtgpu_sync*>(batch.syncs[i]);
      D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 sig{};
      sig.hContext = gpu->context;
      sig.ObjectCount = 1;
      sig.ObjectHandleArray = &sync->handle;
      sig.FenceValue = batch.sync_values[i];
      s = gpu->kmt.SignalSynchronizationObject2(&sig);
      if (!NT_SUCCESS(s)) {
        vn_log(gpu->instance, "failed to signal syncobj handle=%u value=%llu status=%lx", sync->handle,
               static_cast<unsigned long long>(batch.sync_values[i]),
               static_cast<unsigned long>(static_cast<uint32_t>(s)));
        return VK_ERROR_DEVICE_LOST;
      }
      virtgpu_sync_raise(sync, batch.sync_values[i]);
    }
  }
  return VK_SUCCESS;
}

VkResult virtgpu_wait(vn_renderer* renderer, const vn_renderer_wait* wait) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  if (wait->sync_count == 0) return VK_SUCCESS;
  if (!gpu->device) return VK_ERROR_DEVICE_LOST;
  // The wait is queued on the submit context, so the caller's timeout cannot apply to it.
  const uint64_t ms = wait->timeout / 1000000 + (wait->timeout % 1000000 ? 1 : 0);
  const bool bounded = ms >= 1 && ms <= 2147483647ull;
  for (uint32_t i = 0; i < wait->sync_count; ++i) {
    auto* sync = reinterpret_cast<virtgpu_sync*>(wait->syncs[i]);
    if (bounded) vn_log(gpu->instance, "sync wait timeout ignored for fence syncobj");
    D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 w{};
    w.hContext = gpu->context;
    w.ObjectCount = 1;
    w.ObjectHandleArray = &sync->handle;
    w.FenceValue = wait->sync_values[i];
    // Before the first submission there is no context and the call fails.
    NTSTATUS s = gpu->kmt.WaitForSynchronizationObject2(&w);
    if (!NT_SUCCESS(s)) {
      vn_log(gpu->instance, "syncobj_wait: Wait2 failed handle=%u point=%llu status=%lx", sync->handle,
             static_cast<unsigned long long>(wait->sync_values[i]), static_cast<unsigned long>(static_cast<uint32_t>(s)));
      return VK_ERROR_DEVICE_LOST;
    }
  }
  return VK_SUCCESS;
}

void virtgpu_destroy(vn_renderer* renderer, const VkAllocationCallbacks* alloc) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  if (gpu->instance->debug_init) vn_log(gpu->instance, "virtgpu_destroy");
  if (gpu->shmem_cache) vn_renderer_shmem_cache_fini(gpu->shmem_cache);
  gpu->shmem_cache = nullptr;
  if (gpu->context && gpu->kmt.DestroyContext) {
    D3DKMT_DESTROYCONTEXT d{gpu->context};
    gpu->kmt.DestroyContext(&d);
  }
  gpu->context = 0;
  gpu->command_buffer = gpu->allocation_list = gpu->patch_list = nullptr;
  gpu->command_buffer_size = gpu->allocation_list_size = gpu->patch_list_size = 0;
  if (gpu->device && gpu->kmt.DestroyDevice) {
    D3DKMT_DESTROYDEVICE d{gpu->device};
    gpu->kmt.DestroyDevice(&d);
  }
  gpu->device = 0;
  if (gpu->adapter && gpu->kmt.CloseAdapter) close_adapter(gpu, gpu->adapter);
  gpu->adapter = 0;
  if (gpu->gdi32) FreeLibrary(gpu->gdi32);
  gpu->gdi32 = nullptr;
  std::memset(&gpu->kmt, 0, sizeof gpu->kmt);
  delete gpu->import_lock;
  delete gpu->context_lock;
  delete gpu->shmem_array;
  delete gpu->bo_array;
  alloc->pfnFree(alloc->pUserData, gpu);
}

}  // namespace

void vn_log(const vn_instance* instance, const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (instance && instance->log)
    instance->log(instance->log_context, line);
  else
    std::fprintf(stderr, "MESA: %s\n", line);
}

NTSTATUS virtgpu_d3dkmt_escape(virtgpu* gpu, void* buffer, UINT size) {
  uint16_t type;
  std::memcpy(&type, buffer, 2);
  D3DKMT_ESCAPE e{};
  e.hAdapter = gpu->adapter;
  e.hDevice = gpu->device;
  e.Type = D3DKMT_ESCAPE_DRIVERPRIVATE;
  e.pPrivateDriverData = buffer;
  e.PrivateDriverDataSize = size;
  NTSTATUS s = gpu->kmt.Escape ? gpu->kmt.Escape(&e) : STATUS_NOT_SUPPORTED;
  if (!NT_SUCCESS(s))
    vn_log(gpu->instance, "escape type=0x%x failed status=0x%lx", type,
           static_cast<unsigned long>(static_cast<uint32_t>(s)));
  return s;
}

bool virtgpu_ensure_submit_context(virtgpu* gpu) {
  std::lock_guard guard(*gpu->context_lock);
  if (gpu->context) return true;
  D3DKMT_CREATECONTEXT c{};
  c.hDevice = gpu->device;
  c.NodeOrdinal = 0;
  if (!NT_SUCCESS(gpu->kmt.CreateContext(&c))) return false;
  gpu->command_buffer = c.pCommandBuffer;
  gpu->command_buffer_size = c.CommandBufferSize;
  gpu->allocation_list = c.pAllocationList;
  gpu->allocation_list_size = c.AllocationListSize;
  gpu->patch_list = c.pPatchLocationList;
  gpu->patch_list_size = c.PatchLocationListSize;
  if (!gpu->command_buffer || gpu->command_buffer_size < 8) {
    D3DKMT_DESTROYCONTEXT d{c.hContext};
    gpu->kmt.DestroyContext(&d);
    return false;
  }
  std::memset(gpu->command_buffer, 0, 8);
  D3DKMT_RENDER r{};
  r.hContext = c.hContext;
  r.CommandOffset = 0;
  r.CommandLength = 8;
  r.NewCommandBufferSize = 65536;
  r.NewAllocationListSize = 1024;
  r.NewPatchLocationListSize = 1024;
  r.Flags = 7;
  if (!NT_SUCCESS(gpu->kmt.Render(&r))) {
    D3DKMT_DESTROYCONTEXT d{c.hContext};
    gpu->kmt.DestroyContext(&d);
    return false;
  }
  if (r.pNewCommandBuffer) gpu->command_buffer = r.pNewCommandBuffer;
  if (r.NewCommandBufferSize) gpu->command_buffer_size = r.NewCommandBufferSize;
  if (r.pNewAllocationList) gpu->allocation_list = r.pNewAllocationList;
  if (r.NewAllocationListSize) gpu->allocation_list_size = r.NewAllocationListSize;
  if (r.pNewPatchLocationList) gpu->patch_list = r.pNewPatchLocationList;
  if (r.NewPatchLocationListSize) gpu->patch_list_size = r.NewPatchLocationListSize;
  gpu->context = c.hContext;
  return true;
}

VkResult vn_renderer_create_virtgpu(vn_instance* instance, const VkAllocationCallbacks* alloc, vn_renderer** out) {
  if (instance->debug_init) {
    vn_log(instance, "%s", "vn_renderer_create_virtgpu");
    vn_log(instance, "%s", "virtgpu_init");
  }
  void* mem = alloc->pfnAllocation(alloc->pUserData, sizeof(virtgpu), 8, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
  if (!mem) {
    vn_log(instance, "vn_renderer_create_virtgpu VK_ERROR_OUT_OF_HOST_MEMORY");
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  std::memset(mem, 0, sizeof(virtgpu));
  auto* gpu = static_cast<virtgpu*>(mem);
  gpu->instance = instance;
  gpu->fd = -1;
  gpu->shmem_array = new SparseArray<virtgpu_shmem>();
  gpu->bo_array = new SparseArray<virtgpu_bo>();
  gpu->import_lock = new std::mutex();
  gpu->context_lock = new std::mutex();
  VkResult r = virtgpu_init(gpu);
  if (r != VK_SUCCESS) {
    vn_log(instance, "virtgpu_init failed %x", static_cast<unsigned>(r));
    vn_log(instance, "virtgpu_init failed result=%x", static_cast<unsigned>(r));
    virtgpu_destroy(&gpu->base, alloc);
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  *out = &gpu->base;
  return VK_SUCCESS;
}

extern "C" int kelto_venus_acquire_fix(void) { return 1; }
