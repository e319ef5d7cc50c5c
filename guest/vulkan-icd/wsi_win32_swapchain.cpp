// Win32 swapchains: the choice of present path, the DXGI composition swapchain and the shared
// Direct3D 11 textures its images live in, the CPU path's bitmaps, and teardown.
#include <chrono>
#include <new>

#include "guest/vulkan-icd/wsi_win32.h"

namespace {

// Takes the pointer by reference and nulls it, so releasing a member that was never set, or
// releasing it a second time, does nothing. The teardown code relies on this for chains that were
// only partly built.
template <typename T>
void release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// Goes through uint32_t first because HRESULT is signed: where unsigned long has 64 bits, widening
// a failure code directly would print eight extra leading f digits.
unsigned long hex(HRESULT hr) { return static_cast<unsigned long>(static_cast<uint32_t>(hr)); }

// Gives one CPU-path image a memory DC and a bitmap whose pixels are reachable through
// image->bits. chain_dc must be set first. On failure it leaves what it made in the image: the
// creation loop counts the image before it checks the result, so wsi_win32_swapchain_destroy frees
// it.
VkResult create_cpu_image(wsi_win32_swapchain* chain, wsi_win32_image* image) {
  image->dc = CreateCompatibleDC(chain->chain_dc);
  if (!image->dc) return VK_ERROR_OUT_OF_HOST_MEMORY;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(chain->extent.width);
  info.bmiHeader.biHeight = -static_cast<LONG>(chain->extent.height);  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  image->bitmap = CreateDIBSection(image->dc, &info, DIB_RGB_COLORS, &image->bits, nullptr, 0);
  if (!image->bitmap) return VK_ERROR_OUT_OF_HOST_MEMORY;
  SelectObject(image->dc, image->bitmap);
  // GDI pads DIB rows to a multiple of 4 bytes, which 32-bit pixels meet without padding, so a
  // 1366-pixel row takes exactly 5464 bytes.
  image->bitmap_row_pitch = chain->extent.width * 4;
  return VK_SUCCESS;
}

}  // namespace

// sRGB formats map to their UNORM twins because flip-model swapchains do not accept sRGB buffer
// formats. DXGI_FORMAT_UNKNOWN marks an unsupported format, which the callers below turn into
// VK_ERROR_FORMAT_NOT_SUPPORTED.
DXGI_FORMAT wsi_win32_dxgi_format(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB: return DXGI_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB: return DXGI_FORMAT_B8G8R8A8_UNORM;
    default: return DXGI_FORMAT_UNKNOWN;
  }
}

// Expects one composite-alpha bit, not a mask: a combination of bits, like the inherit bit, falls
// through to DXGI_ALPHA_MODE_UNSPECIFIED.
UINT wsi_win32_dxgi_alpha_mode(uint32_t composite_alpha) {
  switch (composite_alpha) {
    case VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR: return DXGI_ALPHA_MODE_IGNORE;
    case VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR: return DXGI_ALPHA_MODE_PREMULTIPLIED;
    case VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR: return DXGI_ALPHA_MODE_STRAIGHT;
    default: return DXGI_ALPHA_MODE_UNSPECIFIED;
  }
}

// Fills the chain's Direct3D 11 module, device, context and DXGI swapchain, in that order, since
// each needs the one before. An early return leaves earlier members set; the caller then destroys
// the chain, which releases them. It reads base.present_mode, so wsi_swapchain_init must have run.
VkResult wsi_win32_surface_create_swapchain_dxgi_shared(wsi_win32* wsi, const VkSwapchainCreateInfoKHR* create_info,
                                                        wsi_win32_swapchain* chain) {
  chain->d3d11_module = wsi_win32_load_system_library("d3d11.dll");
  if (!chain->d3d11_module) {
    mesa_logw("wsi/win32: DXGI_SHARED failed to load system d3d11.dll (error 0x%08lx)",
              static_cast<unsigned long>(GetLastError()));
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  auto create_device =
      reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(GetProcAddress(chain->d3d11_module, "D3D11CreateDevice"));
  if (!create_device) {
    mesa_logw("wsi/win32: DXGI_SHARED could not resolve D3D11CreateDevice (error 0x%08lx)",
              static_cast<unsigned long>(GetLastError()));
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  IDXGIAdapter1* adapter = nullptr;
  HRESULT hr = wsi->factory->EnumAdapters1(0, &adapter);
  if (FAILED(hr)) {
    mesa_logw("wsi/win32: DXGI_SHARED EnumAdapters1 failed (HRESULT 0x%08lx)", hex(hr));
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
  // An explicit adapter requires D3D_DRIVER_TYPE_UNKNOWN; any other driver type makes the call
  // fail. BGRA support is requested because the swapchain may use B8G8R8A8. The levels are tried
  // in array order, 11_0 before 10_0.
  hr = create_device(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
                     D3D11_SDK_VERSION, &chain->d3d11, nullptr, &chain->d3d11_context);
  // The local reference is dropped before the result is checked, so success and failure both give
  // it back.
  adapter->Release();
  if (FAILED(hr)) {
    chain->d3d11 = nullptr;
    chain->d3d11_context = nullptr;
    mesa_logw("wsi/win32: DXGI_SHARED D3D11CreateDevice failed (HRESULT 0x%08lx)", hex(hr));
    return VK_ERROR_INITIALIZATION_FAILED;
  }

  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = create_info->imageExtent.width;
  desc.Height = create_info->imageExtent.height;
  desc.Format = wsi_win32_dxgi_format(create_info->imageFormat);
  if (desc.Format == DXGI_FORMAT_UNKNOWN) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  desc.Stereo = 0;
  desc.SampleDesc = {1, 0};
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  // Flip-model swapchains take 2 to 16 buffers, so a minImageCount of 1 makes the creation call
  // below fail.
  desc.BufferCount = create_info->minImageCount;
  // Composition swapchains accept only stretch scaling.
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.AlphaMode = wsi_win32_dxgi_alpha_mode(create_info->compositeAlpha);
  // DXGI allows tearing presents only on a swapchain created with this flag, so the choice is
  // fixed here, for immediate mode alone.
  desc.Flags = wsi->allow_tearing && chain->base.present_mode == VK_PRESENT_MODE_IMMEDIATE_KHR
                   ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING
                   : 0;
  IDXGISwapChain1* swapchain1 = nullptr;
  hr = wsi->factory->CreateSwapChainForComposition(chain->d3d11, &desc, nullptr, &swapchain1);
  if (FAILED(hr)) {
    mesa_logw("wsi/win32: DXGI_SHARED CreateSwapChainForComposition failed (HRESULT 0x%08lx)", hex(hr));
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // QueryInterface adds its own reference, so swapchain1 is released whatever the result, and
  // chain->dxgi is then the one reference kept.
  hr = swapchain1->QueryInterface(IID_IDXGISwapChain3, reinterpret_cast<void**>(&chain->dxgi));
  swapchain1->Release();
  if (FAILED(hr)) {
    chain->dxgi = nullptr;
    mesa_logw("wsi/win32: DXGI_SHARED IDXGISwapChain3 query failed (HRESULT 0x%08lx)", hex(hr));
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  return VK_SUCCESS;
}

// Starts from the common image setup and then overrides it for memory shared with Direct3D 11.
// Installing create_mem is what routes each image's memory through
// wsi_create_dxgi_shared_image_mem, so these changes must follow wsi_configure_image.
VkResult wsi_dxgi_shared_configure_image(const wsi_swapchain* chain, const VkSwapchainCreateInfoKHR* create_info,
                                         wsi_image_info* info) {
  VkResult r = wsi_configure_image(chain, create_info, info);
  if (r != VK_SUCCESS) return r;
  info->create_mem = wsi_create_dxgi_shared_image_mem;
  info->create.flags |= VK_IMAGE_CREATE_ALIAS_BIT;
  info->create.flags &= ~(VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT);
  info->create.tiling = VK_IMAGE_TILING_LINEAR;
  info->create.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  return VK_SUCCESS;
}

// Creates a shareable Direct3D 11 texture and imports its memory as the memory of the already
// created VkImage, so both APIs address the same pixels. The casts rely on base being the first
// member of the Win32 swapchain and image structs.
VkResult wsi_create_dxgi_shared_image_mem(const wsi_swapchain* base, const wsi_image_info* info, wsi_image* base_image) {
  auto* chain = reinterpret_cast<const wsi_win32_swapchain*>(base);
  auto* image = reinterpret_cast<wsi_win32_image*>(base_image);
  wsi_device* wsi = base->wsi;
  if (!chain->d3d11 || !wsi->create_image_memory_from_win32_handle) return VK_ERROR_INITIALIZATION_FAILED;
  const DXGI_FORMAT format = wsi_win32_dxgi_format(info->create.format);
  if (format == DXGI_FORMAT_UNKNOWN) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = info->create.extent.width;
  desc.Height = info->create.extent.height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  desc.CPUAccessFlags = 0;
  // Without the shared flag GetSharedHandle below has no handle to return. This flag yields a
  // legacy handle rather than an NT handle, so it is not passed to CloseHandle.
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  HRESULT hr = chain->d3d11->CreateTexture2D(&desc, nullptr, &image->texture);
  if (FAILED(hr)) {
    image->texture = nullptr;
    mesa_logw("wsi/win32: DXGI_SHARED CreateTexture2D failed (HRESULT 0x%08lx)",
              static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  IDXGIResource* resource = nullptr;
  hr = image->texture->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(&resource));
  if (FAILED(hr)) {
    mesa_logw("wsi/win32: DXGI_SHARED IDXGIResource query failed (HRESULT 0x%08lx)",
              static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    release(image->texture);
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  HANDLE handle = nullptr;
  hr = resource->GetSharedHandle(&handle);
  resource->Release();
  if (FAILED(hr) || !handle) {
    mesa_logw("wsi/win32: DXGI_SHARED GetSharedHandle failed (HRESULT 0x%08lx handle=%p)",
              static_cast<unsigned long>(static_cast<uint32_t>(hr)), handle);
    release(image->texture);
    return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  }
  VkMemoryRequirements required{};
  // The import size comes from the Vulkan image's own requirements, not from the texture
  // description, so the image must exist by now.
  wsi->dispatch.GetImageMemoryRequirements(base->device, image->base.image, &required);
  VkResult r = wsi->create_image_memory_from_win32_handle(base->device, image->base.image, handle, required.size,
                                                          &base->alloc, &image->base.memory);
  if (r != VK_SUCCESS) {
    mesa_logw("wsi/win32: DXGI_SHARED shared-memory import failed (VkResult %d)", r);
    // Clears the memory handle so that teardown does not see a value from a failed import. The
    // texture stays in the image and is released by wsi_win32_swapchain_destroy.
    image->base.memory = nullptr;
    return r;
  }
  return VK_SUCCESS;
}

// Claims the surface under its mutex, builds the chain with the mutex released, then publishes it
// as surface->current under the mutex again. In between, busy makes any other creation on this
// surface return VK_ERROR_NATIVE_WINDOW_IN_USE_KHR.
VkResult wsi_win32_surface_create_swapchain(wsi_win32_surface* surface, VkDevice device, wsi_device* wsi,
                                            const VkSwapchainCreateInfoKHR* create_info,
                                            const VkAllocationCallbacks* alloc, wsi_win32_swapchain** out) {
  auto* old = reinterpret_cast<wsi_win32_swapchain*>(create_info->oldSwapchain);
  {
    std::lock_guard guard(surface->mutex);
    if (surface->busy) return VK_ERROR_NATIVE_WINDOW_IN_USE_KHR;
    if (old) {
      // Only the surface's current chain can be replaced. It is retired here, before anything can
      // fail, so after a failed creation the old chain stays retired and the surface has no
      // current chain.
      if (surface->current != old || old->surface != surface) return VK_ERROR_NATIVE_WINDOW_IN_USE_KHR;
      old->retired = true;
      surface->current = nullptr;
    } else if (surface->current) {
      return VK_ERROR_NATIVE_WINDOW_IN_USE_KHR;
    }
    surface->busy = true;
  }
  // wsi_win32_swapchain_destroy locks surface->mutex itself, so it has to run before the guard
  // here is taken. Clearing busy last keeps a new creation out until the teardown has finished.
  auto fail = [&](VkResult r, wsi_win32_swapchain* chain) {
    if (chain) wsi_win32_swapchain_destroy(chain, alloc);
    std::lock_guard guard(surface->mutex);
    surface->busy = false;
    return r;
  };

  wsi_win32* state = wsi->win32;
  const bool hardware = state->factory && state->dcomp;
  const bool wants_hardware = wsi->get_d3d12_command_queue || wsi->create_image_memory_from_win32_handle;
  // A hardware driver that offers either callback gets an error when the factory or
  // DirectComposition is absent. A software driver in the same position goes on to the CPU path,
  // as does a driver with neither callback.
  if (!wsi->sw && wants_hardware && !hardware) {
    mesa_loge("wsi/win32: hardware DXGI presentation is unavailable; refusing the GDI CPU fallback");
    return fail(VK_ERROR_INITIALIZATION_FAILED, nullptr);
  }
  int path = WSI_WIN32_PATH_CPU;
  if (hardware && wsi->get_d3d12_command_queue)
    path = WSI_WIN32_PATH_DXGI;
  else if (hardware && wsi->create_image_memory_from_win32_handle)
    path = WSI_WIN32_PATH_DXGI_SHARED;
  // Mesa's Direct3D 12 path is not part of this driver: Venus has no Direct3D 12 queue to give.
  if (path == WSI_WIN32_PATH_DXGI) return fail(VK_ERROR_INITIALIZATION_FAILED, nullptr);

  const uint32_t count = create_info->minImageCount;
  void* mem = alloc->pfnAllocation(alloc->pUserData, sizeof(wsi_win32_swapchain), alignof(wsi_win32_swapchain),
                                   VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
  void* images = count ? alloc->pfnAllocation(alloc->pUserData, sizeof(wsi_win32_image) * count,
                                              alignof(wsi_win32_image), VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE)
                       : nullptr;
  // Either allocation can fail alone, so whichever succeeded is freed here; no chain exists yet
  // for the teardown to work on.
  if (!mem || (count && !images)) {
    if (mem) alloc->pfnFree(alloc->pUserData, mem);
    if (images) alloc->pfnFree(alloc->pUserData, images);
    return fail(VK_ERROR_OUT_OF_HOST_MEMORY, nullptr);
  }
  // Value initialisation nulls the members, which lets wsi_win32_swapchain_destroy run after a
  // failure at any later step.
  auto* chain = new (mem) wsi_win32_swapchain{};
  chain->images = static_cast<wsi_win32_image*>(images);
  for (uint32_t i = 0; i < count; ++i) new (&chain->images[i]) wsi_win32_image{};
  chain->path = path;
  chain->surface = surface;
  chain->wsi = state;
  chain->extent = create_info->imageExtent;
  chain->base.alloc = *alloc;
  const int type = path == WSI_WIN32_PATH_DXGI_SHARED ? WSI_IMAGE_TYPE_DXGI_SHARED : WSI_IMAGE_TYPE_CPU;
  VkResult r = wsi_swapchain_init(wsi, &chain->base, device, create_info, type, alloc);
  if (r != VK_SUCCESS) return fail(r, chain);

  wsi_image_info info{};
  if (path == WSI_WIN32_PATH_DXGI_SHARED) {
    r = wsi_win32_surface_create_swapchain_dxgi_shared(state, create_info, chain);
    if (r == VK_SUCCESS) r = wsi_dxgi_shared_configure_image(&chain->base, create_info, &info);
  } else {
    r = wsi_configure_cpu_image(&chain->base, create_info, &info);
    // The window DC is fetched before the image loop because create_cpu_image makes its memory DCs
    // compatible with it.
    if (r == VK_SUCCESS) {
      chain->chain_dc = GetDC(surface->base.hwnd);
      if (!chain->chain_dc) r = VK_ERROR_SURFACE_LOST_KHR;
    }
  }
  if (r != VK_SUCCESS) return fail(r, chain);

  for (uint32_t i = 0; i < count; ++i) {
    wsi_win32_image* image = &chain->images[i];
    image->chain = chain;
    r = wsi_create_image(&chain->base, &info, &image->base);
    if (r == VK_SUCCESS && path == WSI_WIN32_PATH_CPU) r = create_cpu_image(chain, image);
    // Set before the result is checked so that a half-built image is torn down too: if image 2
    // fails, image_count is 3 and images 0 to 2 are destroyed.
    chain->image_count = i + 1;
    if (r != VK_SUCCESS) return fail(r, chain);
  }

  std::lock_guard guard(surface->mutex);
  surface->busy = false;
  surface->current = chain;
  *out = chain;
  return VK_SUCCESS;
}

// Hands out the lowest-numbered idle image and marks it acquired under chain->lock, so two callers
// cannot get the same one. A timeout of 0 polls, UINT64_MAX waits without a deadline, and other
// values wait for that many nanoseconds.
VkResult wsi_win32_acquire_next_image(wsi_win32_swapchain* chain, uint64_t timeout, uint32_t* index) {
  std::unique_lock guard(chain->lock);
  auto idle = [&] {
    for (uint32_t i = 0; i < chain->image_count; ++i)
      if (chain->images[i].state == WSI_IMAGE_IDLE) return true;
    // A negative status also ends the wait, since a failed chain may not get another idle image.
    return chain->status < 0;
  };
  if (timeout == 0) {
    if (!idle()) return VK_NOT_READY;
  } else if (timeout == UINT64_MAX) {
    chain->cond.wait(guard, idle);
  } else if (!chain->cond.wait_for(guard, std::chrono::nanoseconds(timeout), idle)) {
    return VK_TIMEOUT;
  }
  // The error wins even when an image is idle. Positive status codes do not stop the acquire.
  if (chain->status < 0) return chain->status;
  for (uint32_t i = 0; i < chain->image_count; ++i)
    if (chain->images[i].state == WSI_IMAGE_IDLE) {
      chain->images[i].state = WSI_IMAGE_ACQUIRED;
      *index = i;
      return VK_SUCCESS;
    }
  return VK_NOT_READY;
}

// Also serves as the cleanup for a partly built chain, so each resource is tested before it is
// freed. alloc must be compatible with the allocator used at creation, because both memory blocks
// go back through it.
void wsi_win32_swapchain_destroy(wsi_win32_swapchain* chain, const VkAllocationCallbacks* alloc) {
  wsi_win32_surface* surface = chain->surface;
  {
    std::lock_guard guard(surface->mutex);
    // A retired chain is no longer current, so destroying it leaves its successor in place. It can
    // still own the displayed content, hence the separate check that follows.
    if (surface->current == chain) surface->current = nullptr;
    if (surface->content_owner == chain) {
      if (chain->path == WSI_WIN32_PATH_CPU)
        surface->content_owner = nullptr;
      else
        wsi_win32_surface_set_content_locked(surface, chain->wsi, nullptr);
    }
  }
  for (uint32_t i = 0; i < chain->image_count; ++i) {
    wsi_win32_image* image = &chain->images[i];
    release(image->texture);
    // The DC goes first because GDI cannot delete a bitmap that is still selected into a DC.
    if (image->dc) DeleteDC(image->dc);
    if (image->bitmap) DeleteObject(image->bitmap);
    image->dc = nullptr;
    image->bitmap = nullptr;
    wsi_destroy_image(&chain->base, &image->base);
  }
  if (chain->chain_dc) ReleaseDC(surface->base.hwnd, chain->chain_dc);
  // The COM objects run code from d3d11.dll, so all of them are released before FreeLibrary can
  // unmap it.
  release(chain->dxgi);
  release(chain->d3d11_context);
  release(chain->d3d11);
  if (chain->d3d11_module) FreeLibrary(chain->d3d11_module);
  // A chain whose base has no wsi has nothing for the common code to finish.
  if (chain->base.wsi) wsi_swapchain_finish(&chain->base);
  // The array pointer and the count are read out before the chain's destructor ends the life of
  // the members holding them.
  wsi_win32_image* images = chain->images;
  const uint32_t count = chain->image_count;
  for (uint32_t i = 0; i < count; ++i) images[i].~wsi_win32_image();
  chain->~wsi_win32_swapchain();
  if (images) alloc->pfnFree(alloc->pUserData, images);
  alloc->pfnFree(alloc->pUserData, chain);
}
