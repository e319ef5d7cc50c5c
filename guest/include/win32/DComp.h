#pragma once
// Our declarations of the DirectComposition calls that show a composition swapchain in a
// window: the device, a target bound to the window and a visual. Identifiers are our own.
#include "guest/include/win32/Com.h"

struct IDCompositionVisual : IUnknown {
  virtual HRESULT SetContent(IUnknown* content) = 0;
};

struct IDCompositionTarget : IUnknown {
  virtual HRESULT SetRoot(IDCompositionVisual* visual) = 0;
};

struct IDCompositionDevice : IUnknown {
  virtual HRESULT Commit() = 0;
  virtual HRESULT CreateTargetForHwnd(HWND window, BOOL topmost, IDCompositionTarget** target) = 0;
  virtual HRESULT CreateVisual(IDCompositionVisual** visual) = 0;
};

inline constexpr IID IID_IDCompositionDevice = komIid(40);

typedef HRESULT (*PFN_DCOMPOSITION_CREATE_DEVICE)(IUnknown* dxgiDevice, REFIID riid, void** device);
