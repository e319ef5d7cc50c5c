// A window's DirectComposition content: attached on a swapchain's first present, switched
// between swapchains, taken off for the CPU path, and torn down on any failure.
#include <gtest/gtest.h>

#include <thread>

#include "guest/vulkan-icd/tests/WsiFixture.h"

namespace {

using namespace venustest;

using Calls = std::vector<std::string>;

// The tests bring up a Chain, lay a Wsi with the option set to "1" over it, and drive
// wsi_win32_surface_set_content either directly or through presentOne. They then compare the
// recorded "IDComposition" calls with an exact list and check the surface's target, visual,
// dcomp_device and content_owner against what the harness shows in the window. Recorded calls are
// cleared just before the step under test, so that set-up calls do not count. Swapchains are
// destroyed before finish, which destroys the surface and demands that no object is left alive.
struct Composed {
  Composed() {
    // EXPECT is used because gtest's ASSERT macros return from the enclosing function with a
    // value, which a constructor does not allow.
    EXPECT_EQ(c.boot(), STATUS_SUCCESS);
    EXPECT_EQ(c.create(), VK_SUCCESS);
  }
  Chain c;
};

// Calls the attach directly, without a present, so the list holds the attach's own calls and
// nothing else.
TEST(WsiComposition, TheFirstAttachBuildsTheTreeAndTheOwnerIsLeftAlone) {
  Composed k;
  // Wsi keeps a reference to k.c, so k has to be declared first and is destroyed last.
  Wsi w(k.c, "1");
  wsi_win32_swapchain* chain = nullptr;
  ASSERT_EQ(w.create(w.info(), &chain), VK_SUCCESS);
  w.graphics.clearCalls();
  ASSERT_EQ(wsi_win32_surface_set_content(chain), VK_SUCCESS);
  // The order is part of the check: the tree needs its target and visual before the root and
  // content can be set, and DirectComposition applies the batch only at Commit.
  EXPECT_EQ(w.compositionCalls(),
            (Calls{"IDCompositionDevice::CreateTargetForHwnd", "IDCompositionDevice::CreateVisual",
                   "IDCompositionTarget::SetRoot", "IDCompositionVisual::SetContent", "IDCompositionDevice::Commit"}));
  EXPECT_EQ(w.graphics.shownContent(w.window), static_cast<IUnknown*>(chain->dxgi));
  EXPECT_EQ(w.surface->content_owner, chain);
  EXPECT_EQ(w.surface->dcomp_device, w.wsi.win32->dcomp);

  w.graphics.clearCalls();
  EXPECT_EQ(wsi_win32_surface_set_content(chain), VK_SUCCESS);
  EXPECT_TRUE(w.compositionCalls().empty()) << "the owner again: no composition call";
  w.destroy(chain);
  w.finish();
}

// The target and visual belong to the surface rather than to a swapchain, so a new swapchain
// reuses them.
TEST(WsiComposition, ASwitchBetweenSwapchainsOnlyChangesTheContent) {
  Composed k;
  Wsi w(k.c, "1");
  wsi_win32_swapchain* a = nullptr;
  wsi_win32_swapchain* b = nullptr;
  ASSERT_EQ(w.create(w.info(), &a), VK_SUCCESS);
  ASSERT_EQ(w.presentOne(a), VK_SUCCESS);
  // Kept to compare by identity after the switch; rebuilt objects would give the window a new
  // target.
  IDCompositionTarget* target = w.surface->target;
  IDCompositionVisual* visual = w.surface->visual;
  VkSwapchainCreateInfoKHR info = w.info();
  // Without the old swapchain the creation would be refused, because a is still the surface's
  // current one.
  info.oldSwapchain = &a->base;
  ASSERT_EQ(w.create(info, &b), VK_SUCCESS);
  w.graphics.clearCalls();
  ASSERT_EQ(w.presentOne(b), VK_SUCCESS);
  // Two calls instead of the five of a first attach: the tree already hangs on the window, so only
  // the content pointer changes and is committed.
  EXPECT_EQ(w.compositionCalls(), (Calls{"IDCompositionVisual::SetContent", "IDCompositionDevice::Commit"}));
  EXPECT_EQ(w.surface->target, target);
  EXPECT_EQ(w.surface->visual, visual);
  EXPECT_EQ(w.graphics.shownContent(w.window), static_cast<IUnknown*>(b->dxgi));

  // The retired one cannot take the window back, and nothing changes.
  w.graphics.clearCalls();
  EXPECT_EQ(w.presentOne(a), VK_ERROR_OUT_OF_DATE_KHR);
  EXPECT_TRUE(w.compositionCalls().empty());
  EXPECT_EQ(w.surface->content_owner, b);
  EXPECT_EQ(w.graphics.shownContent(w.window), static_cast<IUnknown*>(b->dxgi));
  // Destroying a swapchain may take the content off only if that swapchain owns the window; here
  // b's content has to survive.
  w.destroy(a);
  EXPECT_EQ(w.graphics.shownContent(w.window), static_cast<IUnknown*>(b->dxgi)) << "a did not own the window";
  w.destroy(b);
  w.finish();
}

TEST(WsiComposition, ACpuPresentAfterACompositionPresentTakesTheContentOffFirst) {
  Composed k;
  Wsi w(k.c, "1");
  wsi_win32_swapchain* shared = nullptr;
  ASSERT_EQ(w.create(w.info(), &shared), VK_SUCCESS);
  ASSERT_EQ(w.presentOne(shared), VK_SUCCESS);
  // A CPU swapchain of the same window-system state replaces it: its present detaches.
  w.wsi.create_image_memory_from_win32_handle = nullptr;
  // With the import hook cleared the next swapchain gets the CPU path even though the option is
  // still "1"; the assertion on path below confirms it.
  VkSwapchainCreateInfoKHR info = w.info();
  info.oldSwapchain = &shared->base;
  wsi_win32_swapchain* cpu = nullptr;
  ASSERT_EQ(w.create(info, &cpu), VK_SUCCESS);
  ASSERT_EQ(cpu->path, WSI_WIN32_PATH_CPU);
  w.graphics.clearCalls();
  // A baseline, so that the later check counts the blit of this one present.
  const int blits = k.c.win32.blits();
  ASSERT_EQ(w.presentOne(cpu), VK_SUCCESS);
  // The detach leaves target and visual in place: there is no SetRoot, just a content change and
  // its Commit.
  EXPECT_EQ(w.compositionCalls(), (Calls{"IDCompositionVisual::SetContent", "IDCompositionDevice::Commit"}));
  EXPECT_EQ(w.graphics.shownContent(w.window), nullptr) << "nothing covers the blit";
  EXPECT_EQ(k.c.win32.blits(), blits + 1);
  // Ownership is also recorded for a CPU swapchain, although it puts no composition content on the
  // window.
  EXPECT_EQ(w.surface->content_owner, cpu);
  w.destroy(shared);
  w.destroy(cpu);
  w.finish();
}

// Whatever step fails, the surface must end with all four composition fields null, and the same
// swapchain must be able to attach afterwards.
TEST(WsiComposition, AttachFailuresLeaveTheSurfaceWithoutCompositionObjects) {
  struct Case {
    const char* name;
    const char* call;
    HRESULT hr;
    bool afterFirstAttach;  // the surface already had its tree
    VkResult want;
    const char* line;
  };
  // The failures hit at different depths: with the whole tree built, before anything exists, with
  // a target but no visual, and on a tree kept from an earlier attach. A removed device maps to
  // device lost, E_OUTOFMEMORY to out of host memory, and E_FAIL to surface lost.
  const Case cases[] = {
      {"Commit with the device removed", "IDCompositionDevice::Commit", DXGI_ERROR_DEVICE_REMOVED, false,
       VK_ERROR_DEVICE_LOST, "wsi/win32: DirectComposition attach failed (HRESULT 0x887a0005)"},
      {"no target for the window", "IDCompositionDevice::CreateTargetForHwnd", E_OUTOFMEMORY, false,
       VK_ERROR_OUT_OF_HOST_MEMORY, "wsi/win32: DirectComposition attach failed (HRESULT 0x8007000e)"},
      {"no visual", "IDCompositionDevice::CreateVisual", E_FAIL, false, VK_ERROR_SURFACE_LOST_KHR,
       "wsi/win32: DirectComposition attach failed (HRESULT 0x80004005)"},
      {"the content is refused on a kept tree", "IDCompositionVisual::SetContent", E_FAIL, true,
       VK_ERROR_SURFACE_LOST_KHR, "wsi/win32: DirectComposition attach failed (HRESULT 0x80004005)"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Composed k;
    Wsi w(k.c, "1");
    wsi_win32_swapchain* a = nullptr;
    ASSERT_EQ(w.create(w.info(), &a), VK_SUCCESS);
    wsi_win32_swapchain* chain = a;
    // The kept-tree case needs a second swapchain: attaching the owner again makes no composition
    // call, so the injected SetContent failure would not be reached.
    if (t.afterFirstAttach) {
      ASSERT_EQ(wsi_win32_surface_set_content(a), VK_SUCCESS);
      VkSwapchainCreateInfoKHR info = w.info();
      info.oldSwapchain = &a->base;
      ASSERT_EQ(w.create(info, &chain), VK_SUCCESS);
    }
    // Injected after the preparation, so that the earlier attach of the kept-tree case does not
    // use it up.
    w.graphics.failNext(t.call, t.hr);
    EXPECT_EQ(wsi_win32_surface_set_content(chain), t.want);
    EXPECT_TRUE(w.mesa.logged(t.line)) << t.line;
    EXPECT_EQ(w.surface->target, nullptr);
    EXPECT_EQ(w.surface->visual, nullptr);
    EXPECT_EQ(w.surface->dcomp_device, nullptr);
    EXPECT_EQ(w.surface->content_owner, nullptr);
    EXPECT_FALSE(w.graphics.hasTarget(w.window)) << "the window's target is released";
    EXPECT_EQ(w.graphics.liveByKind().count("visual"), 0u);
    // The next attach starts from scratch and works.
    w.graphics.clearCalls();
    // An attach failure does not stick to the swapchain, and as the surface forgot its tree, the
    // first call is again the creation of the target.
    ASSERT_EQ(wsi_win32_surface_set_content(chain), VK_SUCCESS);
    EXPECT_EQ(w.compositionCalls().front(), "IDCompositionDevice::CreateTargetForHwnd");
    // In the first three cases chain and a are the same pointer, and destroy nulls just the
    // variable it is given, so destroying both would free one swapchain twice.
    if (chain != a) w.destroy(a);
    w.destroy(chain);
    w.finish();
  }
}

TEST(WsiComposition, CleanupAndResetFailuresAreLoggedWithBothResults) {
  Composed k;
  Wsi w(k.c, "1");
  wsi_win32_swapchain* chain = nullptr;
  ASSERT_EQ(w.create(w.info(), &chain), VK_SUCCESS);
  // The attach fails at making the visual the root; its new objects are dropped.
  w.graphics.failNext("IDCompositionTarget::SetRoot", E_FAIL);
  EXPECT_EQ(wsi_win32_surface_set_content(chain), VK_ERROR_SURFACE_LOST_KHR);
  EXPECT_TRUE(w.mesa.logged("wsi/win32: DirectComposition attach failed (HRESULT 0x80004005)"));
  EXPECT_FALSE(w.graphics.hasTarget(w.window));

  // A detach whose SetContent fails resets the surface and reports the failure.
  ASSERT_EQ(wsi_win32_surface_set_content(chain), VK_SUCCESS);
  w.graphics.failNext("IDCompositionVisual::SetContent", DXGI_ERROR_DEVICE_REMOVED);
  {
    // The null swapchain passed below asks for a detach. The inner scope releases the mutex before
    // the next wsi_win32_surface_set_content, which is called without it.
    std::lock_guard guard(w.surface->mutex);
    EXPECT_EQ(wsi_win32_surface_set_content_locked(w.surface, w.wsi.win32, nullptr), VK_ERROR_DEVICE_LOST);
  }
  EXPECT_TRUE(w.mesa.logged("wsi/win32: DirectComposition detach failed (HRESULT 0x887a0005)"));
  EXPECT_FALSE(w.graphics.hasTarget(w.window));

  // Destroying the surface resets it; a failing reset is reported with both results.
  ASSERT_EQ(wsi_win32_surface_set_content(chain), VK_SUCCESS);
  w.destroy(chain);
  ASSERT_EQ(wsi_win32_surface_set_content_locked(w.surface, w.wsi.win32, nullptr), VK_SUCCESS);
  // The detach left target and visual alive, so destroying the surface still has to clear the root
  // and commit. SetRoot succeeds and is logged as 0x00000000; the Commit gives 0x8007000e.
  w.graphics.failNext("IDCompositionDevice::Commit", E_OUTOFMEMORY);
  wsi_win32_surface_destroy(w.surface, &k.c.allocator, nullptr);
  // Keeps finish from destroying the surface a second time.
  w.surface = nullptr;
  EXPECT_TRUE(w.mesa.logged(
      "wsi/win32: DirectComposition reset failed (SetRoot HRESULT 0x00000000, Commit HRESULT 0x8007000e)"));
  EXPECT_FALSE(w.graphics.hasTarget(w.window));
  w.finish();
}

TEST(WsiComposition, TheCleanupOfNewObjectsReportsBothResults) {
  Composed k;
  Wsi w(k.c, "1");
  wsi_win32_swapchain* chain = nullptr;
  ASSERT_EQ(w.create(w.info(), &chain), VK_SUCCESS);
  // The attach's Commit fails, and so does the cleanup's.
  w.graphics.failNext("IDCompositionDevice::Commit", E_FAIL, 2);
  // The count of 2 covers both Commits. The cleanup's failure is only logged, and its SetRoot
  // succeeds, hence the zero in the line below.
  EXPECT_EQ(wsi_win32_surface_set_content(chain), VK_ERROR_SURFACE_LOST_KHR);
  EXPECT_TRUE(w.mesa.logged(
      "wsi/win32: DirectComposition cleanup failed (SetRoot HRESULT 0x00000000, Commit HRESULT 0x80004005)"));
  EXPECT_FALSE(w.graphics.hasTarget(w.window));
  w.destroy(chain);
  w.finish();
}

// A tree belongs to the device that made it, so a surface that meets another device has to drop
// the old tree and build a new one.
TEST(WsiComposition, AnotherCompositionDeviceStartsTheTreeAgain) {
  Composed k;
  Wsi w(k.c, "1");
  wsi_win32_swapchain* chain = nullptr;
  ASSERT_EQ(w.create(w.info(), &chain), VK_SUCCESS);
  ASSERT_EQ(wsi_win32_surface_set_content(chain), VK_SUCCESS);
  IDCompositionDevice* first = w.surface->dcomp_device;
  // The surface now meets a window-system state with a device of its own.
  wsi_win32 other = *w.wsi.win32;
  IDCompositionDevice* second = nullptr;
  // Taken from the module the layer has already loaded: GetProcAddress adds no module reference,
  // so the count of loaded modules that finish checks is unaffected.
  auto create = reinterpret_cast<PFN_DCOMPOSITION_CREATE_DEVICE>(GetProcAddress(w.wsi.win32->dcomp_module,
                                                                                "DCompositionCreateDevice"));
  ASSERT_NE(create, nullptr);
  ASSERT_EQ(create(nullptr, IID_IDCompositionDevice, reinterpret_cast<void**>(&second)), S_OK);
  other.dcomp = second;
  // Remembered because chain->wsi is about to point at a local copy and has to be put back before
  // the swapchain is destroyed.
  wsi_win32* mine = chain->wsi;
  chain->wsi = &other;
  w.surface->content_owner = nullptr;  // so the attach runs
  w.graphics.clearCalls();
  ASSERT_EQ(wsi_win32_surface_set_content(chain), VK_SUCCESS);
  // The first two calls take the root off the old tree and commit that; the other five are the
  // same as in a first attach.
  EXPECT_EQ(w.compositionCalls(),
            (Calls{"IDCompositionTarget::SetRoot", "IDCompositionDevice::Commit",
                   "IDCompositionDevice::CreateTargetForHwnd", "IDCompositionDevice::CreateVisual",
                   "IDCompositionTarget::SetRoot", "IDCompositionVisual::SetContent", "IDCompositionDevice::Commit"}));
  EXPECT_EQ(w.surface->dcomp_device, second);
  EXPECT_NE(w.surface->dcomp_device, first);
  chain->wsi = mine;
  w.destroy(chain);  // the detach runs against the first state: its device differs, so it resets
  EXPECT_EQ(w.surface->dcomp_device, nullptr);
  // The test owns this reference. It is dropped once the surface no longer uses the device, and
  // before finish counts live objects.
  second->Release();
  w.finish();
}

// Each surface has a mutex of its own, which cannot keep two surfaces apart, so this checks the
// lock they share.
TEST(WsiComposition, CompositionCallsOfDifferentSurfacesNeverOverlap) {
  Composed k;
  Wsi w(k.c, "1");
  HWND otherWindow = k.c.win32.addWindow(64, 64);
  wsi_win32_surface* other = wsi_win32_surface_create(nullptr, otherWindow, &k.c.allocator);
  ASSERT_NE(other, nullptr);
  wsi_win32_swapchain* chains[2] = {};
  ASSERT_EQ(w.create(w.info(), &chains[0]), VK_SUCCESS);
  VkSwapchainCreateInfoKHR info = w.info();
  info.surface = other;
  // Called directly because the fixture's create works on w.surface alone.
  ASSERT_EQ(wsi_win32_surface_create_swapchain(other, &w.d.device, &w.wsi, &info, &k.c.allocator, &chains[1]),
            VK_SUCCESS);
  // Each thread attaches and detaches its own surface's content over and over.
  std::atomic<int> failures{0};
  auto run = [&](wsi_win32_swapchain* chain) {
    // A new thread has to be given its current process in the harness kernel before it calls the
    // layer.
    guestharness::Kernel::setCurrentProcess(kProcess);
    for (int i = 0; i < 100; ++i) {
      // Each comparison adds 0 or 1, so failures from both threads are summed and checked once
      // after the joins.
      failures += wsi_win32_surface_set_content(chain) != VK_SUCCESS;
      std::lock_guard guard(chain->surface->mutex);
      failures += wsi_win32_surface_set_content_locked(chain->surface, chain->wsi, nullptr) != VK_SUCCESS;
    }
  };
  std::thread a(run, chains[0]), b(run, chains[1]);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(w.graphics.overlappingCompositionCalls(), 0) << "every composition call runs under the one lock";
  // Both loops end with a detach, so both windows are empty here; attaching one must show in that
  // window and leave the other empty.
  ASSERT_EQ(wsi_win32_surface_set_content(chains[1]), VK_SUCCESS);
  EXPECT_EQ(w.graphics.shownContent(otherWindow), static_cast<IUnknown*>(chains[1]->dxgi));
  EXPECT_EQ(w.graphics.shownContent(w.window), nullptr);
  w.destroy(chains[0]);
  w.destroy(chains[1]);
  // finish destroys only the fixture's own surface, so this one has to go first or its objects
  // would count as left over.
  wsi_win32_surface_destroy(other, &k.c.allocator, nullptr);
  w.finish();
}

}  // namespace
