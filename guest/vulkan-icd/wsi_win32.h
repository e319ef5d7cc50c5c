#pragma once
// The Win32 back end of the window-system layer: presentation through the CPU (GDI blits) or
// through shared Direct3D 11 textures copied into a DXGI composition swapchain that
// DirectComposition shows in the window.
//
// Threading: presents and acquires come from application threads. The surface mutex guards a
// surface's busy flag, current swapchain, content owner and composition objects; a swapchain's
// mutex and condition variable guard its image states; every DirectComposition call happens
// under the process-wide composition lock, taken after a surface mutex.
#include <condition_variable>
#include <mutex>

#include "guest/include/win32/D3D11.h"
#include "guest/include/win32/DComp.h"
#include "guest/vulkan-icd/wsi_common.h"

// How a swapchain presents.
enum wsi_win32_present_path { WSI_WIN32_PATH_CPU = 0, WSI_WIN32_PATH_DXGI = 1, WSI_WIN32_PATH_DXGI_SHARED = 2 };

enum wsi_win32_image_state { WSI_IMAGE_IDLE = 0, WSI_IMAGE_ACQUIRED = 1, WSI_IMAGE_QUEUED = 2 };

// The window-system state of one physical device.
struct wsi_win32 {
  VkAllocationCallbacks alloc;
  struct vn_physical_device* pdevice;
  struct wsi_device* wsi;
  IDXGIFactory4* factory;
  IDCompositionDevice* dcomp;
  bool allow_tearing;
  HMODULE dxgi_module, dcomp_module;
};

struct wsi_win32_swapchain;

struct wsi_win32_surface {
  struct {
    HINSTANCE hinstance;
    HWND hwnd;
  } base;
  IDCompositionTarget* target;
  IDCompositionVisual* visual;
  IDCompositionDevice* dcomp_device;  // a counted reference: the device the two were made with
  std::mutex mutex;
  bool busy;                                  // a swapchain is being created
  struct wsi_win32_swapchain* current;        // the last swapchain created for the surface
  struct wsi_win32_swapchain* content_owner;  // whose image the window shows
};

struct wsi_win32_image {
  struct wsi_image base;
  struct wsi_win32_swapchain* chain;
  ID3D11Texture2D* texture;
  int state;  // wsi_win32_image_state
  HDC dc;
  HBITMAP bitmap;
  void* bits;
  uint32_t bitmap_row_pitch;
};

struct wsi_win32_swapchain {
  struct wsi_swapchain base;
  int path;  // wsi_win32_present_path
  HMODULE d3d11_module;
  ID3D11Device* d3d11;
  ID3D11DeviceContext* d3d11_context;
  IDXGISwapChain3* dxgi;
  struct wsi_win32_surface* surface;
  struct wsi_win32* wsi;
  VkExtent2D extent;
  bool retired;
  VkResult status;
  std::mutex lock;
  std::condition_variable cond;
  HDC chain_dc;  // the window's device context (CPU path)
  uint32_t image_count;
  struct wsi_win32_image* images;
};

// The entries Mesa's Vulkan entry points reach (surface creation and vkDestroySurfaceKHR,
// swapchain creation, acquire, present); that dispatch is Mesa's and not built here, so the tests
// call them in its place.
struct wsi_win32_surface* wsi_win32_surface_create(HINSTANCE instance, HWND window, const VkAllocationCallbacks* alloc);
void wsi_win32_surface_destroy(struct wsi_win32_surface* surface, const VkAllocationCallbacks* instance_alloc,
                               const VkAllocationCallbacks* alloc);
VkResult wsi_win32_surface_set_content_locked(struct wsi_win32_surface* surface, struct wsi_win32* wsi,
                                              struct wsi_win32_swapchain* chain);
VkResult wsi_win32_surface_set_content(struct wsi_win32_swapchain* chain);

VkResult wsi_win32_surface_create_swapchain(struct wsi_win32_surface* surface, VkDevice device,
                                            struct wsi_device* wsi, const VkSwapchainCreateInfoKHR* create_info,
                                            const VkAllocationCallbacks* alloc, struct wsi_win32_swapchain** out);
VkResult wsi_win32_surface_create_swapchain_dxgi_shared(struct wsi_win32* wsi,
                                                        const VkSwapchainCreateInfoKHR* create_info,
                                                        struct wsi_win32_swapchain* chain);
VkResult wsi_dxgi_shared_configure_image(const struct wsi_swapchain* chain, const VkSwapchainCreateInfoKHR* create_info,
                                         struct wsi_image_info* info);
VkResult wsi_create_dxgi_shared_image_mem(const struct wsi_swapchain* chain, const struct wsi_image_info* info,
                                          struct wsi_image* image);
// Waits (up to `timeout` nanoseconds) for an idle image and marks it acquired.
VkResult wsi_win32_acquire_next_image(struct wsi_win32_swapchain* chain, uint64_t timeout, uint32_t* index);
VkResult wsi_win32_queue_present(struct wsi_win32_swapchain* chain, uint32_t index, uint64_t present_id,
                                 const VkRectLayerKHR* damage, uint32_t damage_count);
void wsi_win32_set_image_idle(struct wsi_win32_swapchain* chain, struct wsi_win32_image* image);
void wsi_win32_shared_present_fail(struct wsi_win32_swapchain* chain, struct wsi_win32_image* image,
                                   VkResult result);
void wsi_win32_swapchain_destroy(struct wsi_win32_swapchain* chain, const VkAllocationCallbacks* alloc);

// Loads `file` from the system directory only (null when the path would not fit in MAX_PATH).
HMODULE wsi_win32_load_system_library(const char* file);

// DXGI_SHARED's format and alpha mappings (DXGI_FORMAT_UNKNOWN for a format it refuses).
DXGI_FORMAT wsi_win32_dxgi_format(VkFormat format);
UINT wsi_win32_dxgi_alpha_mode(uint32_t composite_alpha);
