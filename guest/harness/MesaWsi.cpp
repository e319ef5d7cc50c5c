/*
 * Backs the plain C window-system calls with one harness object, found through a file-level
 * pointer that the constructor sets. The C functions at the bottom forward to its methods, which
 * fill in swapchains and images and keep the books. Creating an image also registers its
 * requirements with the current Venus, where the dispatch table's lambda looks them up. A MesaWsi
 * must exist before swapchain, image or fence calls are made, and images must be destroyed before
 * their swapchain is finished, because freeing their memory goes through the chain's device
 * pointer.
 */
#include "guest/harness/MesaWsi.h"

#include <cstdio>
#include <cstdlib>

#include "guest/harness/Venus.h"

namespace guestharness {

namespace {

MesaWsi* g_currentWsi = nullptr;

}  // namespace

MesaWsi::MesaWsi() { g_currentWsi = this; }

MesaWsi::~MesaWsi() {
  // A newer instance may have taken over the pointer, so an older one leaves it alone.
  if (g_currentWsi == this) g_currentWsi = nullptr;
}

MesaWsi* MesaWsi::current() { return g_currentWsi; }

std::vector<MesaWsi::LogLine> MesaWsi::lines() const {
  std::lock_guard guard(lock_);
  return lines_;
}

bool MesaWsi::logged(const std::string& fragment) const {
  std::lock_guard guard(lock_);
  for (auto& l : lines_)
    if (l.text.find(fragment) != std::string::npos) return true;
  return false;
}

void MesaWsi::log(char level, const char* format, va_list args) {
  // Longer messages are cut to 1023 characters plus the terminator. Formatting happens before the
  // lock is taken.
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard guard(lock_);
  lines_.push_back(LogLine{level, line});
}

std::vector<VkImage> MesaWsi::imagesCreated() const {
  std::lock_guard guard(lock_);
  return created_;
}

wsi_dispatch MesaWsi::dispatch() {
  wsi_dispatch d{};
  d.WaitForFences = [](VkDevice, uint32_t count, const VkFence* fences, bool waitAll, uint64_t) -> VkResult {
    // Only a wait for all of at least one fence is accepted; anything else returns an error and is
    // not counted in fenceWaits.
    if (count == 0 || !fences || !waitAll) return VK_ERROR_INITIALIZATION_FAILED;
    return MesaWsi::current()->waitForFences();
  };
  d.GetImageMemoryRequirements = [](VkDevice device, VkImage image, VkMemoryRequirements* out) {
    *out = VkMemoryRequirements{};
    // An unknown image gets no reply and nothing is written, so the caller then sees the zeroes
    // set above.
    vn_call_vkGetImageMemoryRequirements(device->primary_ring, device, image, out);
  };
  d.FreeMemory = [](VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks* alloc) {
    vn_device_memory_destroy(device, memory, alloc);
  };
  return d;
}

VkResult MesaWsi::waitForFences() {
  ++fenceWaits_;
  return fenceResult;
}

VkResult MesaWsi::swapchainInit(const wsi_device* wsi, wsi_swapchain* chain, VkDevice device,
                                const VkSwapchainCreateInfoKHR* info, int type, const VkAllocationCallbacks* alloc) {
  chain->wsi = const_cast<wsi_device*>(wsi);
  chain->device = device;
  // The callbacks are copied, so alloc must not be null; destroyImage later passes this copy to
  // FreeMemory.
  chain->alloc = *alloc;
  chain->image_count = info->minImageCount;
  chain->image_type = type;
  // The present-mode choice is Mesa's; here it is the one asked for.
  chain->present_mode = info->presentMode;
  ++swapchains_;
  return VK_SUCCESS;
}

void MesaWsi::swapchainFinish(wsi_swapchain* chain) {
  chain->wsi = nullptr;
  --swapchains_;
}

VkResult MesaWsi::createImage(const wsi_swapchain* chain, const wsi_image_info* info, wsi_image* image) {
  {
    std::lock_guard guard(lock_);
    // The first image is 0x1000 with fence 0x101000, the next 0x1001 with 0x101001.
    image->image = nextImage_++;
    image->fence = image->image + 0x100000;
    created_.push_back(image->image);
  }
  // Counted before memory is obtained, so an image whose memory step fails stays in liveImages
  // until it is passed to wsi_destroy_image.
  ++images_;
  // Registered ahead of create_mem so that a creator asking for the image's requirements gets an
  // answer.
  if (Venus* v = Venus::current()) v->setImageRequirements(image->image, imageRequirements);
  if (info->create_mem) return info->create_mem(chain, info, image);
  // The CPU path renders into a linear image the present copies from.
  image->row_pitch = info->create.extent.width * 4;
  // A 1920x1080 image has a pitch of 7680 bytes and takes 8294400 zeroed bytes. A zero height or
  // pitch becomes 1, since calloc of nothing may return null and would read as out of memory.
  image->cpu_map = static_cast<uint8_t*>(std::calloc(info->create.extent.height ? info->create.extent.height : 1,
                                                     image->row_pitch ? image->row_pitch : 1));
  return image->cpu_map ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
}

void MesaWsi::destroyImage(const wsi_swapchain* chain, wsi_image* image) {
  // A zero handle marks an image already destroyed, so a second call changes nothing.
  if (!image->image) return;
  if (image->memory) chain->wsi->dispatch.FreeMemory(chain->device, image->memory, &chain->alloc);
  image->memory = nullptr;
  std::free(image->cpu_map);
  image->cpu_map = nullptr;
  image->image = 0;
  --images_;
}

}  // namespace guestharness

using guestharness::MesaWsi;

VkResult wsi_device_init(wsi_device* wsi, vn_physical_device* pdevice,
                         PFN_vkVoidFunction (*proc_addr)(vn_physical_device*, const char*),
                         const VkAllocationCallbacks* alloc, const wsi_device_options* options) {
  wsi->sw = options->sw_device;
  wsi->proc_addr = proc_addr;
  return wsi_win32_init_wsi(wsi, alloc, pdevice);
}

void wsi_device_finish(wsi_device* wsi, const VkAllocationCallbacks* alloc) { wsi_win32_finish_wsi(wsi, alloc); }

VkResult wsi_swapchain_init(const wsi_device* wsi, wsi_swapchain* chain, VkDevice device,
                            const VkSwapchainCreateInfoKHR* create_info, int image_type,
                            const VkAllocationCallbacks* alloc) {
  return MesaWsi::current()->swapchainInit(wsi, chain, device, create_info, image_type, alloc);
}

void wsi_swapchain_finish(wsi_swapchain* chain) { MesaWsi::current()->swapchainFinish(chain); }

// Everything in info is reset, including create_mem; a caller with its own memory creator sets it
// afterwards, or createImage takes the CPU path.
VkResult wsi_configure_image(const wsi_swapchain*, const VkSwapchainCreateInfoKHR* create_info, wsi_image_info* info) {
  *info = wsi_image_info{};
  info->create.format = create_info->imageFormat;
  info->create.extent = create_info->imageExtent;
  info->create.usage = create_info->imageUsage;
  info->create.tiling = VK_IMAGE_TILING_OPTIMAL;
  // A mutable-format swapchain's images may be viewed in other formats.
  if (create_info->flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT)
    info->create.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
  return VK_SUCCESS;
}

VkResult wsi_configure_cpu_image(const wsi_swapchain* chain, const VkSwapchainCreateInfoKHR* create_info,
                                 wsi_image_info* info) {
  // The common configuration resets the whole structure, so linear tiling has to be applied after
  // it.
  VkResult r = wsi_configure_image(chain, create_info, info);
  info->create.tiling = VK_IMAGE_TILING_LINEAR;
  return r;
}

VkResult wsi_create_image(const wsi_swapchain* chain, const wsi_image_info* info, wsi_image* image) {
  return MesaWsi::current()->createImage(chain, info, image);
}

void wsi_destroy_image(const wsi_swapchain* chain, wsi_image* image) { MesaWsi::current()->destroyImage(chain, image); }

void mesa_logw(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (MesaWsi* w = MesaWsi::current()) w->log('W', format, ap);
  va_end(ap);
}

void mesa_loge(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (MesaWsi* w = MesaWsi::current()) w->log('E', format, ap);
  va_end(ap);
}
