#pragma once
// The renderer interface of the Venus Vulkan driver as this back end serves it: the information
// record Venus builds its physical device from and the operation tables it calls. Our own
// declarations of only what the back end fills or takes; the rest of Venus is not built here.
#include <stddef.h>
#include <stdint.h>

typedef int32_t VkResult;
#define VK_SUCCESS 0
#define VK_ERROR_OUT_OF_HOST_MEMORY (-1)
#define VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)
#define VK_ERROR_INITIALIZATION_FAILED (-3)
#define VK_ERROR_DEVICE_LOST (-4)
#define VK_ERROR_INVALID_EXTERNAL_HANDLE (-1000072003)

typedef uint32_t VkMemoryPropertyFlags;
typedef uint32_t VkExternalMemoryHandleTypeFlags;
#define VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT 0x2u
#define VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT 0x200u

typedef struct VkAllocationCallbacks {
  void* pUserData;
  void* (*pfnAllocation)(void* user, size_t size, size_t alignment, int scope);
  void (*pfnFree)(void* user, void* memory);
} VkAllocationCallbacks;
#define VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE 4

// The parts of a Venus instance the back end reads: its debug option and where its log goes.
typedef void (*PFN_vkVoidFunction)(void);
struct vn_instance {
  bool debug_init;  // VN_DEBUG=init
  void (*log)(void* context, const char* line);
  void* log_context;
  // The instance's lookup that does not check whether the name belongs to an enabled extension.
  PFN_vkVoidFunction (*get_proc_addr_unchecked)(struct vn_instance* instance, const char* name);
};
// One line per event: to the instance's sink when it has one, else to standard error.
void vn_log(const struct vn_instance* instance, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The Venus capability set, 160 bytes of 32-bit words as the host sends them.
struct virgl_renderer_capset_venus {
  uint32_t wire_format_version;
  uint32_t vk_xml_version;
  uint32_t vk_ext_command_serialization_spec_version;
  uint32_t vk_mesa_venus_protocol_spec_version;
  uint32_t supports_blob_id_0;
  uint32_t vk_extension_mask1[32];
  uint32_t allow_vk_wait_syncs;
  uint32_t supports_multiple_timelines;
  uint32_t use_guest_vram;
};
static_assert(sizeof(struct virgl_renderer_capset_venus) == 160, "venus capset");

struct vn_renderer_info {
  struct {
    bool has_primary, has_render;
    int64_t primary_major, primary_minor, render_major, render_minor;
  } drm;
  uint32_t pci_vendor_id, pci_device_id;
  bool has_pci_info;
  bool device_luid_valid;
  uint32_t device_node_mask;
  uint8_t device_luid[8];
  bool has_dma_buf_import, has_external_sync, has_implicit_fencing, has_guest_vram;
  uint32_t max_timeline_count;
  struct virgl_renderer_capset_venus vk_capset;
};

struct vn_renderer_shmem {
  uint32_t refcount;
  uint32_t res_id;
  size_t mmap_size;
  void* mmap_ptr;
  void* cache_prev;
  void* cache_next;
  int64_t cache_timestamp;
};

struct vn_renderer_bo {
  uint32_t refcount;  // atomic
  uint32_t res_id;
  size_t mmap_size;
  void* mmap_ptr;
};

struct vn_renderer_sync {
  uint32_t sync_id;
};

struct vn_renderer_submit_batch {
  const void* cs_data;
  size_t cs_size;
  uint32_t ring_idx;
  struct vn_renderer_sync* const* syncs;
  const uint64_t* sync_values;
  uint32_t sync_count;
};

struct vn_renderer_submit {
  struct vn_renderer_bo* const* bos;
  uint32_t bo_count;
  const struct vn_renderer_submit_batch* batches;
  uint32_t batch_count;
};

struct vn_renderer_wait {
  bool wait_any;
  uint64_t timeout;  // nanoseconds
  struct vn_renderer_sync* const* syncs;
  const uint64_t* sync_values;
  uint32_t sync_count;
};

struct vn_renderer;

struct vn_renderer_ops {
  void (*destroy)(struct vn_renderer* renderer, const VkAllocationCallbacks* alloc);
  VkResult (*submit)(struct vn_renderer* renderer, const struct vn_renderer_submit* submit);
  VkResult (*wait)(struct vn_renderer* renderer, const struct vn_renderer_wait* wait);
};

struct vn_renderer_shmem_ops {
  struct vn_renderer_shmem* (*create)(struct vn_renderer* renderer, size_t size);
  void (*destroy)(struct vn_renderer* renderer, struct vn_renderer_shmem* shmem);
};

struct vn_renderer_bo_ops {
  VkResult (*create_from_device_memory)(struct vn_renderer* renderer, size_t size, uint64_t mem_id,
                                        VkMemoryPropertyFlags flags, VkExternalMemoryHandleTypeFlags external,
                                        struct vn_renderer_bo** out);
  // `fd`: a C-runtime descriptor wrapping an NT handle to a shared allocation.
  VkResult (*create_from_dma_buf)(struct vn_renderer* renderer, size_t size, int fd, VkMemoryPropertyFlags flags,
                                  struct vn_renderer_bo** out);
  // `handle`: a D3DKMT shared-resource (global share) handle.
  VkResult (*create_from_win32_handle)(struct vn_renderer* renderer, size_t size, void* handle,
                                       VkMemoryPropertyFlags flags, struct vn_renderer_bo** out);
  bool (*destroy)(struct vn_renderer* renderer, struct vn_renderer_bo* bo);
  int (*export_dma_buf)(struct vn_renderer* renderer, struct vn_renderer_bo* bo);
  int (*export_sync_file)(struct vn_renderer* renderer, struct vn_renderer_bo* bo);
  void* (*map)(struct vn_renderer* renderer, struct vn_renderer_bo* bo, void* placement);
  void (*flush)(struct vn_renderer* renderer, struct vn_renderer_bo* bo, uint64_t offset, uint64_t size);
  void (*invalidate)(struct vn_renderer* renderer, struct vn_renderer_bo* bo, uint64_t offset, uint64_t size);
};

struct vn_renderer_sync_ops {
  VkResult (*create)(struct vn_renderer* renderer, uint64_t initial, uint32_t flags, struct vn_renderer_sync** out);
  VkResult (*create_from_syncobj)(struct vn_renderer* renderer, int fd, bool sync_file,
                                  struct vn_renderer_sync** out);
  void (*destroy)(struct vn_renderer* renderer, struct vn_renderer_sync* sync);
  int (*export_syncobj)(struct vn_renderer* renderer, struct vn_renderer_sync* sync, bool sync_file);
  VkResult (*reset)(struct vn_renderer* renderer, struct vn_renderer_sync* sync, uint64_t value);
  VkResult (*read)(struct vn_renderer* renderer, struct vn_renderer_sync* sync, uint64_t* value);
  VkResult (*write)(struct vn_renderer* renderer, struct vn_renderer_sync* sync, uint64_t value);
};
#define VN_RENDERER_SYNC_SHAREABLE 0x1u
#define VN_RENDERER_SYNC_BINARY 0x2u

struct vn_renderer {
  struct vn_renderer_info info;
  struct vn_renderer_ops ops;
  struct vn_renderer_shmem_ops shmem_ops;
  struct vn_renderer_bo_ops bo_ops;
  struct vn_renderer_sync_ops sync_ops;
};

// The renderer factory of this platform.
VkResult vn_renderer_create_virtgpu(struct vn_instance* instance, const VkAllocationCallbacks* alloc,
                                    struct vn_renderer** renderer);
extern "C" int kelto_venus_acquire_fix(void);
