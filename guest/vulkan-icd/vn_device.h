#pragma once
// The parts of the Venus driver's device, memory objects, ring and shared-memory cache that the
// Windows back end extends or calls, as our own declarations (Venus itself is Mesa's). The
// Vulkan records are the standard's members that these paths read, with the standard's
// structure type numbers.
#include <mutex>

#include "guest/include/win32/Win32.h"
#include "guest/vulkan-icd/vn_renderer.h"

typedef uint64_t VkDeviceSize;
typedef uint64_t VkImage;  // a Venus object id
typedef uint64_t VkBuffer;
typedef uint32_t VkStructureType;

#define VK_ERROR_FORMAT_NOT_SUPPORTED (-11)
#define VK_ERROR_MEMORY_MAP_FAILED (-5)
#define VK_ERROR_SURFACE_LOST_KHR (-1000000000)
#define VK_ERROR_NATIVE_WINDOW_IN_USE_KHR (-1000000001)
#define VK_ERROR_OUT_OF_DATE_KHR (-1000001004)

#define VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO 5u
#define VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO 1000127001u
#define VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR 1000074000u
#define VK_STRUCTURE_TYPE_IMPORT_ANDROID_HARDWARE_BUFFER_INFO_ANDROID 1000129003u
#define VK_STRUCTURE_TYPE_MEMORY_RESOURCE_PROPERTIES_MESA 1000384001u
#define VK_STRUCTURE_TYPE_IMPORT_MEMORY_RESOURCE_INFO_MESA 1000384002u
// The window-system layer's private record of a D3DKMT shared-resource handle.
#define VK_STRUCTURE_TYPE_WSI_MEMORY_WIN32_HANDLE_INFO 1000001004u

#define VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT 0x1u
#define VK_MAX_MEMORY_TYPES 32u

typedef struct VkBaseInStructure {
  VkStructureType sType;
  const struct VkBaseInStructure* pNext;
} VkBaseInStructure;

typedef struct VkMemoryAllocateInfo {
  VkStructureType sType;
  const void* pNext;
  VkDeviceSize allocationSize;
  uint32_t memoryTypeIndex;
} VkMemoryAllocateInfo;

typedef struct VkMemoryDedicatedAllocateInfo {
  VkStructureType sType;
  const void* pNext;
  VkImage image;
  VkBuffer buffer;
} VkMemoryDedicatedAllocateInfo;

typedef struct VkImportMemoryFdInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkExternalMemoryHandleTypeFlags handleType;
  int fd;
} VkImportMemoryFdInfoKHR;

typedef struct VkImportMemoryResourceInfoMESA {
  VkStructureType sType;
  const void* pNext;
  uint32_t resourceId;
} VkImportMemoryResourceInfoMESA;

typedef struct VkMemoryResourcePropertiesMESA {
  VkStructureType sType;
  void* pNext;
  uint32_t memoryTypeBits;
} VkMemoryResourcePropertiesMESA;

typedef struct VkMemoryRequirements {
  VkDeviceSize size;
  VkDeviceSize alignment;
  uint32_t memoryTypeBits;
} VkMemoryRequirements;

struct wsi_memory_win32_handle_info {
  VkStructureType sType;
  const void* pNext;
  HANDLE handle;
};

typedef struct VkMemoryType {
  VkMemoryPropertyFlags propertyFlags;
  uint32_t heapIndex;
} VkMemoryType;

typedef struct VkPhysicalDeviceMemoryProperties {
  uint32_t memoryTypeCount;
  VkMemoryType memoryTypes[VK_MAX_MEMORY_TYPES];
} VkPhysicalDeviceMemoryProperties;

// A queue whose presents run on a thread of their own: while that thread presents it holds the
// queue's present mutex and then the locks of the swapchains it presents to, in that order.
struct vn_queue_async_present {
  uint32_t thread_id;  // of the presenting thread; 0 while none presents
  std::mutex* present_mutex;
  std::mutex* const* swapchain_locks;
  uint32_t swapchain_lock_count;
};

struct vn_ring;

struct wsi_device;
struct vn_physical_device {
  struct vn_instance* instance;
  VkPhysicalDeviceMemoryProperties memory_properties;
  struct wsi_device* wsi_device;
  VkAllocationCallbacks alloc;
};

struct vn_device {
  struct vn_instance* instance;
  struct vn_physical_device* physical_device;
  struct vn_renderer* renderer;
  struct vn_ring* primary_ring;
  struct vn_queue_async_present* const* queues;
  uint32_t queue_count;
  bool perf_no_async_mem_alloc;  // VN_PERF=no_async_mem_alloc
};
typedef struct vn_device* VkDevice;

struct vn_device_memory {
  VkDeviceSize size;
  uint32_t type_index;
  struct vn_renderer_bo* base_bo;
  uint64_t ring_seqno;  // of the asynchronous allocation
  bool ring_seqno_valid;
  bool wsi_initialised;
  bool host_allocated;
};
typedef struct vn_device_memory* VkDeviceMemory;

// Venus's shared-memory cache: released shared memory waits here to be reused by size; what
// it holds at the end goes to `destroy`.
struct vn_renderer_shmem_cache;
typedef void (*vn_renderer_shmem_cache_destroy_func)(struct vn_renderer* renderer, struct vn_renderer_shmem* shmem);
struct vn_renderer_shmem_cache* vn_renderer_shmem_cache_init(struct vn_renderer* renderer,
                                                             vn_renderer_shmem_cache_destroy_func destroy);
void vn_renderer_shmem_cache_fini(struct vn_renderer_shmem_cache* cache);
// A cached record of exactly `size`, or null.
struct vn_renderer_shmem* vn_renderer_shmem_cache_get(struct vn_renderer_shmem_cache* cache, size_t size);
// Takes the record; false when the cache refuses it.
bool vn_renderer_shmem_cache_add(struct vn_renderer_shmem_cache* cache, struct vn_renderer_shmem* shmem);

// Venus's buffer reference: the last one destroys the buffer through the renderer.
void vn_renderer_bo_unref(struct vn_renderer* renderer, struct vn_renderer_bo* bo);

// The ring and the host calls Venus encodes on it.
VkResult vn_ring_roundtrip(struct vn_ring* ring);
VkResult vn_call_vkGetMemoryResourcePropertiesMESA(struct vn_ring* ring, VkDevice device, uint32_t res_id,
                                                   VkMemoryResourcePropertiesMESA* properties);
// False when no reply came or it carried no requirements.
bool vn_call_vkGetImageMemoryRequirements(struct vn_ring* ring, VkDevice device, VkImage image,
                                          VkMemoryRequirements* requirements);
VkResult vn_call_vkAllocateMemory(struct vn_ring* ring, VkDevice device, const VkMemoryAllocateInfo* info,
                                  struct vn_device_memory* memory);
// Encodes the allocation without waiting; the ring's sequence number of the command comes back.
VkResult vn_async_vkAllocateMemory(struct vn_ring* ring, VkDevice device, const VkMemoryAllocateInfo* info,
                                   struct vn_device_memory* memory, uint64_t* ring_seqno);

// Venus's memory object and its other allocation paths.
struct vn_device_memory* vn_device_memory_create(VkDevice device, const VkMemoryAllocateInfo* info,
                                                 const VkAllocationCallbacks* alloc);
void vn_device_memory_destroy(VkDevice device, struct vn_device_memory* memory, const VkAllocationCallbacks* alloc);
VkResult vn_device_memory_import_dma_buf(VkDevice device, struct vn_device_memory* memory,
                                         const VkMemoryAllocateInfo* info, int fd);
VkResult vn_device_memory_alloc(VkDevice device, struct vn_device_memory* memory, const VkMemoryAllocateInfo* info);
void vn_device_memory_init_wsi(VkDevice device, struct vn_device_memory* memory);

// The Windows additions.
VkResult vn_AllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* alloc,
                           VkDeviceMemory* memory);
VkResult vn_device_memory_import_win32_handle(VkDevice device, struct vn_device_memory* memory,
                                              const VkMemoryAllocateInfo* info, HANDLE handle);
VkResult vn_wsi_create_image_memory_from_win32_handle(VkDevice device, VkImage image, HANDLE handle,
                                                      VkDeviceSize size, const VkAllocationCallbacks* alloc,
                                                      VkDeviceMemory* memory);
// Waits until the sync file's object is signalled; failures are left in errno. Venus (not
// built here) calls it where it waits on an exported semaphore's sync file.
void vn_wsi_sync_wait(VkDevice device, int fd);
