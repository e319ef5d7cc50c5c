// Presents: a shared texture copied into the composition swapchain's back buffer and shown by
// DirectComposition, or the image's rows blitted to the window through GDI.
#include <cstring>

#include "guest/vulkan-icd/wsi_win32.h"

namespace {

// Called for failed HRESULTs only. Each value returned is a negative VkResult, so
// wsi_win32_shared_present_fail makes it stick to the swapchain.
VkResult present_result(HRESULT hr) {
  if (hr == E_OUTOFMEMORY) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  if (hr == DXGI_ERROR_DEVICE_REMOVED) return VK_ERROR_DEVICE_LOST;
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Takes the swapchain's lock, which is not recursive, so the caller must not hold it already.
void set_status(wsi_win32_swapchain* chain, VkResult result) {
  std::lock_guard guard(chain->lock);
  chain->status = result;
}

VkResult present_shared(wsi_win32_swapchain* chain, wsi_win32_image* image) {
  if (!chain->dxgi || !chain->d3d11_context || !image->texture) {
    // Every way out of this function makes the image idle again; otherwise a thread waiting to
    // acquire could wait for it for ever.
    wsi_win32_set_image_idle(chain, image);
    set_status(chain, VK_ERROR_SURFACE_LOST_KHR);
    return VK_ERROR_SURFACE_LOST_KHR;
  }
  wsi_device* wsi = chain->base.wsi;
  // The copy below is made by the Direct3D device, so the Vulkan rendering has to be finished
  // before it is queued. This wait on the CPU gives that order.
  VkResult r = wsi->dispatch.WaitForFences(chain->base.device, 1, &image->base.fence, true, UINT64_MAX);
  if (r != VK_SUCCESS) {
    wsi_win32_shared_present_fail(chain, image, r);
    return r;
  }
  ID3D11Texture2D* back = nullptr;
  if (FAILED(chain->dxgi->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&back))) || !back) {
    wsi_win32_set_image_idle(chain, image);
    set_status(chain, VK_ERROR_OUT_OF_DATE_KHR);
    return VK_ERROR_OUT_OF_DATE_KHR;
  }
  chain->d3d11_context->CopyResource(back, image->texture);
  // GetBuffer added a reference; it is dropped on the spot, before Present1.
  back->Release();
  // DXGI accepts the tearing flag only with a sync interval of 0. IMMEDIATE gives interval 0 plus
  // the flag where tearing is supported, MAILBOX gives 0 without it, and FIFO gives 1 without it.
  const bool tearing = chain->wsi->allow_tearing && chain->base.present_mode == VK_PRESENT_MODE_IMMEDIATE_KHR;
  const UINT interval = chain->base.present_mode == VK_PRESENT_MODE_FIFO_KHR ? 1 : 0;
  DXGI_PRESENT_PARAMETERS params{};
  HRESULT hr = chain->dxgi->Present1(interval, tearing ? DXGI_PRESENT_ALLOW_TEARING : 0, &params);
  if (FAILED(hr)) {
    r = present_result(hr);
    wsi_win32_shared_present_fail(chain, image, r);
    return r;
  }
  // Attached after Present1, so the swapchain already holds a frame when its visual appears. Once
  // this swapchain owns the content, the call returns early and costs only the surface mutex.
  r = wsi_win32_surface_set_content(chain);
  if (r != VK_SUCCESS) {
    wsi_win32_shared_present_fail(chain, image, r);
    return r;
  }
  wsi_win32_set_image_idle(chain, image);
  return VK_SUCCESS;
}

VkResult present_cpu(wsi_win32_swapchain* chain, wsi_win32_image* image) {
  // Four bytes per pixel: a width of 1920 copies 7680 bytes a row. The two pitches may differ from
  // that and from each other, so rows are copied one by one.
  const uint32_t row = chain->extent.width * 4;
  for (uint32_t y = 0; y < chain->extent.height; ++y)
    std::memcpy(static_cast<uint8_t*>(image->bits) + size_t(y) * image->bitmap_row_pitch,
                image->base.cpu_map + size_t(y) * image->base.row_pitch, row);
  VkResult result = VK_SUCCESS;
  wsi_win32_surface* surface = chain->surface;
  {
    // Held across the ownership test and the blit, so no other swapchain can take over the window
    // between them.
    std::lock_guard guard(surface->mutex);
    bool blit = true;
    if (surface->content_owner != chain) {
      // A retired swapchain may go on drawing while it still owns the window, but must not paint
      // over the one that replaced it.
      if (chain->retired) {
        result = VK_ERROR_OUT_OF_DATE_KHR;
        blit = false;
      } else {
        // Composition content would cover the blit: take it off the window first.
        VkResult detach = wsi_win32_surface_set_content_locked(surface, chain->wsi, nullptr);
        // A failed detach is remembered as the result, yet the blit is still tried.
        if (detach != VK_SUCCESS) result = detach;
      }
    }
    if (blit) {
      if (StretchBlt(chain->chain_dc, 0, 0, static_cast<int>(chain->extent.width),
                     static_cast<int>(chain->extent.height), image->dc, 0, 0, static_cast<int>(chain->extent.width),
                     static_cast<int>(chain->extent.height), SRCCOPY))
        surface->content_owner = chain;
      else
        result = VK_ERROR_MEMORY_MAP_FAILED;
    }
  }
  if (result != VK_SUCCESS) set_status(chain, result);
  wsi_win32_set_image_idle(chain, image);
  // Locked only now because both calls above take the same lock themselves.
  std::lock_guard guard(chain->lock);
  return chain->status;
}

}  // namespace

VkResult wsi_win32_queue_present(wsi_win32_swapchain* chain, uint32_t index, uint64_t, const VkRectLayerKHR*,
                                 uint32_t) {
  if (index >= chain->image_count) return VK_ERROR_OUT_OF_DATE_KHR;
  wsi_win32_image* image = &chain->images[index];
  VkResult status;
  {
    // The scope ends before wsi_win32_set_image_idle, which locks the same mutex.
    std::lock_guard guard(chain->lock);
    status = chain->status;
  }
  // A failure sticks to the swapchain: every later present returns it.
  if (status < 0) {
    wsi_win32_set_image_idle(chain, image);
    return status;
  }
  return chain->path == WSI_WIN32_PATH_DXGI_SHARED ? present_shared(chain, image) : present_cpu(chain, image);
}

void wsi_win32_set_image_idle(wsi_win32_swapchain* chain, wsi_win32_image* image) {
  if (chain->path == WSI_WIN32_PATH_DXGI) {
    image->state = WSI_IMAGE_IDLE;
    return;
  }
  // The state changes under the lock that waiters use to test it, so a wake-up cannot fall between
  // their test and their wait.
  std::lock_guard guard(chain->lock);
  image->state = WSI_IMAGE_IDLE;
  chain->cond.notify_all();
}

void wsi_win32_shared_present_fail(wsi_win32_swapchain* chain, wsi_win32_image* image, VkResult result) {
  wsi_win32_set_image_idle(chain, image);
  // Only errors stick. A positive code such as VK_TIMEOUT (2) is returned for this one present and
  // leaves the status alone, while VK_ERROR_DEVICE_LOST (-4) ends all later presents.
  if (result < 0) set_status(chain, result);
}
