// The process's DXGI, Direct3D 11 and DirectComposition refuse what the platform refuses, so a
// back end that passes its tests here did not lean on leniency.
#include <gtest/gtest.h>

#include "guest/harness/Graphics.h"
#include "guest/vulkan-icd/tests/VenusChain.h"

namespace {

using namespace venustest;

// A booted chain with the harness's graphics modules loaded the way a program loads them: each
// library by its system path, then one exported function from each. No Venus renderer is created.
// `graphics` is built from `*c.gdi` and `c.win32` and is declared after `c`, so it is destroyed
// before them.
struct Platform {
  Platform() {
    // `boot` creates `c.gdi`, which the next line dereferences, so it has to run first. A
    // constructor cannot use the ASSERT macros, which return from the function, hence EXPECT.
    EXPECT_EQ(c.boot(), STATUS_SUCCESS);
    graphics = std::make_unique<guestharness::Graphics>(*c.gdi, c.win32);
    // Windows matches module names without regard to case, so these mixed spellings have to find
    // the same libraries as lower-case ones would.
    dxgi = load(u"DXGI.DLL");
    d3d11 = load(u"d3d11.dll");
    dcomp = load(u"DComp.DLL");
    createFactory = reinterpret_cast<PFN_CREATE_DXGI_FACTORY2>(GetProcAddress(dxgi, "CreateDXGIFactory2"));
    createDevice = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(GetProcAddress(d3d11, "D3D11CreateDevice"));
    createComposition =
        reinterpret_cast<PFN_DCOMPOSITION_CREATE_DEVICE>(GetProcAddress(dcomp, "DCompositionCreateDevice"));
  }
  HMODULE load(const std::u16string& file) {
    std::u16string path = c.win32.systemDirectory + u"\\" + file;
    return LoadLibraryExW(reinterpret_cast<const WCHAR*>(path.c_str()), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  // Call this last, once every interface is released. The modules go first because
  // `removeAndCheckClean` expects no loaded module. It is not a destructor, so a test that leaves
  // early through an ASSERT skips these checks.
  void finish() {
    for (HMODULE m : {dxgi, d3d11, dcomp}) EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(graphics->liveObjects(), 0);
    c.removeAndCheckClean();
  }
  Chain c;
  std::unique_ptr<guestharness::Graphics> graphics;
  HMODULE dxgi, d3d11, dcomp;
  PFN_CREATE_DXGI_FACTORY2 createFactory;
  PFN_D3D11_CREATE_DEVICE createDevice;
  PFN_DCOMPOSITION_CREATE_DEVICE createComposition;
};

// The accepted baseline: the refusal cases each spoil one field of it, so a refusal can be put
// down to that field. `Flags` stays 0, which is why a tearing present is refused later.
DXGI_SWAP_CHAIN_DESC1 goodDesc() {
  DXGI_SWAP_CHAIN_DESC1 d{};
  d.Width = d.Height = 16;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc = {1, 0};
  d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  d.BufferCount = 2;
  d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  return d;
}

TEST(GraphicsStandIn, DxgiAndDirect3DRefuseWhatThePlatformRefuses) {
  Platform p;
  IDXGIFactory4* factory = nullptr;
  ASSERT_EQ(p.createFactory(0, IID_IDXGIFactory4, reinterpret_cast<void**>(&factory)), S_OK);
  // Starts non-null so that the check for null below proves the failed query cleared the pointer,
  // not that it left it alone.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(IID_ID3D11Device, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  IDXGIAdapter1* adapter = nullptr;
  // Index 1 being past the end and index 0 succeeding means there is exactly one adapter.
  EXPECT_EQ(factory->EnumAdapters1(1, &adapter), DXGI_ERROR_NOT_FOUND);
  ASSERT_EQ(factory->EnumAdapters1(0, &adapter), S_OK);

  const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  // Driver type 0 means the adapter decides the driver, so a null adapter leaves nothing to create
  // a device on. The next call supplies the adapter and changes only the SDK version, 6 in place
  // of 7.
  EXPECT_EQ(p.createDevice(nullptr, 0, nullptr, 0, &level, 1, 7, &device, nullptr, &context), E_INVALIDARG)
      << "no adapter";
  EXPECT_EQ(p.createDevice(adapter, 0, nullptr, 0, &level, 1, 6, &device, nullptr, &context), E_INVALIDARG)
      << "another SDK";
  ASSERT_EQ(p.createDevice(adapter, 0, nullptr, 0, &level, 1, 7, &device, nullptr, &context), S_OK);
  // A count of one also shows that the two refused calls left no device behind.
  EXPECT_EQ(p.c.gdi->liveDevices(), 1) << "a D3DKMT device of the process";

  struct Case {
    const char* name;
    std::function<void(DXGI_SWAP_CHAIN_DESC1&)> edit;
  };
  const Case bad[] = {
      {"one buffer", [](DXGI_SWAP_CHAIN_DESC1& d) { d.BufferCount = 1; }},
      {"multisampled", [](DXGI_SWAP_CHAIN_DESC1& d) { d.SampleDesc.Count = 4; }},
      {"a blt swap effect", [](DXGI_SWAP_CHAIN_DESC1& d) { d.SwapEffect = 0; }},
      {"an unknown format", [](DXGI_SWAP_CHAIN_DESC1& d) { d.Format = DXGI_FORMAT_UNKNOWN; }},
  };
  IDXGISwapChain1* swapchain = nullptr;
  for (const Case& k : bad) {
    // A fresh description for each case, so one case's edit cannot cause the next one's refusal.
    DXGI_SWAP_CHAIN_DESC1 d = goodDesc();
    k.edit(d);
    EXPECT_EQ(factory->CreateSwapChainForComposition(device, &d, nullptr, &swapchain), DXGI_ERROR_INVALID_CALL)
        << k.name;
  }
  DXGI_SWAP_CHAIN_DESC1 d = goodDesc();
  EXPECT_EQ(factory->CreateSwapChainForComposition(adapter, &d, nullptr, &swapchain), DXGI_ERROR_INVALID_CALL)
      << "not a Direct3D device";
  ASSERT_EQ(factory->CreateSwapChainForComposition(device, &d, nullptr, &swapchain), S_OK);
  DXGI_PRESENT_PARAMETERS params{};
  // The sync interval is already 0, as tearing requires, so what remains to refuse is the
  // swapchain's missing tearing flag.
  EXPECT_EQ(swapchain->Present1(0, DXGI_PRESENT_ALLOW_TEARING, &params), DXGI_ERROR_INVALID_CALL)
      << "tearing on a swapchain not made for it";
  void* buffer = nullptr;
  // Refused even though the description asked for two buffers.
  EXPECT_EQ(swapchain->GetBuffer(1, IID_ID3D11Texture2D, &buffer), DXGI_ERROR_INVALID_CALL);

  // A texture that is not shared has no shared handle; one that is opens as the driver's resource.
  D3D11_TEXTURE2D_DESC t{16, 16, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, 0, 0x28, 0, 0};
  ID3D11Texture2D* plain = nullptr;
  ASSERT_EQ(device->CreateTexture2D(&t, nullptr, &plain), S_OK);
  IDXGIResource* resource = nullptr;
  ASSERT_EQ(plain->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(&resource)), S_OK);
  HANDLE handle = nullptr;
  EXPECT_EQ(resource->GetSharedHandle(&handle), DXGI_ERROR_INVALID_CALL);
  resource->Release();
  // The same description with only the sharing flag added, so the flag alone makes the difference.
  t.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  ID3D11Texture2D* shared = nullptr;
  ASSERT_EQ(device->CreateTexture2D(&t, nullptr, &shared), S_OK);
  // The shared texture is the one driver allocation; the plain texture and the swapchain add
  // nothing to this count.
  EXPECT_EQ(p.c.m.display->liveAllocations(), 1);

  // Children keep the device: releasing it first leaves everything alive until the last release.
  EXPECT_EQ(device->Release(), 5u) << "the context, two textures, the swapchain and its back buffer hold it";
  // `device` is absent because its own reference is already gone: these releases are what finally
  // destroy it. The element type is spelled out since the pointers have different interface types.
  for (IUnknown* o : std::initializer_list<IUnknown*>{plain, shared, context, swapchain, adapter, factory}) o->Release();
  // Checked before `finish`, while the modules are still loaded, so it is the last release that
  // freed the allocation and the device, not the unloading.
  EXPECT_EQ(p.c.m.display->liveAllocations(), 0);
  EXPECT_EQ(p.c.gdi->liveDevices(), 0);
  p.finish();
}

TEST(GraphicsStandIn, CompositionKeepsOneTargetPerWindowAndShowsWhatWasCommitted) {
  Platform p;
  IDCompositionDevice* a = nullptr;
  IDCompositionDevice* b = nullptr;
  ASSERT_EQ(p.createComposition(nullptr, IID_IDCompositionDevice, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(p.createComposition(nullptr, IID_IDCompositionDevice, reinterpret_cast<void**>(&b)), S_OK);
  HWND window = p.c.win32.addWindow(8, 8);
  IDCompositionTarget* target = nullptr;
  IDCompositionTarget* second = nullptr;
  ASSERT_EQ(a->CreateTargetForHwnd(window, 0, &target), S_OK);
  // The limit belongs to the window, not to the device: `a` holds the target and `b` is the one
  // refused. The cast is needed because the literal does not fit a signed 32-bit HRESULT.
  EXPECT_EQ(b->CreateTargetForHwnd(window, 0, &second), static_cast<HRESULT>(0x88980800))
      << "the window is already composed";
  IDCompositionVisual* foreign = nullptr;
  ASSERT_EQ(b->CreateVisual(&foreign), S_OK);
  EXPECT_EQ(target->SetRoot(foreign), E_INVALIDARG) << "a visual of another device";
  IDCompositionVisual* visual = nullptr;
  ASSERT_EQ(a->CreateVisual(&visual), S_OK);
  ASSERT_EQ(target->SetRoot(visual), S_OK);
  // The device is a valid COM object, so the refusal rests on its kind and not on a bad pointer.
  EXPECT_EQ(visual->SetContent(a), E_INVALIDARG) << "content is a swapchain";

  IDXGIFactory4* factory = nullptr;
  ASSERT_EQ(p.createFactory(0, IID_IDXGIFactory4, reinterpret_cast<void**>(&factory)), S_OK);
  IDXGIAdapter1* adapter = nullptr;
  ASSERT_EQ(factory->EnumAdapters1(0, &adapter), S_OK);
  ID3D11Device* device = nullptr;
  ASSERT_EQ(p.createDevice(adapter, 0, nullptr, 0, nullptr, 0, 7, &device, nullptr, nullptr), S_OK);
  DXGI_SWAP_CHAIN_DESC1 d = goodDesc();
  IDXGISwapChain1* swapchain = nullptr;
  ASSERT_EQ(factory->CreateSwapChainForComposition(device, &d, nullptr, &swapchain), S_OK);
  ASSERT_EQ(visual->SetContent(swapchain), S_OK);
  EXPECT_EQ(p.graphics->shownContent(window), nullptr) << "not before the commit";
  // `a` made both the target and the visual, so its commit is the one that publishes the root and
  // the content set above.
  ASSERT_EQ(a->Commit(), S_OK);
  EXPECT_EQ(p.graphics->shownContent(window), static_cast<IUnknown*>(swapchain));

  // The visual holds its content and the target its root: releases in any order are safe.
  for (IUnknown* o : std::initializer_list<IUnknown*>{swapchain, device, adapter, factory, visual, foreign}) o->Release();
  // The test has dropped its references to the visual and the swapchain, but `target` is still
  // held, and that is what keeps the window composed.
  EXPECT_TRUE(p.graphics->hasTarget(window));
  target->Release();
  EXPECT_FALSE(p.graphics->hasTarget(window));
  // The same call that failed above now succeeds, so releasing the target gave up the window and
  // not just the object.
  ASSERT_EQ(b->CreateTargetForHwnd(window, 0, &second), S_OK) << "free again";
  second->Release();
  a->Release();
  b->Release();
  p.finish();
}

}  // namespace
