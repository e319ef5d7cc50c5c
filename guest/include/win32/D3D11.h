/*
 * Supplies just enough of Direct3D 11 to create a device, make a texture and copy one resource
 * into another. It holds types and constants only: the device is reached through a function
 * pointer of type PFN_D3D11_CREATE_DEVICE, which hands back the device and its context together.
 * Textures then come from the device and go to the context as resources.
 */
#pragma once
// Our declarations of the Direct3D 11 calls the window-system layer makes: the device on a DXGI
// adapter, shared 2D textures and the immediate context's copy. Identifiers are our own.
#include "guest/include/win32/Dxgi.h"

typedef UINT D3D_DRIVER_TYPE;
typedef UINT D3D_FEATURE_LEVEL;
#define D3D_DRIVER_TYPE_UNKNOWN 0u
#define D3D_FEATURE_LEVEL_10_0 0xA000u
#define D3D_FEATURE_LEVEL_11_0 0xB000u
#define D3D11_CREATE_DEVICE_BGRA_SUPPORT 0x20u
#define D3D11_SDK_VERSION 7u
#define D3D11_USAGE_DEFAULT 0u
#define D3D11_BIND_SHADER_RESOURCE 0x8u
#define D3D11_BIND_RENDER_TARGET 0x20u
#define D3D11_RESOURCE_MISC_SHARED 0x2u

typedef struct D3D11_TEXTURE2D_DESC {
  UINT Width, Height, MipLevels, ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  UINT Usage, BindFlags, CPUAccessFlags, MiscFlags;
} D3D11_TEXTURE2D_DESC;

// Neither type adds a method. The inheritance lets a texture pointer go to CopyResource without a
// cast.
struct ID3D11Resource : IUnknown {};
struct ID3D11Texture2D : ID3D11Resource {};

struct ID3D11DeviceContext : IUnknown {
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
};

struct ID3D11Device : IUnknown {
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initialData,
                                  ID3D11Texture2D** texture) = 0;
};

// The numbers share one space with the other headers' komIid calls, so a new one must be unused:
// 20 gives the first word 0x4B4F4D14.
inline constexpr IID IID_ID3D11Texture2D = komIid(20);
inline constexpr IID IID_ID3D11Device = komIid(21);

typedef HRESULT (*PFN_D3D11_CREATE_DEVICE)(IDXGIAdapter1* adapter, D3D_DRIVER_TYPE type, HMODULE software, UINT flags,
                                           const D3D_FEATURE_LEVEL* levels, UINT levelCount, UINT sdkVersion,
                                           ID3D11Device** device, D3D_FEATURE_LEVEL* level,
                                           ID3D11DeviceContext** context);
