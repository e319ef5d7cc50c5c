#pragma once
// The parts of Mesa's common window-system code (WSI) that its Win32 back end builds on, as our
// own declarations: the WSI device with its callbacks and dispatch, the common swapchain and
// image records, image configuration and creation, and the warning and error log. Mesa's
// implementation is not built here; the Win32 back end (wsi_win32.h) is ours.
#include <stdarg.h>

#include "guest/vulkan-icd/vn_device.h"

typedef uint32_t VkFormat;
#define VK_FORMAT_R8G8B8A8_UNORM 37u
#define VK_FORMAT_R8G8B8A8_SRGB 43u
#define VK_FORMAT_B8G8R8A8_UNORM 44u
#define VK_FORMAT_B8G8R8A8_SRGB 50u
#define VK_FORMAT_R16G16B16A16_SFLOAT 97u

typedef uint32_t VkPresentModeKHR;
#define VK_PRESENT_MODE_IMMEDIATE_KHR 0u
#define VK_PRESENT_MODE_MAILBOX_KHR 1u
#define VK_PRESENT_MODE_FIFO_KHR 2u
#define VK_PRESENT_MODE_FIFO_RELAXED_KHR 3u

#define VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR 0x1u
#define VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR 0x2u
#define VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR 0x4u
#define VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR 0x8u

#define VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT 0x8u
#define VK_IMAGE_CREATE_ALIAS_BIT 0x400u
#define VK_IMAGE_CREATE_EXTENDED_USAGE_BIT 0x100u
#define VK_IMAGE_TILING_OPTIMAL 0u
#define VK_IMAGE_TILING_LINEAR 1u
#define VK_IMAGE_USAGE_TRANSFER_SRC_BIT 0x1u
#define VK_IMAGE_USAGE_TRANSFER_DST_BIT 0x2u
#define VK_IMAGE_USAGE_SAMPLED_BIT 0x4u
#define VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT 0x10u
#define VK_NOT_READY 1
#define VK_TIMEOUT 2

typedef uint64_t VkFence;

typedef struct VkExtent2D {
  uint32_t width, height;
} VkExtent2D;

typedef struct VkRectLayerKHR {
  struct {
    int32_t x, y;
  } offset;
  VkExtent2D extent;
  uint32_t layer;
} VkRectLayerKHR;

struct wsi_win32_surface;
struct wsi_swapchain;

typedef struct VkSwapchainCreateInfoKHR {
  struct wsi_win32_surface* surface;
  uint32_t minImageCount;
  VkFormat imageFormat;
  VkExtent2D imageExtent;
  uint32_t imageUsage;
  uint32_t flags;  // creation flags; mutable-format swapchains ask for mutable images
  uint32_t compositeAlpha;
  VkPresentModeKHR presentMode;
  struct wsi_swapchain* oldSwapchain;
} VkSwapchainCreateInfoKHR;

// The device's dispatch entries the window-system code calls.
struct wsi_dispatch {
  VkResult (*WaitForFences)(VkDevice device, uint32_t count, const VkFence* fences, bool wait_all, uint64_t timeout);
  void (*GetImageMemoryRequirements)(VkDevice device, VkImage image, VkMemoryRequirements* requirements);
  void (*FreeMemory)(VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks* alloc);
};

#define WSI_DEBUG_DXGI 0x1u

struct wsi_win32;
struct wsi_device {
  VkDevice device;
  bool sw;               // presents through the CPU only
  uint32_t debug_flags;  // WSI_DEBUG_*
  PFN_vkVoidFunction (*proc_addr)(struct vn_physical_device* pdevice, const char* name);
  // A driver with a Direct3D 12 command queue hands it out here; Venus has none.
  void* (*get_d3d12_command_queue)(VkDevice device);
  VkResult (*create_image_memory_from_win32_handle)(VkDevice device, VkImage image, HANDLE handle, VkDeviceSize size,
                                                    const VkAllocationCallbacks* alloc, VkDeviceMemory* memory);
  struct wsi_dispatch dispatch;
  struct wsi_win32* win32;
};

struct wsi_device_options {
  bool sw_device;
};

struct wsi_image_info;
struct wsi_image;
typedef VkResult (*wsi_create_image_mem_func)(const struct wsi_swapchain* chain, const struct wsi_image_info* info,
                                              struct wsi_image* image);

struct wsi_image_info {
  struct {
    uint32_t flags;
    VkFormat format;
    VkExtent2D extent;
    uint32_t tiling;
    uint32_t usage;
  } create;
  wsi_create_image_mem_func create_mem;
};

struct wsi_image {
  VkImage image;
  VkDeviceMemory memory;
  VkFence fence;  // signalled when the image's rendering is done
  // The CPU path's linear copy of the image.
  uint8_t* cpu_map;
  uint32_t row_pitch;
};

// The image parameters' type given to the common swapchain initialisation.
#define WSI_IMAGE_TYPE_CPU 0
#define WSI_IMAGE_TYPE_DXGI 2
#define WSI_IMAGE_TYPE_DXGI_SHARED 3

struct wsi_swapchain {
  struct wsi_device* wsi;
  VkDevice device;
  VkAllocationCallbacks alloc;
  uint32_t image_count;
  VkPresentModeKHR present_mode;
  int image_type;
};

// Mesa's common code.
VkResult wsi_device_init(struct wsi_device* wsi, struct vn_physical_device* pdevice,
                         PFN_vkVoidFunction (*proc_addr)(struct vn_physical_device*, const char*),
                         const VkAllocationCallbacks* alloc, const struct wsi_device_options* options);
void wsi_device_finish(struct wsi_device* wsi, const VkAllocationCallbacks* alloc);
VkResult wsi_swapchain_init(const struct wsi_device* wsi, struct wsi_swapchain* chain, VkDevice device,
                            const VkSwapchainCreateInfoKHR* create_info, int image_type,
                            const VkAllocationCallbacks* alloc);
void wsi_swapchain_finish(struct wsi_swapchain* chain);
VkResult wsi_configure_image(const struct wsi_swapchain* chain, const VkSwapchainCreateInfoKHR* create_info,
                             struct wsi_image_info* info);
// The CPU path's configuration: linear images with a host copy.
VkResult wsi_configure_cpu_image(const struct wsi_swapchain* chain, const VkSwapchainCreateInfoKHR* create_info,
                                 struct wsi_image_info* info);
// Creates the Vulkan image, its memory (the info's creator) and binds them.
VkResult wsi_create_image(const struct wsi_swapchain* chain, const struct wsi_image_info* info,
                          struct wsi_image* image);
void wsi_destroy_image(const struct wsi_swapchain* chain, struct wsi_image* image);
void mesa_logw(const char* format, ...) __attribute__((format(printf, 1, 2)));
void mesa_loge(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The Win32 back end's entries the common code calls.
VkResult wsi_win32_init_wsi(struct wsi_device* wsi, const VkAllocationCallbacks* alloc,
                            struct vn_physical_device* pdevice);
void wsi_win32_finish_wsi(struct wsi_device* wsi, const VkAllocationCallbacks* alloc);

// Venus's window-system set-up with the Windows options, and its teardown; Venus's physical
// device (not built here) calls them as it is made and destroyed.
VkResult vn_wsi_init(struct vn_physical_device* pdevice);
void vn_wsi_fini(struct vn_physical_device* pdevice);
PFN_vkVoidFunction vn_wsi_proc_addr(struct vn_physical_device* pdevice, const char* name);
