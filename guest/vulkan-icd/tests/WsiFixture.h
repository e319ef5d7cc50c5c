#pragma once
// The window-system layer over the chain: a Venus device with its WSI device, the process's
// DXGI, Direct3D 11 and DirectComposition, Mesa's common code and one 64 x 64 window with a
// Win32 surface. `finish` tears it all down and demands that nothing is left.
#include <cstdlib>

#include "guest/harness/Graphics.h"
#include "guest/harness/MesaWsi.h"
#include "guest/vulkan-icd/tests/VenusDevice.h"
#include "guest/vulkan-icd/wsi_win32.h"

namespace venustest {

struct Wsi {
  // `dxgi`: the value of VN_WIN32_WSI_DXGI, or null for unset.
  Wsi(Chain& chain, const char* dxgi, std::function<void(Wsi&)> beforeInit = {}) : c(chain), d(chain) {
    c.venus.otherResourceTypeBits = 0b1111;
    window = c.win32.addWindow(64, 64);
    wsi.device = &d.device;
    wsi.dispatch = guestharness::MesaWsi::dispatch();
    d.physical.wsi_device = &wsi;
    d.physical.alloc = c.allocator;
    d.physical.instance = &c.instance;
    if (dxgi)
      ::setenv("VN_WIN32_WSI_DXGI", dxgi, 1);
    else
      ::unsetenv("VN_WIN32_WSI_DXGI");
    if (beforeInit) beforeInit(*this);
    initResult = vn_wsi_init(&d.physical);
    surface = wsi_win32_surface_create(nullptr, window, &c.allocator);
  }

  VkSwapchainCreateInfoKHR info(VkFormat format = VK_FORMAT_B8G8R8A8_UNORM) const {
    VkSwapchainCreateInfoKHR i{};
    i.surface = surface;
    i.minImageCount = 2;
    i.imageFormat = format;
    i.imageExtent = {64, 64};
    i.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    i.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    i.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    return i;
  }
  VkResult create(const VkSwapchainCreateInfoKHR& i, wsi_win32_swapchain** out) {
    *out = nullptr;
    return wsi_win32_surface_create_swapchain(surface, &d.device, &wsi, &i, &c.allocator, out);
  }
  void destroy(wsi_win32_swapchain*& chain) {
    if (chain) wsi_win32_swapchain_destroy(chain, &c.allocator);
    chain = nullptr;
  }
  // Acquires and presents one image; the present's result.
  VkResult presentOne(wsi_win32_swapchain* chain) {
    uint32_t index = 0;
    VkResult r = wsi_win32_acquire_next_image(chain, 0, &index);
    if (r != VK_SUCCESS) return r;
    return wsi_win32_queue_present(chain, index, 0, nullptr, 0);
  }
  // The DirectComposition calls made since the last clear.
  std::vector<std::string> compositionCalls() const {
    std::vector<std::string> out;
    for (auto& call : graphics.calls())
      if (call.rfind("IDComposition", 0) == 0) out.push_back(call);
    return out;
  }
  HANDLE sharedHandleOf(const wsi_win32_image& image) {
    IDXGIResource* r = nullptr;
    HANDLE h = nullptr;
    if (SUCCEEDED(image.texture->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(&r)))) {
      r->GetSharedHandle(&h);
      r->Release();
    }
    return h;
  }
  void finish() {
    if (surface) wsi_win32_surface_destroy(surface, &c.allocator, nullptr);
    surface = nullptr;
    if (initResult == VK_SUCCESS) vn_wsi_fini(&d.physical);
    EXPECT_EQ(graphics.liveObjects(), 0) << [&] {
      std::string s;
      for (auto& [k, n] : graphics.liveByKind()) s += k + "=" + std::to_string(n) + " ";
      return s;
    }();
    EXPECT_EQ(mesa.liveSwapchains(), 0);
    EXPECT_EQ(mesa.liveImages(), 0);
    EXPECT_EQ(c.win32.loadedModules(), 0);
    EXPECT_EQ(c.venus.liveMemories(), 0);
    d.close();
    c.destroy();
    c.removeAndCheckClean();
  }

  Chain& c;
  VenusDevice d;
  guestharness::MesaWsi mesa;
  guestharness::Graphics graphics{*c.gdi, c.win32};
  wsi_device wsi{};
  HWND window = nullptr;
  VkResult initResult = VK_ERROR_INITIALIZATION_FAILED;
  wsi_win32_surface* surface = nullptr;
};

}  // namespace venustest
