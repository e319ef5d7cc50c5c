#pragma once
// DXGI, Direct3D 11 and DirectComposition of a fake user process, as strict as the platform
// where our components can tell: every object is reference counted and counted until its last
// release, unknown interfaces answer E_NOINTERFACE, invalid descriptions and calls answer the
// platform's errors, and any call can be made to fail. The modules "DXGI.DLL", "d3d11.dll"
// and "DComp.DLL" are registered in the process's system directory (Win32).
//
// Direct3D 11 devices are D3DKMT devices of the process on the guest adapter (Gdi32); a shared
// texture is a shared resource of the 3D driver, so its handle opens from the Vulkan side
// exactly as the display kernel opens it. DirectComposition keeps one target per window and
// shows, per window, what the last Commit of the target's device made visible.
//
// One Graphics is current at a time. Threading: every member is safe from any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "guest/harness/Gdi32.h"
#include "guest/harness/Win32.h"
#include "guest/include/win32/D3D11.h"
#include "guest/include/win32/DComp.h"

namespace guestharness {

class Graphics {
 public:
  Graphics(Gdi32& gdi, Win32& win32);
  ~Graphics();
  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;
  static Graphics* current();

  // Test controls up to "For the objects": failure injection, what the platform offers, and
  // the recordings and counts tests read back.
  // The next `count` calls of `call` (a method or entry-point name) fail with `hr`.
  void failNext(const std::string& call, HRESULT hr, int count = 1);
  // What the platform offers.
  bool tearing = true;            // the factory reports tearing support
  bool factory5 = true;           // the factory answers for IDXGIFactory5
  bool dcompReturnsNull = false;  // DCompositionCreateDevice succeeds without a device
  bool nullSharedHandle = false;  // GetSharedHandle succeeds with a null handle
  UINT adapters = 1;

  // What was asked.
  std::vector<std::string> calls() const;  // every method call, in order
  void clearCalls();
  std::vector<UINT> factoryFlags() const;
  struct DeviceRecord {
    D3D_DRIVER_TYPE type;
    UINT flags;
    std::vector<D3D_FEATURE_LEVEL> levels;
    UINT sdk;
  };
  std::vector<DeviceRecord> devices() const;
  std::vector<DXGI_SWAP_CHAIN_DESC1> swapchains() const;
  std::vector<D3D11_TEXTURE2D_DESC> textures() const;
  struct PresentRecord {
    UINT interval, flags;
  };
  std::vector<PresentRecord> presents() const;
  // CopyResource calls: the source texture's global share handle (0 for none), and whether the
  // destination was a swapchain's back buffer.
  std::vector<std::pair<D3DKMT_HANDLE, bool>> copies() const;

  // DirectComposition as committed.
  IUnknown* shownContent(HWND window) const;  // null when nothing is shown
  bool hasTarget(HWND window) const;
  int liveObjects() const;
  std::map<std::string, int> liveByKind() const;
  // DirectComposition calls that ran while another one was running: its objects are not
  // free-threaded, so callers serialise them.
  int overlappingCompositionCalls() const { return overlaps_; }

  // For the objects.
  HRESULT enter(const std::string& call);  // records the call; the injected failure or S_OK
  std::atomic<int> compositionCallsRunning{0};
  std::atomic<int> overlaps_{0};
  void objectCreated(const std::string& kind);
  void objectDestroyed(const std::string& kind);
  Gdi32& gdi() { return gdi_; }
  mutable std::mutex lock;
  std::vector<UINT> factoryFlags_;
  std::vector<DeviceRecord> devices_;
  std::vector<DXGI_SWAP_CHAIN_DESC1> swapchains_;
  std::vector<D3D11_TEXTURE2D_DESC> textures_;
  std::vector<PresentRecord> presents_;
  std::vector<std::pair<D3DKMT_HANDLE, bool>> copies_;
  struct Shown {
    void* target;
    IUnknown* content;  // committed
  };
  std::map<HWND, Shown> windows_;  // windows with a target

 private:
  Gdi32& gdi_;
  Win32& win32_;
  std::vector<std::string> calls_;
  std::map<std::string, std::pair<HRESULT, int>> failures_;
  std::map<std::string, int> live_;
};

}  // namespace guestharness
