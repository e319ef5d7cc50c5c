// The window-system set-up of a physical device: Venus's options for Windows, and the DXGI
// factory and DirectComposition device loaded from the system directory.
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <new>

#include "guest/vulkan-icd/wsi_win32.h"

namespace {

// A boolean option as Mesa reads one: 1, y, yes, t or true in any case; anything else is false.
bool env_true(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  for (const char* t : {"1", "y", "yes", "t", "true"})
    if (strcasecmp(v, t) == 0) return true;
  return false;
}

}  // namespace

// Loads `file` from the system directory only; null when the path does not fit in MAX_PATH.
HMODULE wsi_win32_load_system_library(const char* file) {
  WCHAR path[MAX_PATH];
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  const size_t len = std::strlen(file);
  // GetSystemDirectoryW returns the length without the terminator, 0 on failure, or the size it
  // needs when the buffer is too small. The sum adds the backslash, the name and the terminator: a
  // 19-character directory with "DXGI.DLL" needs 19 + 1 + 8 + 1 = 29 elements.
  if (n == 0 || n >= MAX_PATH || n + 1 + len + 1 > MAX_PATH) return nullptr;
  path[n] = u'\\';
  // Widening one char at a time is right for ASCII names only, such as the two DLL names used
  // below.
  for (size_t i = 0; i < len; ++i) path[n + 1 + i] = static_cast<WCHAR>(file[i]);
  path[n + 1 + len] = 0;
  // The path is already absolute; the flag also confines the search for the DLL's own dependencies
  // to the system directory.
  return LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

VkResult vn_wsi_init(vn_physical_device* pdevice) {
  // By default the device counts as a software device and presents through the CPU only.
  const bool dxgi = env_true("VN_WIN32_WSI_DXGI");
  // The option is inverted: VN_WIN32_WSI_DXGI=yes gives sw_device = false, while an unset variable
  // gives true.
  const wsi_device_options options{!dxgi};
  VkResult r = wsi_device_init(pdevice->wsi_device, pdevice, vn_wsi_proc_addr, &pdevice->alloc, &options);
  if (r != VK_SUCCESS) return r;
  pdevice->wsi_device->create_image_memory_from_win32_handle = vn_wsi_create_image_memory_from_win32_handle;
  return VK_SUCCESS;
}

void vn_wsi_fini(vn_physical_device* pdevice) { wsi_device_finish(pdevice->wsi_device, &pdevice->alloc); }

// Yields null when there is no instance or it has no unchecked lookup, so a caller has to test the
// result.
PFN_vkVoidFunction vn_wsi_proc_addr(vn_physical_device* pdevice, const char* name) {
  vn_instance* instance = pdevice->instance;
  return instance && instance->get_proc_addr_unchecked ? instance->get_proc_addr_unchecked(instance, name) : nullptr;
}

VkResult wsi_win32_init_wsi(wsi_device* wsi, const VkAllocationCallbacks* alloc, vn_physical_device* pdevice) {
  void* mem = alloc->pfnAllocation(alloc->pUserData, sizeof(wsi_win32), alignof(wsi_win32),
                                   VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
  if (!mem) return VK_ERROR_OUT_OF_HOST_MEMORY;
  // Value initialisation nulls every pointer, which is how wsi_win32_finish_wsi tells what was
  // really created.
  auto* w = new (mem) wsi_win32{};
  w->alloc = *alloc;
  w->pdevice = pdevice;
  w->wsi = wsi;
  // Stored before anything below can fail, because wsi_win32_finish_wsi finds the state to undo
  // through this pointer.
  wsi->win32 = w;
  // A software device stops here with no factory, no composition device and no modules loaded.
  if (wsi->sw) return VK_SUCCESS;

  w->dxgi_module = wsi_win32_load_system_library("DXGI.DLL");
  auto create_factory = w->dxgi_module ? reinterpret_cast<PFN_CREATE_DXGI_FACTORY2>(
                                             GetProcAddress(w->dxgi_module, "CreateDXGIFactory2"))
                                       : nullptr;
  const UINT flags = (wsi->debug_flags & WSI_DEBUG_DXGI) ? DXGI_CREATE_FACTORY_DEBUG : 0;
  if (!create_factory || FAILED(create_factory(flags, IID_IDXGIFactory4, reinterpret_cast<void**>(&w->factory))) ||
      !w->factory) {
    // Cleared so that the clean-up on the next line does not call Release on whatever a failed
    // call left here.
    w->factory = nullptr;
    wsi_win32_finish_wsi(wsi, alloc);
    return VK_ERROR_INITIALIZATION_FAILED;
  }

  IDXGIFactory5* factory5 = nullptr;
  // IDXGIFactory5 is optional: without it allow_tearing stays false and set-up goes on.
  if (SUCCEEDED(w->factory->QueryInterface(IID_IDXGIFactory5, reinterpret_cast<void**>(&factory5))) && factory5) {
    BOOL tearing = 0;
    w->allow_tearing =
        SUCCEEDED(factory5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &tearing, sizeof tearing)) &&
        tearing;
    factory5->Release();
  }

  w->dcomp_module = wsi_win32_load_system_library("DComp.DLL");
  auto create_dcomp = w->dcomp_module ? reinterpret_cast<PFN_DCOMPOSITION_CREATE_DEVICE>(
                                            GetProcAddress(w->dcomp_module, "DCompositionCreateDevice"))
                                      : nullptr;
  // Unlike the factory, a missing composition device does not fail set-up. dcomp stays null, and a
  // later attach turns that into VK_ERROR_SURFACE_LOST_KHR.
  if (!create_dcomp || FAILED(create_dcomp(nullptr, IID_IDCompositionDevice, reinterpret_cast<void**>(&w->dcomp))) ||
      !w->dcomp) {
    w->dcomp = nullptr;
    if (w->dcomp_module) FreeLibrary(w->dcomp_module);
    // Nulled so that wsi_win32_finish_wsi does not free the module a second time.
    w->dcomp_module = nullptr;
    mesa_logw("wsi/win32: no DirectComposition device; the DXGI presentation paths are unavailable");
  }
  return VK_SUCCESS;
}

void wsi_win32_finish_wsi(wsi_device* wsi, const VkAllocationCallbacks* alloc) {
  wsi_win32* w = wsi->win32;
  if (!w) return;
  // The objects go before their modules, since Release runs code that lives in those DLLs.
  if (w->dcomp) w->dcomp->Release();
  if (w->factory) w->factory->Release();
  if (w->dcomp_module) FreeLibrary(w->dcomp_module);
  if (w->dxgi_module) FreeLibrary(w->dxgi_module);
  w->~wsi_win32();
  alloc->pfnFree(alloc->pUserData, w);
  wsi->win32 = nullptr;
}
