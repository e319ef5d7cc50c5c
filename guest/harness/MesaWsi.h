#pragma once
// Mesa's common window-system code as the Win32 back end expects it: the WSI device's set-up
// (which hands over to the back end), the common swapchain initialisation, image configuration,
// and image creation (a Vulkan image whose requirements the harness's Venus host knows, memory
// from the configuration's creator or a host copy for the CPU path, a rendering fence) and
// destruction. It records the warnings and errors the back end logs, and counts swapchains and
// images until they are finished and destroyed.
//
// One MesaWsi is current at a time (the calls are plain C functions).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "guest/vulkan-icd/wsi_common.h"

namespace guestharness {

class MesaWsi {
 public:
  MesaWsi();
  ~MesaWsi();
  MesaWsi(const MesaWsi&) = delete;
  MesaWsi& operator=(const MesaWsi&) = delete;
  static MesaWsi* current();

  // Up to "The C entry points' bodies": the answers tests set and the log, counts and records
  // they read back.
  struct LogLine {
    char level;  // 'W' warning, 'E' error
    std::string text;
  };
  std::vector<LogLine> lines() const;
  bool logged(const std::string& fragment) const;
  void log(char level, const char* format, va_list args);

  // The host's requirements for every image the common code creates.
  VkMemoryRequirements imageRequirements{16384, 4096, 0b1111};
  // The rendering fence's wait (the device's dispatch) answers this.
  VkResult fenceResult = VK_SUCCESS;
  int fenceWaits() const { return fenceWaits_; }
  // A dispatch table over these answers; memory is freed through Venus's memory objects.
  static wsi_dispatch dispatch();

  int liveSwapchains() const { return swapchains_; }
  int liveImages() const { return images_; }
  std::vector<VkImage> imagesCreated() const;

  // The C entry points' bodies.
  VkResult swapchainInit(const wsi_device* wsi, wsi_swapchain* chain, VkDevice device,
                         const VkSwapchainCreateInfoKHR* info, int type, const VkAllocationCallbacks* alloc);
  void swapchainFinish(wsi_swapchain* chain);
  VkResult createImage(const wsi_swapchain* chain, const wsi_image_info* info, wsi_image* image);
  void destroyImage(const wsi_swapchain* chain, wsi_image* image);
  VkResult waitForFences();

 private:
  mutable std::mutex lock_;
  std::vector<LogLine> lines_;
  std::atomic<int> swapchains_{0}, images_{0}, fenceWaits_{0};
  VkImage nextImage_ = 0x1000;
  std::vector<VkImage> created_;
};

}  // namespace guestharness
