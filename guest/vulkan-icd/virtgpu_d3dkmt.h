#pragma once
// The Windows back end of the Venus renderer: it reaches the host renderer through gdi32's
// D3DKMT thunks and the private escapes of the guest 3D display driver.
//
// Threading: Venus calls the operations from any of its threads. The D3DKMT calls are
// thread-safe; the submit context is set up once under `context_lock`; buffer-object imports and
// destruction are serialised by `import_lock`; sync values are raised with atomics.
#include <mutex>

#include "guest/include/d3dkmt/D3DKMT.h"
#include "guest/vulkan-icd/sparse_array.h"
#include "guest/vulkan-icd/vn_renderer.h"

#define SORVAN_ESC_GET_CAPSET 0x002u
#define SORVAN_ESC_RESOURCE_INFO 0x100u
#define SORVAN_ESC_RESOURCE_MAP_BLOB 0x102u
#define SORVAN_ESC_RESOURCE_UNMAP_BLOB 0x103u
#define SORVAN_ESC_CONTEXT_INIT 0x200u
#define SORVAN_ESC_SUBMIT 0x300u
#define SORVAN_ESC_SIZE 40u
// The largest stream whose escape length field (stream + 12) still fits in 16 bits.
#define VIRTGPU_MAX_SUBMIT 65523u
// "SorVAN" as one big-endian number.
#define SORVAN_ADAPTERINFO_MAGIC 0x536F7256414Eull

#define VIRTGPU_BLOB_MEM_HOST3D 2u
#define VIRTGPU_BLOB_MEM_GUEST_VRAM 4u
#define VIRTGPU_BLOB_FLAG_MAPPABLE 0x1u
#define VIRTGPU_BLOB_FLAG_SHAREABLE 0x2u
#define VIRTGPU_BLOB_FLAG_CROSS_DEVICE 0x4u
#define VIRTGPU_BLOB_ALIGN 16384u

struct virtgpu_shmem {
  struct vn_renderer_shmem base;
  D3DKMT_HANDLE alloc_handle;
};

struct virtgpu_bo {
  struct vn_renderer_bo base;
  D3DKMT_HANDLE alloc_handle;  // 0 once destroyed
  D3DKMT_HANDLE resource_handle;
  uint32_t blob_flags;
};

struct virtgpu_sync {
  struct vn_renderer_sync base;
  D3DKMT_HANDLE handle;
  uint64_t value;  // atomic: the highest value this process created or signalled it with
};

struct virtgpu_kmt {
  PFND3DKMT_QUERYADAPTERINFO QueryAdapterInfo;
  PFND3DKMT_ESCAPE Escape;
  PFND3DKMT_CREATEDEVICE CreateDevice;
  PFND3DKMT_CREATEALLOCATION CreateAllocation;
  PFND3DKMT_DESTROYDEVICE DestroyDevice;
  PFND3DKMT_CREATECONTEXT CreateContext;
  PFND3DKMT_DESTROYCONTEXT DestroyContext;
  PFND3DKMT_RENDER Render;
  PFND3DKMT_CREATESYNCHRONIZATIONOBJECT2 CreateSynchronizationObject2;
  PFND3DKMT_DESTROYSYNCHRONIZATIONOBJECT DestroySynchronizationObject;
  PFND3DKMT_UNUSED WaitForSynchronizationObjectFromCpu;
  PFND3DKMT_UNUSED SignalSynchronizationObjectFromCpu;
  PFND3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 WaitForSynchronizationObject2;
  PFND3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 SignalSynchronizationObject2;
  PFND3DKMT_UNUSED Lock;
  PFND3DKMT_UNUSED Unlock;
  PFND3DKMT_DESTROYALLOCATION DestroyAllocation;
  PFND3DKMT_SHAREOBJECTS ShareObjects;
  PFND3DKMT_OPENRESOURCEFROMNTHANDLE OpenResourceFromNtHandle;
  PFND3DKMT_QUERYRESOURCEINFO QueryResourceInfo;
  PFND3DKMT_OPENRESOURCE OpenResource;
  PFND3DKMT_OPENADAPTERFROMHDC OpenAdapterFromHdc;
  PFND3DKMT_CLOSEADAPTER CloseAdapter;
};

struct virtgpu {
  struct vn_renderer base;
  struct vn_instance* instance;
  int fd;
  bool has_primary;
  int64_t primary_major, primary_minor, render_major, render_minor;
  uint32_t max_timeline_count;
  struct {
    uint32_t id, version;
    struct virgl_renderer_capset_venus data;
  } capset;
  uint32_t shmem_blob_mem, bo_blob_mem;
  SparseArray<virtgpu_shmem>* shmem_array;
  SparseArray<virtgpu_bo>* bo_array;
  std::mutex* import_lock;
  struct vn_renderer_shmem_cache* shmem_cache;
  std::mutex* context_lock;
  bool supports_cross_device;
  HMODULE gdi32;
  struct virtgpu_kmt kmt;
  D3DKMT_HANDLE adapter;
  D3DKMT_LUID luid;
  D3DKMT_HANDLE device;
  D3DKMT_HANDLE context;
  void* command_buffer;
  UINT command_buffer_size;
  void* allocation_list;
  UINT allocation_list_size;
  void* patch_list;
  UINT patch_list_size;
  uint8_t adapter_info[24];
};

// Sends a private escape of `size` bytes on the renderer's device; logs a failure.
NTSTATUS virtgpu_d3dkmt_escape(struct virtgpu* gpu, void* buffer, UINT size);
void virtgpu_init_shmem_and_bo_ops(struct virtgpu* gpu);
void virtgpu_init_sync_ops(struct virtgpu* gpu);
// The submit context, created on first use (exactly once across threads); false on failure.
bool virtgpu_ensure_submit_context(struct virtgpu* gpu);
// Raises the sync's cached value to `value` when it is higher.
void virtgpu_sync_raise(struct virtgpu_sync* sync, uint64_t value);

D3DKMT_HANDLE virtgpu_d3dkmt_resource_create_blob(struct virtgpu* gpu, uint32_t blob_mem, uint32_t blob_flags,
                                                  size_t size, uint64_t blob_id, uint32_t* res_id);
void* virtgpu_d3dkmt_map(struct virtgpu* gpu, D3DKMT_HANDLE handle, size_t size, void* placement);
VkResult virtgpu_bo_create_from_alloc_handle(struct virtgpu* gpu, D3DKMT_HANDLE handle, struct vn_renderer_bo** out);
void virtgpu_shmem_destroy_now(struct vn_renderer* renderer, struct vn_renderer_shmem* shmem);
