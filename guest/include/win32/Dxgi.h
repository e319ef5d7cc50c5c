/*
 * Lays out the path from adapter to screen: a factory lists adapters and builds a swapchain from a
 * DXGI_SWAP_CHAIN_DESC1, and the swapchain hands out its buffers and presents them. Everything is
 * a declaration, so callers and implementers must be built against the same method order and
 * struct layouts. The numbered interface versions extend one another by inheritance.
 */
#pragma once
// Our declarations of the DXGI interfaces the window-system layer calls: the factory (adapters,
// composition swapchains, the tearing query), the swapchain and shared resources. Only the
// methods our components call exist; identifiers and layouts are our own.
#include "guest/include/win32/Com.h"

typedef enum DXGI_FORMAT {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
} DXGI_FORMAT;

typedef struct DXGI_SAMPLE_DESC {
  UINT Count, Quality;
} DXGI_SAMPLE_DESC;

#define DXGI_USAGE_RENDER_TARGET_OUTPUT 0x20u
#define DXGI_SCALING_STRETCH 0u
#define DXGI_SWAP_EFFECT_FLIP_DISCARD 4u
#define DXGI_ALPHA_MODE_UNSPECIFIED 0u
#define DXGI_ALPHA_MODE_PREMULTIPLIED 1u
#define DXGI_ALPHA_MODE_STRAIGHT 2u
#define DXGI_ALPHA_MODE_IGNORE 3u
// Tearing has two separate bits: this one belongs in the Flags of the swapchain description, the
// next in the flags of each Present1 call. They differ in value and can't be swapped.
#define DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING 0x800u
#define DXGI_PRESENT_ALLOW_TEARING 0x200u
#define DXGI_CREATE_FACTORY_DEBUG 0x1u
#define DXGI_FEATURE_PRESENT_ALLOW_TEARING 0u

typedef struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width, Height;
  DXGI_FORMAT Format;
  BOOL Stereo;
  DXGI_SAMPLE_DESC SampleDesc;
  UINT BufferUsage;
  UINT BufferCount;
  UINT Scaling;
  UINT SwapEffect;
  UINT AlphaMode;
  UINT Flags;
} DXGI_SWAP_CHAIN_DESC1;

#ifndef KOM_RECT_DEFINED
#define KOM_RECT_DEFINED
// Right and bottom are exclusive, so width is right - left: left 480 and right 960 cover 480
// pixels. Another header using the same guard macro must declare the same layout.
typedef struct _RECT {
  LONG left, top, right, bottom;
} RECT;
#endif

typedef struct DXGI_PRESENT_PARAMETERS {
  // Number of entries behind pDirtyRects.
  UINT DirtyRectsCount;
  RECT* pDirtyRects;
  RECT* pScrollRect;
  void* pScrollOffset;
} DXGI_PRESENT_PARAMETERS;

struct IDXGIAdapter1 : IUnknown {};
struct IDXGIOutput : IUnknown {};

struct IDXGIResource : IUnknown {
  virtual HRESULT GetSharedHandle(HANDLE* handle) = 0;
};

struct IDXGISwapChain1 : IUnknown {
  virtual HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) = 0;
  virtual HRESULT Present1(UINT syncInterval, UINT flags, const DXGI_PRESENT_PARAMETERS* parameters) = 0;
};
// Adds no methods, but has its own identifier, so it can be asked for separately.
struct IDXGISwapChain3 : IDXGISwapChain1 {};

struct IDXGIFactory4 : IUnknown {
  virtual HRESULT EnumAdapters1(UINT adapter, IDXGIAdapter1** out) = 0;
  virtual HRESULT CreateSwapChainForComposition(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc,
                                                IDXGIOutput* restrictToOutput, IDXGISwapChain1** out) = 0;
};
struct IDXGIFactory5 : IDXGIFactory4 {
  // The caller owns the buffer at data and passes its length in bytes as size.
  virtual HRESULT CheckFeatureSupport(UINT feature, void* data, UINT size) = 0;
};

// Number 0 is IUnknown's; these must stay distinct, since GUID comparison is the only thing
// telling the interfaces apart.
inline constexpr IID IID_IDXGIAdapter1 = komIid(1);
inline constexpr IID IID_IDXGIResource = komIid(2);
inline constexpr IID IID_IDXGISwapChain1 = komIid(3);
inline constexpr IID IID_IDXGISwapChain3 = komIid(4);
inline constexpr IID IID_IDXGIFactory4 = komIid(5);
inline constexpr IID IID_IDXGIFactory5 = komIid(6);

typedef HRESULT (*PFN_CREATE_DXGI_FACTORY2)(UINT flags, REFIID riid, void** factory);
