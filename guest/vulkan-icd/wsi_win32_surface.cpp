// A Win32 surface's DirectComposition content: a target bound to the window, a visual as its
// root and the presenting swapchain as the visual's content, switched between swapchains and
// torn down on any failure so that the next attach starts from scratch.
#include <new>

#include "guest/vulkan-icd/wsi_win32.h"

namespace {

// Every DirectComposition call of the process is made under this lock.
std::mutex g_composition_lock;

template <typename T>
void release(T*& object) {
  // Takes the pointer by reference and nulls it, so releasing twice, or releasing something never
  // made, does nothing.
  if (object) object->Release();
  object = nullptr;
}

// Anything not listed, including the E_FAIL used below for a missing device, becomes
// VK_ERROR_SURFACE_LOST_KHR.
VkResult composition_result(HRESULT hr) {
  if (hr == DXGI_ERROR_DEVICE_REMOVED) return VK_ERROR_DEVICE_LOST;
  if (hr == E_OUTOFMEMORY) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return VK_ERROR_SURFACE_LOST_KHR;
}

// Takes the content off the window and drops the composition objects. The composition lock is
// held.
void reset_locked(wsi_win32_surface* surface) {
  if (surface->target && surface->dcomp_device) {
    HRESULT root = surface->target->SetRoot(nullptr);
    // SetRoot is only batched; the window changes at Commit. Failures are logged and no more,
    // since the objects are dropped either way.
    HRESULT commit = surface->dcomp_device->Commit();
    if (FAILED(root) || FAILED(commit))
      mesa_logw("wsi/win32: DirectComposition reset failed (SetRoot HRESULT 0x%08lx, Commit HRESULT 0x%08lx)",
                static_cast<unsigned long>(static_cast<uint32_t>(root)),
                static_cast<unsigned long>(static_cast<uint32_t>(commit)));
  }
  release(surface->visual);
  release(surface->target);
  release(surface->dcomp_device);
  // With no owner recorded, the next present has to attach or blit afresh. The caller must hold
  // the surface mutex or be destroying the surface.
  surface->content_owner = nullptr;
}

}  // namespace

wsi_win32_surface* wsi_win32_surface_create(HINSTANCE instance, HWND window, const VkAllocationCallbacks* alloc) {
  void* mem = alloc->pfnAllocation(alloc->pUserData, sizeof(wsi_win32_surface), alignof(wsi_win32_surface),
                                   VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
  if (!mem) return nullptr;
  // The memory is raw, so placement new is needed to construct the mutex. The null composition
  // pointers make the first attach build its own objects.
  auto* surface = new (mem) wsi_win32_surface{};
  surface->base.hinstance = instance;
  surface->base.hwnd = window;
  return surface;
}

void wsi_win32_surface_destroy(wsi_win32_surface* surface, const VkAllocationCallbacks* instance_alloc,
                               const VkAllocationCallbacks* alloc) {
  if (!surface) return;
  {
    // Both locks are let go at the end of this scope, before the destructor below destroys the
    // surface's mutex.
    std::scoped_lock guard(surface->mutex, g_composition_lock);
    reset_locked(surface);
    surface->content_owner = nullptr;
  }
  surface->~wsi_win32_surface();
  const VkAllocationCallbacks* a = alloc ? alloc : instance_alloc;
  a->pfnFree(a->pUserData, surface);
}

// The caller holds the surface mutex, as present_cpu does around its blit. A null chain detaches
// the content; any other chain becomes the content.
VkResult wsi_win32_surface_set_content_locked(wsi_win32_surface* surface, wsi_win32* wsi, wsi_win32_swapchain* chain) {
  // Tested before the retired flag, so a retired swapchain that still owns the window keeps
  // presenting. It also spares repeated frames the process-wide lock.
  if (chain && surface->content_owner == chain) return VK_SUCCESS;
  if (chain && chain->retired) return VK_ERROR_OUT_OF_DATE_KHR;
  std::lock_guard composition(g_composition_lock);
  bool reset = false;
  // The target and visual belong to the device that made them and cannot be used with another one.
  // After the reset both are null, so an attach takes the fresh path.
  if (surface->dcomp_device && surface->dcomp_device != wsi->dcomp) {
    reset_locked(surface);
    reset = true;
  }

  if (!chain) {
    if (surface->visual) {
      HRESULT hr = surface->visual->SetContent(nullptr);
      if (SUCCEEDED(hr)) hr = surface->dcomp_device ? surface->dcomp_device->Commit() : E_FAIL;
      if (FAILED(hr)) {
        mesa_logw("wsi/win32: DirectComposition detach failed (HRESULT 0x%08lx)",
                  static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        reset_locked(surface);
        return composition_result(hr);
      }
    }
    // A successful detach keeps the target, visual and device, so a later attach only has to set
    // the content again.
    surface->content_owner = nullptr;
    return VK_SUCCESS;
  }

  IDCompositionTarget* target = surface->target;
  IDCompositionVisual* visual = surface->visual;
  const bool fresh = !target || !visual;
  HRESULT hr = S_OK;
  if (fresh) {
    // If only one of the two objects exists, it is dropped and the pair is rebuilt.
    if ((target || visual) && !reset) reset_locked(surface);
    target = nullptr;
    visual = nullptr;
    // New objects stay in locals until Commit succeeds, so a failure part-way never leaves the
    // surface with a half-built set.
    hr = wsi->dcomp ? wsi->dcomp->CreateTargetForHwnd(surface->base.hwnd, 0, &target) : E_FAIL;
    if (SUCCEEDED(hr)) hr = wsi->dcomp->CreateVisual(&visual);
    if (SUCCEEDED(hr)) hr = target->SetRoot(visual);
  }
  // The commit must go to the device that owns the visual: the current one for a new pair, the
  // stored one for a reused pair.
  IDCompositionDevice* device = fresh ? wsi->dcomp : surface->dcomp_device;
  if (SUCCEEDED(hr)) hr = visual->SetContent(static_cast<IUnknown*>(chain->dxgi));
  if (SUCCEEDED(hr)) hr = device->Commit();
  if (SUCCEEDED(hr)) {
    if (fresh) {
      surface->target = target;
      surface->visual = visual;
      // The surface takes its own reference, because wsi_win32_finish_wsi releases the one held by
      // the window-system state. reset_locked gives it back.
      device->AddRef();
      surface->dcomp_device = device;
    }
    surface->content_owner = chain;
    return VK_SUCCESS;
  }

  mesa_logw("wsi/win32: DirectComposition attach failed (HRESULT 0x%08lx)",
            static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  if (fresh) {
    // The surface never saw these objects, so reset_locked cannot clean them up. The root is taken
    // off and committed here before both are released.
    if (target) {
      HRESULT root = target->SetRoot(nullptr);
      HRESULT commit = device ? device->Commit() : E_FAIL;
      if (FAILED(root) || FAILED(commit))
        mesa_logw("wsi/win32: DirectComposition cleanup failed (SetRoot HRESULT 0x%08lx, Commit HRESULT 0x%08lx)",
                  static_cast<unsigned long>(static_cast<uint32_t>(root)),
                  static_cast<unsigned long>(static_cast<uint32_t>(commit)));
    }
    release(visual);
    release(target);
  } else {
    // Reused objects are dropped too, so the next attach starts with a fresh pair.
    reset_locked(surface);
  }
  surface->content_owner = nullptr;
  return composition_result(hr);
}

// Takes the surface mutex itself, so a caller already holding it must use the _locked form.
VkResult wsi_win32_surface_set_content(wsi_win32_swapchain* chain) {
  std::lock_guard guard(chain->surface->mutex);
  return wsi_win32_surface_set_content_locked(chain->surface, chain->wsi, chain);
}
