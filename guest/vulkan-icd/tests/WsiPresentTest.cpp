// Presentation to a Win32 window: the window-system set-up, the choice of path, the composition
// swapchain and its shared textures imported as Vulkan memory, presents and their failures.
#include <gtest/gtest.h>

#include <thread>

#include "guest/vulkan-icd/tests/WsiFixture.h"

namespace {

using namespace venustest;

// The tests set up the window-system layer through Wsi, create swapchains on its surface, present
// with presentOne or separate acquire and present calls, and read the outcome back from the
// harness's records of devices, textures, copies, presents and log lines. The option value passed
// to Wsi selects between the shared DXGI path and the CPU blit. Faults meant for the set-up are
// injected by a callback that runs before vn_wsi_init, while faults in swapchain creation or
// presentation are injected after it. Swapchains are destroyed before finish, which checks that
// nothing is left.
struct Booted {
  Booted() {
    EXPECT_EQ(c.boot(), STATUS_SUCCESS);
    EXPECT_EQ(c.create(), VK_SUCCESS);
  }
  Chain c;
};

// Follows one swapchain through the whole shared path: set-up, creation, memory import, one
// present and destruction.
TEST(WsiPresent, SharedTexturesAreImportedCopiedAndShownThroughComposition) {
  Booted b;
  Wsi w(b.c, "1");
  ASSERT_EQ(w.initResult, VK_SUCCESS);
  EXPECT_EQ(w.graphics.factoryFlags(), std::vector<UINT>{0});
  EXPECT_TRUE(w.wsi.win32->allow_tearing);
  EXPECT_EQ(w.wsi.create_image_memory_from_win32_handle, &vn_wsi_create_image_memory_from_win32_handle);
  // The WSI's lookups are the instance's unchecked ones.
  b.c.instance.get_proc_addr_unchecked = [](vn_instance*, const char* name) -> PFN_vkVoidFunction {
    return std::string(name) == "vkQueuePresentKHR" ? reinterpret_cast<PFN_vkVoidFunction>(&kelto_venus_acquire_fix)
                                                    : nullptr;
  };
  EXPECT_EQ(w.wsi.proc_addr(&w.d.physical, "vkQueuePresentKHR"),
            reinterpret_cast<PFN_vkVoidFunction>(&kelto_venus_acquire_fix));
  EXPECT_EQ(w.wsi.proc_addr(&w.d.physical, "vkOther"), nullptr);

  wsi_win32_swapchain* chain = nullptr;
  // An sRGB format is requested on purpose: flip-model swapchains take no sRGB buffer format, so
  // both the swapchain and the textures below must come out as the UNORM format.
  ASSERT_EQ(w.create(w.info(VK_FORMAT_B8G8R8A8_SRGB), &chain), VK_SUCCESS);
  EXPECT_EQ(chain->path, WSI_WIN32_PATH_DXGI_SHARED);
  EXPECT_EQ(chain->base.image_type, WSI_IMAGE_TYPE_DXGI_SHARED);
  EXPECT_EQ(w.surface->current, chain);
  // The surface is marked busy while a swapchain is being created; a flag left set would make
  // later creations fail.
  EXPECT_FALSE(w.surface->busy);

  auto devices = w.graphics.devices();
  ASSERT_EQ(devices.size(), 1u);
  // Direct3D 11 requires the unknown driver type whenever an explicit adapter is passed to
  // D3D11CreateDevice.
  EXPECT_EQ(devices[0].type, D3D_DRIVER_TYPE_UNKNOWN);
  EXPECT_EQ(devices[0].flags, D3D11_CREATE_DEVICE_BGRA_SUPPORT);
  EXPECT_EQ(devices[0].levels, (std::vector<D3D_FEATURE_LEVEL>{D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0}));
  EXPECT_EQ(devices[0].sdk, 7u);
  auto swapchains = w.graphics.swapchains();
  ASSERT_EQ(swapchains.size(), 1u);
  const DXGI_SWAP_CHAIN_DESC1& sd = swapchains[0];
  EXPECT_EQ(sd.Width, 64u);
  EXPECT_EQ(sd.Height, 64u);
  EXPECT_EQ(sd.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  // Follows minImageCount, which the fixture sets to 2; the two textures checked below are one per
  // image.
  EXPECT_EQ(sd.BufferCount, 2u);
  EXPECT_EQ(sd.BufferUsage, DXGI_USAGE_RENDER_TARGET_OUTPUT);
  EXPECT_EQ(sd.SwapEffect, DXGI_SWAP_EFFECT_FLIP_DISCARD);
  EXPECT_EQ(sd.AlphaMode, DXGI_ALPHA_MODE_IGNORE);
  EXPECT_EQ(sd.Flags, 0u) << "no tearing for FIFO";

  auto textures = w.graphics.textures();
  ASSERT_EQ(textures.size(), 2u);
  for (const auto& t : textures) {
    EXPECT_EQ(t.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
    // 0x28 is D3D11_BIND_RENDER_TARGET (0x20) together with D3D11_BIND_SHADER_RESOURCE (0x8).
    EXPECT_EQ(t.BindFlags, 0x28u);
    EXPECT_EQ(t.MiscFlags, D3D11_RESOURCE_MISC_SHARED);
    EXPECT_EQ(t.Usage, D3D11_USAGE_DEFAULT);
  }
  // Each image's memory is the host resource of its texture, allocated for that image.
  auto host = b.c.venus.hostAllocations();
  ASSERT_EQ(host.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const wsi_win32_image& image = chain->images[i];
    ASSERT_NE(image.base.memory, nullptr);
    // Has to be fatal, because the next line dereferences the value.
    ASSERT_TRUE(host[i].dedicated);
    EXPECT_EQ(host[i].dedicated->image, image.base.image);
    // The shared handle is a 32-bit value carried in a pointer-sized HANDLE, so it goes through
    // uintptr_t before it is narrowed.
    const auto share = static_cast<D3DKMT_HANDLE>(reinterpret_cast<uintptr_t>(w.sharedHandleOf(image)));
    EXPECT_NE(share, 0u);
    // The id the host was asked to allocate from must be that of the buffer object behind this
    // image's memory, which ties image i to host allocation i.
    EXPECT_EQ(host[i].resourceId, image.base.memory->base_bo->res_id);
  }

  ASSERT_EQ(w.presentOne(chain), VK_SUCCESS);
  auto copies = w.graphics.copies();
  ASSERT_EQ(copies.size(), 1u);
  // The copy's source is identified by its shared handle; the first acquire yields image 0, so it
  // must be that image's texture.
  EXPECT_EQ(copies[0].first,
            static_cast<D3DKMT_HANDLE>(reinterpret_cast<uintptr_t>(w.sharedHandleOf(chain->images[0]))));
  EXPECT_TRUE(copies[0].second) << "into the back buffer";
  auto presents = w.graphics.presents();
  ASSERT_EQ(presents.size(), 1u);
  // FIFO presents with a sync interval of 1, which waits for the vertical blank, and without the
  // tearing flag.
  EXPECT_EQ(presents[0].interval, 1u);
  EXPECT_EQ(presents[0].flags, 0u);
  EXPECT_EQ(w.graphics.shownContent(w.window), static_cast<IUnknown*>(chain->dxgi));
  // The image is idle as soon as the present returns, so it can be acquired again.
  EXPECT_EQ(chain->images[0].state, WSI_IMAGE_IDLE);
  EXPECT_EQ(w.mesa.fenceWaits(), 1);

  w.destroy(chain);
  EXPECT_EQ(w.graphics.shownContent(w.window), nullptr) << "the destroyed swapchain's content is taken off";
  EXPECT_EQ(w.surface->current, nullptr);
  w.finish();
}

// With the option unset the layer works in software mode: each image has a bitmap and a device
// context, and a present blits it to the window.
TEST(WsiPresent, WithoutTheOptionSwapchainsBlitThroughTheCpuAndLoadNoDxgi) {
  Booted b;
  Wsi w(b.c, nullptr);
  ASSERT_EQ(w.initResult, VK_SUCCESS);
  EXPECT_TRUE(w.wsi.sw);
  EXPECT_TRUE(b.c.win32.loadsAttempted().empty()) << "neither DXGI nor DirectComposition";
  wsi_win32_swapchain* chain = nullptr;
  ASSERT_EQ(w.create(w.info(), &chain), VK_SUCCESS);
  EXPECT_EQ(chain->path, WSI_WIN32_PATH_CPU);
  EXPECT_EQ(b.c.win32.liveDCs(), 3) << "the window's and one per image";
  EXPECT_EQ(b.c.win32.liveBitmaps(), 2);
  // The image's rows reach the window.
  uint32_t index = 0;
  ASSERT_EQ(wsi_win32_acquire_next_image(chain, 0, &index), VK_SUCCESS);
  wsi_win32_image& image = chain->images[index];
  // Every pixel stores its own position, so a wrong row pitch, a flipped image or shifted rows
  // would show up. Rows are stepped by row_pitch in bytes rather than by width.
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      reinterpret_cast<uint32_t*>(image.base.cpu_map + y * image.base.row_pitch)[x] = y << 8 | x;
  ASSERT_EQ(wsi_win32_queue_present(chain, index, 0, nullptr, 0), VK_SUCCESS);
  auto pixels = b.c.win32.windowPixels(w.window);
  ASSERT_EQ(pixels.size(), 64u * 64u);
  EXPECT_EQ(pixels[0], 0u);
  // Pixel x = 5, y = 63 sits at index 63 * 64 + 5 = 4037 and holds 63 * 256 + 5 = 16133.
  EXPECT_EQ(pixels[63 * 64 + 5], (63u << 8) | 5u);
  EXPECT_EQ(w.surface->content_owner, chain);
  // A failing blit is a lost mapping and sticks.
  b.c.win32.failBlt = true;
  EXPECT_EQ(w.presentOne(chain), VK_ERROR_MEMORY_MAP_FAILED);
  b.c.win32.failBlt = false;
  // Blits work again by now, so the error comes from the status the swapchain has kept.
  EXPECT_EQ(w.presentOne(chain), VK_ERROR_MEMORY_MAP_FAILED);
  w.destroy(chain);
  EXPECT_EQ(w.surface->content_owner, nullptr);
  w.finish();
}

// Set-up succeeds without a composition device, but creating a swapchain then fails instead of
// quietly falling back to the slow path.
TEST(WsiPresent, WithoutCompositionTheHardwarePathRefusesTheCpuFallback) {
  struct Case {
    const char* name;
    std::function<void(Wsi&)> setup;
  };
  const Case cases[] = {
      {"the device cannot be created",
       [](Wsi& w) { w.graphics.failNext("DCompositionCreateDevice", E_FAIL); }},
      {"no device comes back", [](Wsi& w) { w.graphics.dcompReturnsNull = true; }},
      {"DComp.DLL does not load", [](Wsi& w) { w.c.win32.unloadable.insert("DComp.DLL"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Booted b;
    Wsi w(b.c, "1", k.setup);
    ASSERT_EQ(w.initResult, VK_SUCCESS) << "the missing composition device only disables the DXGI paths";
    EXPECT_TRUE(w.mesa.logged("wsi/win32: no DirectComposition device; the DXGI presentation paths are unavailable"));
    // In the first two cases DComp.DLL does load, so this also shows that it is unloaded again
    // when it yields no device.
    EXPECT_EQ(b.c.win32.loadedModules(), 1) << "DXGI only";
    wsi_win32_swapchain* chain = nullptr;
    EXPECT_EQ(w.create(w.info(), &chain), VK_ERROR_INITIALIZATION_FAILED);
    auto lines = w.mesa.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, 'E');
    EXPECT_EQ(lines.back().text, "wsi/win32: hardware DXGI presentation is unavailable; refusing the GDI CPU fallback");
    // The failed creation has to clear the flag as well, or the surface would refuse later
    // swapchains as in use.
    EXPECT_FALSE(w.surface->busy);
    w.finish();
  }
}

TEST(WsiPresent, WindowSystemSetUpFailsWhenDxgiCannotBeLoaded) {
  struct Case {
    const char* name;
    std::function<void(Wsi&)> setup;
  };
  // In the last case the directory is 3 + 250 = 253 characters long; a separator and the eight
  // characters of DXGI.DLL make 262, past the 260 of MAX_PATH.
  const Case cases[] = {
      {"DXGI.DLL does not load", [](Wsi& w) { w.c.win32.unloadable.insert("DXGI.DLL"); }},
      {"the factory cannot be created", [](Wsi& w) { w.graphics.failNext("CreateDXGIFactory2", E_FAIL); }},
      {"the system directory leaves no room for the name",
       [](Wsi& w) { w.c.win32.systemDirectory = u"C:\\" + std::u16string(250, u'x'); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Booted b;
    Wsi w(b.c, "1", k.setup);
    // finish looks at this result too: it calls vn_wsi_fini only after a successful set-up, so a
    // failed one must have released everything by itself.
    EXPECT_EQ(w.initResult, VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(w.wsi.win32, nullptr);
    EXPECT_EQ(b.c.win32.loadedModules(), 0);
    w.finish();
  }
}

TEST(WsiPresent, TheDebugOptionAsksForADebugFactory) {
  Booted b;
  // The flag has to be set before vn_wsi_init, because the factory is created there.
  Wsi w(b.c, "1", [](Wsi& w) { w.wsi.debug_flags = WSI_DEBUG_DXGI; });
  ASSERT_EQ(w.initResult, VK_SUCCESS);
  EXPECT_EQ(w.graphics.factoryFlags(), std::vector<UINT>{DXGI_CREATE_FACTORY_DEBUG});
  w.finish();
}

TEST(WsiPresent, FormatsAndAlphaModesMapOntoDxgi) {
  // The UNORM and sRGB variants of a layout share one DXGI format. DXGI_FORMAT_UNKNOWN is the
  // answer for a format the path does not take, and creation below turns it into
  // VK_ERROR_FORMAT_NOT_SUPPORTED.
  const std::pair<VkFormat, DXGI_FORMAT> formats[] = {
      {VK_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM}, {VK_FORMAT_R8G8B8A8_SRGB, DXGI_FORMAT_R8G8B8A8_UNORM},
      {VK_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM}, {VK_FORMAT_B8G8R8A8_SRGB, DXGI_FORMAT_B8G8R8A8_UNORM},
      {VK_FORMAT_R16G16B16A16_SFLOAT, DXGI_FORMAT_UNKNOWN},
  };
  for (auto [vk, dxgi] : formats) EXPECT_EQ(wsi_win32_dxgi_format(vk), dxgi) << vk;
  const std::pair<uint32_t, UINT> alphas[] = {
      {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, DXGI_ALPHA_MODE_IGNORE},
      {VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, DXGI_ALPHA_MODE_PREMULTIPLIED},
      {VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, DXGI_ALPHA_MODE_STRAIGHT},
      {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, DXGI_ALPHA_MODE_UNSPECIFIED},
  };
  for (auto [vk, mode] : alphas) EXPECT_EQ(wsi_win32_dxgi_alpha_mode(vk), mode) << vk;

  // A format the path refuses fails the swapchain and leaves nothing.
  Booted b;
  Wsi w(b.c, "1");
  wsi_win32_swapchain* chain = nullptr;
  EXPECT_EQ(w.create(w.info(VK_FORMAT_R16G16B16A16_SFLOAT), &chain), VK_ERROR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(chain, nullptr);
  // The refusal comes before any DXGI swapchain is made, so none is on record.
  EXPECT_TRUE(w.graphics.swapchains().empty());
  // Inherit gives an unspecified alpha mode on a swapchain that works.
  VkSwapchainCreateInfoKHR info = w.info(VK_FORMAT_R8G8B8A8_UNORM);
  info.compositeAlpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  ASSERT_EQ(w.create(info, &chain), VK_SUCCESS);
  ASSERT_EQ(w.graphics.swapchains().size(), 1u);
  EXPECT_EQ(w.graphics.swapchains()[0].AlphaMode, DXGI_ALPHA_MODE_UNSPECIFIED);
  EXPECT_EQ(w.graphics.swapchains()[0].Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  w.destroy(chain);
  w.finish();
}

// Runs on the CPU path, as the rules for current, retired and busy belong to the surface and need
// no DXGI.
TEST(WsiPresent, ASurfaceHasOneCurrentSwapchainAndRetiresTheOldOne) {
  Booted b;
  Wsi w(b.c, nullptr);
  wsi_win32_swapchain* first = nullptr;
  wsi_win32_swapchain* second = nullptr;
  ASSERT_EQ(w.create(w.info(), &first), VK_SUCCESS);
  EXPECT_EQ(w.create(w.info(), &second), VK_ERROR_NATIVE_WINDOW_IN_USE_KHR) << "no old swapchain given";
  VkSwapchainCreateInfoKHR info = w.info();
  info.oldSwapchain = &first->base;
  ASSERT_EQ(w.create(info, &second), VK_SUCCESS);
  EXPECT_TRUE(first->retired);
  EXPECT_EQ(w.surface->current, second);
  // The old one is no longer current: it cannot be replaced again.
  wsi_win32_swapchain* third = nullptr;
  // info still names first as the old swapchain, while second is now current, so the two do not
  // match and the creation is refused.
  EXPECT_EQ(w.create(info, &third), VK_ERROR_NATIVE_WINDOW_IN_USE_KHR);
  // Its presents are out of date, once the new one owns the window.
  ASSERT_EQ(w.presentOne(second), VK_SUCCESS);
  EXPECT_EQ(w.presentOne(first), VK_ERROR_OUT_OF_DATE_KHR);
  // A surface that is busy creating refuses another creation.
  w.surface->busy = true;
  // Names the right old swapchain, so that busy is the only reason left for the refusal.
  info.oldSwapchain = &second->base;
  EXPECT_EQ(w.create(info, &third), VK_ERROR_NATIVE_WINDOW_IN_USE_KHR);
  w.surface->busy = false;
  // A refused creation must not retire the swapchain it was meant to replace.
  EXPECT_FALSE(second->retired);
  w.destroy(first);
  w.destroy(second);
  w.finish();
}

TEST(WsiPresent, PresentFailuresMapToVulkanResultsAndStick) {
  struct Case {
    const char* name;
    HRESULT hr;
    VkResult want;
  };
  // These results differ from those of a failed composition attach: there E_OUTOFMEMORY becomes
  // out of host memory and E_FAIL surface lost, while here they become out of device memory and
  // out of host memory.
  const Case cases[] = {
      {"the device was removed", DXGI_ERROR_DEVICE_REMOVED, VK_ERROR_DEVICE_LOST},
      {"out of memory", E_OUTOFMEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"anything else", E_FAIL, VK_ERROR_OUT_OF_HOST_MEMORY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Booted b;
    Wsi w(b.c, "1");
    wsi_win32_swapchain* chain = nullptr;
    ASSERT_EQ(w.create(w.info(), &chain), VK_SUCCESS);
    w.graphics.failNext("IDXGISwapChain::Present1", k.hr);
    EXPECT_EQ(w.presentOne(chain), k.want);
    // A failed present still gives its image back; otherwise it would stay out of reach of later
    // acquires.
    EXPECT_EQ(chain->images[0].state, WSI_IMAGE_IDLE);
    // The number of recorded graphics calls before the retry; an unchanged number afterwards shows
    // that the retry made none.
    const size_t presents = w.graphics.calls().size();
    // presentOne acquires before it presents, so the kept status already comes back from the
    // acquire.
    EXPECT_EQ(w.presentOne(chain), k.want) << "every later present";
    EXPECT_EQ(w.graphics.calls().size(), presents) << "without reaching DXGI";
    uint32_t index;
    EXPECT_EQ(wsi_win32_acquire_next_image(chain, 0, &index), k.want) << "and every acquire";
    w.destroy(chain);
    w.finish();
  }
}

// Each case breaks a different step of a present. The image must become idle and the swapchain
// must keep the error, whichever step it was.
TEST(WsiPresent, PresentStepsThatFailLeaveTheImageIdle) {
  struct Case {
    const char* name;
    // Takes the swapchain as well, because it runs after creation and one case alters an image
    // directly.
    std::function<void(Wsi&, wsi_win32_swapchain*)> setup;
    VkResult want;
  };
  const Case cases[] = {
      {"the rendering fence fails", [](Wsi& w, wsi_win32_swapchain*) { w.mesa.fenceResult = VK_ERROR_DEVICE_LOST; },
       VK_ERROR_DEVICE_LOST},
      {"no back buffer",
       [](Wsi& w, wsi_win32_swapchain*) { w.graphics.failNext("IDXGISwapChain::GetBuffer", E_FAIL); },
       VK_ERROR_OUT_OF_DATE_KHR},
      {"an image without its texture",
       [](Wsi&, wsi_win32_swapchain* chain) {
         // The pointer is cleared after the release so that destroying the swapchain does not
         // release the texture again.
         chain->images[0].texture->Release();
         chain->images[0].texture = nullptr;
       },
       VK_ERROR_SURFACE_LOST_KHR},
      {"the content cannot be attached",
       [](Wsi& w, wsi_win32_swapchain*) { w.graphics.failNext("IDCompositionDevice::Commit", E_FAIL); },
       VK_ERROR_SURFACE_LOST_KHR},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Booted b;
    Wsi w(b.c, "1");
    wsi_win32_swapchain* chain = nullptr;
    ASSERT_EQ(w.create(w.info(), &chain), VK_SUCCESS);
    k.setup(w, chain);
    EXPECT_EQ(w.presentOne(chain), k.want);
    EXPECT_EQ(chain->images[0].state, WSI_IMAGE_IDLE);
    EXPECT_EQ(chain->status, k.want);
    w.destroy(chain);
    w.finish();
  }
}

// DXGI accepts the tearing present flag only with a sync interval of 0 on a swapchain created with
// the tearing flag, so the three values have to agree.
TEST(WsiPresent, TearingNeedsTheFactorysSupportAndTheImmediateMode) {
  struct Case {
    const char* name;
    bool tearing;
    VkPresentModeKHR mode;
    UINT swapchainFlags, interval, presentFlags;
  };
  // Only FIFO uses interval 1. Mailbox and immediate both use 0, and the tearing flags are added
  // just for immediate mode when the factory supports tearing.
  const Case cases[] = {
      {"immediate with tearing", true, VK_PRESENT_MODE_IMMEDIATE_KHR, DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING, 0,
       DXGI_PRESENT_ALLOW_TEARING},
      {"mailbox", true, VK_PRESENT_MODE_MAILBOX_KHR, 0, 0, 0},
      {"fifo", true, VK_PRESENT_MODE_FIFO_KHR, 0, 1, 0},
      {"immediate without tearing support", false, VK_PRESENT_MODE_IMMEDIATE_KHR, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Booted b;
    // Set before vn_wsi_init, because the layer stores tearing support in allow_tearing during
    // set-up.
    Wsi w(b.c, "1", [&](Wsi& w) { w.graphics.tearing = k.tearing; });
    VkSwapchainCreateInfoKHR info = w.info();
    info.presentMode = k.mode;
    wsi_win32_swapchain* chain = nullptr;
    ASSERT_EQ(w.create(info, &chain), VK_SUCCESS);
    ASSERT_EQ(w.presentOne(chain), VK_SUCCESS);
    EXPECT_EQ(w.graphics.swapchains().at(0).Flags, k.swapchainFlags);
    EXPECT_EQ(w.graphics.presents().at(0).interval, k.interval);
    EXPECT_EQ(w.graphics.presents().at(0).flags, k.presentFlags);
    w.destroy(chain);
    w.finish();
  }
}

// Fails creation at successive steps, from loading d3d11.dll to importing the memory, and expects
// a log line that names the step.
TEST(WsiPresent, CompositionSwapchainFailuresAreLoggedAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(Wsi&)> setup;
    VkResult want;
    const char* line;
  };
  // Builds a set-up callback that makes the named call fail once with E_FAIL. The inner lambda
  // copies the pointer, which stays valid because the names are string literals.
  auto fail = [](const char* call) { return [call](Wsi& w) { w.graphics.failNext(call, E_FAIL); }; };
  // 0x0000007e is ERROR_MOD_NOT_FOUND, and -1000072003 is the value of
  // VK_ERROR_INVALID_EXTERNAL_HANDLE. The null-handle case logs a successful HRESULT, so the
  // handle itself has to be checked; its line stops at "handle=" to leave the printed value open.
  const Case cases[] = {
      {"d3d11.dll does not load", [](Wsi& w) { w.c.win32.unloadable.insert("d3d11.dll"); },
       VK_ERROR_INITIALIZATION_FAILED, "wsi/win32: DXGI_SHARED failed to load system d3d11.dll (error 0x0000007e)"},
      {"no adapter", fail("IDXGIFactory::EnumAdapters1"), VK_ERROR_INITIALIZATION_FAILED,
       "wsi/win32: DXGI_SHARED EnumAdapters1 failed (HRESULT 0x80004005)"},
      {"no Direct3D 11 device", fail("D3D11CreateDevice"), VK_ERROR_INITIALIZATION_FAILED,
       "wsi/win32: DXGI_SHARED D3D11CreateDevice failed (HRESULT 0x80004005)"},
      {"no composition swapchain", fail("IDXGIFactory::CreateSwapChainForComposition"), VK_ERROR_INITIALIZATION_FAILED,
       "wsi/win32: DXGI_SHARED CreateSwapChainForComposition failed (HRESULT 0x80004005)"},
      {"no IDXGISwapChain3", fail("QueryInterface(IDXGISwapChain3)"), VK_ERROR_INITIALIZATION_FAILED,
       "wsi/win32: DXGI_SHARED IDXGISwapChain3 query failed (HRESULT 0x80004005)"},
      {"no texture", fail("ID3D11Device::CreateTexture2D"), VK_ERROR_OUT_OF_DEVICE_MEMORY,
       "wsi/win32: DXGI_SHARED CreateTexture2D failed (HRESULT 0x80004005)"},
      {"no IDXGIResource", fail("QueryInterface(IDXGIResource)"), VK_ERROR_INITIALIZATION_FAILED,
       "wsi/win32: DXGI_SHARED IDXGIResource query failed (HRESULT 0x80004005)"},
      {"a null shared handle", [](Wsi& w) { w.graphics.nullSharedHandle = true; }, VK_ERROR_INVALID_EXTERNAL_HANDLE,
       "wsi/win32: DXGI_SHARED GetSharedHandle failed (HRESULT 0x00000000 handle="},
      {"the memory import fails", [](Wsi& w) { w.c.venus.otherResourceTypeBits = 0; },
       VK_ERROR_INVALID_EXTERNAL_HANDLE, "wsi/win32: DXGI_SHARED shared-memory import failed (VkResult -1000072003)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Booted b;
    Wsi w(b.c, "1");
    ASSERT_EQ(w.initResult, VK_SUCCESS);
    // Runs after the set-up has succeeded, so the fault strikes in swapchain creation and not in
    // vn_wsi_init.
    k.setup(w);
    wsi_win32_swapchain* chain = nullptr;
    EXPECT_EQ(w.create(w.info(), &chain), k.want);
    EXPECT_TRUE(w.mesa.logged(k.line)) << k.line;
    EXPECT_FALSE(w.surface->busy);
    EXPECT_EQ(w.surface->current, nullptr);
    // The late cases fail after a texture already exists, so its resource has to be released on
    // the way out.
    EXPECT_EQ(b.c.gdi->liveResources(), 0);
    w.finish();
  }
}

// Matching does not depend on upper case and accepts short forms such as "t", but a number other
// than 1 does not count as true: "2" leaves the hardware path off.
TEST(WsiPresent, TheOptionIsReadAsMesaReadsBooleans) {
  const std::pair<const char*, bool> values[] = {{"1", true},  {"TRUE", true}, {"yes", true}, {"t", true},
                                                 {"0", false}, {"no", false},  {"2", false},  {"", false}};
  for (auto [value, hardware] : values) {
    SCOPED_TRACE(value);
    Booted b;
    Wsi w(b.c, value);
    ASSERT_EQ(w.initResult, VK_SUCCESS);
    EXPECT_EQ(w.wsi.sw, !hardware);
    // The win32 state exists in both modes; only its factory depends on the option.
    EXPECT_EQ(w.wsi.win32->factory != nullptr, hardware);
    w.finish();
  }
}

TEST(WsiPresent, AnAcquireWaitsUntilAPresentMakesAnImageIdle) {
  Booted b;
  Wsi w(b.c, "1");
  wsi_win32_swapchain* chain = nullptr;
  ASSERT_EQ(w.create(w.info(), &chain), VK_SUCCESS);
  // 9 is no valid index in a swapchain of two images, so an index that was never written would be
  // noticed.
  uint32_t first = 9, second = 9;
  ASSERT_EQ(wsi_win32_acquire_next_image(chain, 0, &first), VK_SUCCESS);
  ASSERT_EQ(wsi_win32_acquire_next_image(chain, 0, &second), VK_SUCCESS);
  EXPECT_NE(first, second);
  uint32_t none;
  // A zero timeout polls and reports not ready, whereas a finite wait that runs out, 1000 ns in
  // the next check, reports a timeout.
  EXPECT_EQ(wsi_win32_acquire_next_image(chain, 0, &none), VK_NOT_READY) << "every image is acquired";
  EXPECT_EQ(wsi_win32_acquire_next_image(chain, 1000, &none), VK_TIMEOUT);
  std::atomic<bool> acquired{false};
  uint32_t third = 9;
  std::thread waiter([&] {
    guestharness::Kernel::setCurrentProcess(kProcess);
    EXPECT_EQ(wsi_win32_acquire_next_image(chain, UINT64_MAX, &third), VK_SUCCESS);
    acquired = true;
  });
  // Holds whether or not the thread has started waiting, since no image can become idle before the
  // present below.
  EXPECT_FALSE(acquired);
  // Presents the second image and not the first, so that the waiter's index shows it received the
  // freed image rather than simply image 0 or 1 by default.
  ASSERT_EQ(wsi_win32_queue_present(chain, second, 0, nullptr, 0), VK_SUCCESS);
  // The join comes before third is read, because the waiter writes it without a lock.
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(third, second) << "the image the present made idle";
  EXPECT_EQ(chain->images[third].state, WSI_IMAGE_ACQUIRED);
  // Both images are still acquired at this point, so destruction has to cope with images that were
  // never presented again.
  w.destroy(chain);
  w.finish();
}

}  // namespace
