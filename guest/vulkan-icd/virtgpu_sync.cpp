// Renderer syncs: monitored fences of the 3D driver's device, signalled on the submit context.
#include <cstdlib>

#include "guest/vulkan-icd/virtgpu_d3dkmt.h"

namespace {

// Signals one fence through the submit context and hands the raw status back, so each caller picks
// its own VkResult. With `flags` 0 the fence moves forward; reset passes the rewind flag to move
// it back.
NTSTATUS signal(virtgpu* gpu, virtgpu_sync* sync, uint64_t value, UINT flags) {
  D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 s{};
  s.hContext = gpu->context;
  s.ObjectCount = 1;
  s.ObjectHandleArray = &sync->handle;
  s.Flags = flags;
  s.FenceValue = value;
  NTSTATUS status = gpu->kmt.SignalSynchronizationObject2(&s);
  if (!NT_SUCCESS(status))
    vn_log(gpu->instance, "syncobj_signal(fence) failed handle=%u point=%llu status=%lx", sync->handle,
           static_cast<unsigned long long>(value), static_cast<unsigned long>(static_cast<uint32_t>(status)));
  return status;
}

VkResult virtgpu_sync_create(vn_renderer* renderer, uint64_t initial, uint32_t flags, vn_renderer_sync** out) {
  // The cast holds because `base` is the first member of `virtgpu`; the same goes for
  // `virtgpu_sync`.
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  if (flags & VN_RENDERER_SYNC_SHAREABLE) {
    vn_log(gpu->instance, "virtgpu_sync_create: shareable not supported flags=0x%x", flags);
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  D3DKMT_CREATESYNCHRONIZATIONOBJECT2 c{};
  c.hDevice = gpu->device;
  c.Type = D3DDDI_MONITORED_FENCE;
  c.InitialFenceValue = initial;
  // Starting from a failure status sends a missing device or a missing thunk down the same error
  // path as a failed call.
  NTSTATUS s = STATUS_NOT_SUPPORTED;
  if (gpu->device && gpu->kmt.CreateSynchronizationObject2) {
    s = gpu->kmt.CreateSynchronizationObject2(&c);
    if (!NT_SUCCESS(s))
      vn_log(gpu->instance, "syncobj_create fence failed: %lx", static_cast<unsigned long>(static_cast<uint32_t>(s)));
  }
  // A zero handle counts as failure even when the status reports success.
  if (!NT_SUCCESS(s) || !c.hSyncObject) {
    vn_log(gpu->instance, "virtgpu_sync_create: syncobj_create failed");
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  auto* sync = static_cast<virtgpu_sync*>(std::calloc(1, sizeof(virtgpu_sync)));
  if (!sync) {
    // The kernel fence already exists here, so it must be destroyed or its handle would leak.
    D3DKMT_DESTROYSYNCHRONIZATIONOBJECT d{c.hSyncObject};
    gpu->kmt.DestroySynchronizationObject(&d);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  sync->base.sync_id = 0;
  sync->handle = c.hSyncObject;
  sync->value = initial;
  *out = &sync->base;
  return VK_SUCCESS;
}

VkResult virtgpu_sync_create_from_syncobj(vn_renderer*, int, bool, vn_renderer_sync**) {
  return VK_ERROR_INVALID_EXTERNAL_HANDLE;
}

void virtgpu_sync_destroy(vn_renderer* renderer, vn_renderer_sync* base) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  auto* sync = reinterpret_cast<virtgpu_sync*>(base);
  if (sync->handle) {
    D3DKMT_DESTROYSYNCHRONIZATIONOBJECT d{sync->handle};
    gpu->kmt.DestroySynchronizationObject(&d);
  }
  std::free(sync);
}

int virtgpu_sync_export_syncobj(vn_renderer*, vn_renderer_sync*, bool) { return -1; }

VkResult virtgpu_sync_reset(vn_renderer* renderer, vn_renderer_sync* base, uint64_t value) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  auto* sync = reinterpret_cast<virtgpu_sync*>(base);
  // Goes through 0 first, so a fence at 7 reset to 3 moves 7, 0, 3. Both steps carry the rewind
  // flag, because a monitored fence otherwise only goes up.
  if (!NT_SUCCESS(signal(gpu, sync, 0, D3DDDI_SIGNAL_ALLOW_FENCE_REWIND)) ||
      !NT_SUCCESS(signal(gpu, sync, value, D3DDDI_SIGNAL_ALLOW_FENCE_REWIND)))
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  // A plain store, since a reset may lower the value: virtgpu_sync_raise would keep 7 when asked
  // for 3.
  __atomic_store_n(&sync->value, value, __ATOMIC_RELEASE);
  return VK_SUCCESS;
}

// Answers from the cached value without a kernel call, so it reports what create, reset and
// virtgpu_sync_raise last left there.
VkResult virtgpu_sync_read(vn_renderer*, vn_renderer_sync* base, uint64_t* value) {
  *value = __atomic_load_n(&reinterpret_cast<virtgpu_sync*>(base)->value, __ATOMIC_ACQUIRE);
  return VK_SUCCESS;
}

VkResult virtgpu_sync_write(vn_renderer* renderer, vn_renderer_sync* base, uint64_t value) {
  auto* gpu = reinterpret_cast<virtgpu*>(renderer);
  auto* sync = reinterpret_cast<virtgpu_sync*>(base);
  // The fence is signalled before the cache is raised, so a failed signal leaves the cached value
  // untouched.
  if (!NT_SUCCESS(signal(gpu, sync, value, 0))) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  virtgpu_sync_raise(sync, value);
  return VK_SUCCESS;
}

}  // namespace

void virtgpu_sync_raise(virtgpu_sync* sync, uint64_t value) {
  // A failed exchange reloads `seen`, and the loop tests again. Raising 5 to 8 while another
  // thread stores 9 fails once, sees 9 and stops, so the higher value stays. The weak exchange may
  // also fail for no reason, which only costs another round.
  uint64_t seen = __atomic_load_n(&sync->value, __ATOMIC_ACQUIRE);
  while (value > seen &&
         !__atomic_compare_exchange_n(&sync->value, &seen, value, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

void virtgpu_init_sync_ops(virtgpu* gpu) {
  gpu->base.sync_ops.create = virtgpu_sync_create;
  gpu->base.sync_ops.create_from_syncobj = virtgpu_sync_create_from_syncobj;
  gpu->base.sync_ops.destroy = virtgpu_sync_destroy;
  gpu->base.sync_ops.export_syncobj = virtgpu_sync_export_syncobj;
  gpu->base.sync_ops.reset = virtgpu_sync_reset;
  gpu->base.sync_ops.read = virtgpu_sync_read;
  gpu->base.sync_ops.write = virtgpu_sync_write;
}
