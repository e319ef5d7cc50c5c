// Device memory imported from a D3DKMT shared-resource handle: Venus's vkAllocateMemory learns
// the window-system layer's record of such a handle, and the window-system layer gets a
// callback that allocates an image's memory from one.
#include <algorithm>

#include "guest/vulkan-icd/vn_device.h"

namespace {

// Application chains are walked at most this far, so a looping chain cannot hang the call.
constexpr int kMaxChain = 64;

// Returns the first record of the type, or null for an empty chain or no match. The caller casts
// the result to the full record, which is valid because `sType` identifies its layout.
const VkBaseInStructure* find_in_chain(const void* next, VkStructureType type) {
  const auto* s = static_cast<const VkBaseInStructure*>(next);
  for (int i = 0; s && i < kMaxChain; ++i, s = s->pNext)
    if (s->sType == type) return s;
  return nullptr;
}

// `bits` must not be zero, as the builtin is undefined there; both callers reject an empty mask
// first. For binary 1100 the result is 2.
uint32_t lowest_bit(uint32_t bits) { return static_cast<uint32_t>(__builtin_ctz(bits)); }

}  // namespace

VkResult vn_AllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* alloc,
                           VkDeviceMemory* out) {
  const void* ahb = find_in_chain(info->pNext, VK_STRUCTURE_TYPE_IMPORT_ANDROID_HARDWARE_BUFFER_INFO_ANDROID);
  const auto* fd_info = reinterpret_cast<const VkImportMemoryFdInfoKHR*>(
      find_in_chain(info->pNext, VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR));
  const auto* win32 = reinterpret_cast<const wsi_memory_win32_handle_info*>(
      find_in_chain(info->pNext, VK_STRUCTURE_TYPE_WSI_MEMORY_WIN32_HANDLE_INFO));
  // The object is created before the source is chosen because each path below fills it in.
  vn_device_memory* memory = vn_device_memory_create(device, info, alloc);
  if (!memory) return VK_ERROR_OUT_OF_HOST_MEMORY;
  VkResult result;
  // The order decides when a chain holds several import records: a hardware buffer fails the call,
  // then a descriptor wins over a shared-resource handle, and a chain with none of them is an
  // ordinary allocation.
  if (ahb)
    result = VK_ERROR_INVALID_EXTERNAL_HANDLE;  // there are no hardware buffers on Windows
  else if (fd_info)
    result = vn_device_memory_import_dma_buf(device, memory, info, fd_info->fd);
  else if (win32)
    result = vn_device_memory_import_win32_handle(device, memory, info, win32->handle);
  else
    result = vn_device_memory_alloc(device, memory, info);
  // `out` is written only on success; on failure the half-built object is released with the same
  // allocator that was given to create it.
  if (result != VK_SUCCESS) {
    vn_device_memory_destroy(device, memory, alloc);
    return result;
  }
  *out = memory;
  return VK_SUCCESS;
}

// Wraps the handle in a buffer object, asks the host which memory types fit the resource, then has
// the host allocate memory that imports it. The buffer reference belongs to this function until
// `base_bo` takes it, so each failure in between must drop it.
VkResult vn_device_memory_import_win32_handle(VkDevice device, vn_device_memory* memory,
                                              const VkMemoryAllocateInfo* info, HANDLE handle) {
  vn_renderer* renderer = device->renderer;
  if (!renderer->bo_ops.create_from_win32_handle) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  const VkPhysicalDeviceMemoryProperties& props = device->physical_device->memory_properties;
  // An index beyond the table yields no flags instead of reading past the valid entries.
  const VkMemoryPropertyFlags flags =
      info->memoryTypeIndex < props.memoryTypeCount ? props.memoryTypes[info->memoryTypeIndex].propertyFlags : 0;
  vn_renderer_bo* bo = nullptr;
  VkResult result = renderer->bo_ops.create_from_win32_handle(renderer, info->allocationSize, handle, flags, &bo);
  if (result != VK_SUCCESS) return result;

  // The host learns of the resource through the ring's earlier commands; wait until it did.
  result = vn_ring_roundtrip(device->primary_ring);
  VkMemoryResourcePropertiesMESA resource{VK_STRUCTURE_TYPE_MEMORY_RESOURCE_PROPERTIES_MESA, nullptr, 0};
  // Skipped after a failed roundtrip, so both errors share the cleanup below.
  if (result == VK_SUCCESS)
    result = vn_call_vkGetMemoryResourcePropertiesMESA(device->primary_ring, device, bo->res_id, &resource);
  if (result != VK_SUCCESS) {
    vn_renderer_bo_unref(renderer, bo);
    return result;
  }

  const auto* dedicated = reinterpret_cast<const VkMemoryDedicatedAllocateInfo*>(
      find_in_chain(info->pNext, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO));
  VkDeviceSize size = info->allocationSize;
  uint32_t bits = resource.memoryTypeBits;
  if (dedicated) {
    VkMemoryRequirements required{};
    if (vn_call_vkGetImageMemoryRequirements(device->primary_ring, device, dedicated->image, &required)) {
      // The size may only grow and the types only shrink. A request of 4096 bytes against a
      // required 65536 becomes 65536, and masks 1110 and 0110 leave 0110.
      size = std::max(info->allocationSize, required.size);
      bits &= required.memoryTypeBits;
    } else {
      size = ~VkDeviceSize{0};
      // Without the image's requirements no type can be chosen; the empty mask leads to the
      // rejection below, so this size is not used.
      bits = 0;
    }
  }
  if (bits == 0) {
    vn_renderer_bo_unref(renderer, bo);
    return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  }
  // The lowest allowed type is the fallback; the loop replaces it with the first allowed
  // device-local one. With mask 0110 and only type 2 device-local, the fallback is 1 and the
  // result 2.
  uint32_t type = lowest_bit(bits);
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
    if ((bits >> i & 1) && (props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
      type = i;
      break;
    }
  // The chosen type may differ from the index the caller asked for.
  memory->type_index = type;

  // Only the resource and the dedicated image travel to the host, not the caller's chain.
  VkImportMemoryResourceInfoMESA import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_RESOURCE_INFO_MESA, nullptr, bo->res_id};
  // Declared outside the `if` because `import` points to it until the allocation command has been
  // encoded.
  VkMemoryDedicatedAllocateInfo dedicated_copy{};
  if (dedicated) {
    dedicated_copy = *dedicated;
    dedicated_copy.pNext = nullptr;
    import.pNext = &dedicated_copy;
  }
  const VkMemoryAllocateInfo host{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &import, size, type};
  if (device->perf_no_async_mem_alloc) {
    result = vn_call_vkAllocateMemory(device->primary_ring, device, &host, memory);
  } else {
    uint64_t seqno = 0;
    result = vn_async_vkAllocateMemory(device->primary_ring, device, &host, memory, &seqno);
    if (result == VK_SUCCESS) {
      // Success here means only that the command was encoded, so its sequence number is kept to
      // identify the pending allocation.
      memory->ring_seqno = seqno;
      memory->ring_seqno_valid = true;
    }
  }
  if (result != VK_SUCCESS) {
    vn_renderer_bo_unref(renderer, bo);
    return result;
  }
  // From here the memory object holds the buffer reference.
  memory->base_bo = bo;
  vn_device_memory_init_wsi(device, memory);
  return VK_SUCCESS;
}

VkResult vn_wsi_create_image_memory_from_win32_handle(VkDevice device, VkImage image, HANDLE handle,
                                                      VkDeviceSize size, const VkAllocationCallbacks* alloc,
                                                      VkDeviceMemory* memory) {
  VkMemoryRequirements required{};
  if (!vn_call_vkGetImageMemoryRequirements(device->primary_ring, device, image, &required) ||
      required.memoryTypeBits == 0)
    return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  // The records are linked from the allocation to the dedicated image to the handle, so
  // vn_AllocateMemory takes the handle path and the import finds the image as well.
  const wsi_memory_win32_handle_info win32{VK_STRUCTURE_TYPE_WSI_MEMORY_WIN32_HANDLE_INFO, nullptr, handle};
  const VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, &win32, image, 0};
  // The type index is provisional: the import uses it to look up property flags, then chooses the
  // final type from the resource's own mask.
  const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &dedicated, std::max(size, required.size),
                                  lowest_bit(required.memoryTypeBits)};
  return vn_AllocateMemory(device, &info, alloc, memory);
}
