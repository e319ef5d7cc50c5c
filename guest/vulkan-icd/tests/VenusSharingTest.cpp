// Buffer objects shared with other components: export as a descriptor over an NT handle, import
// from such a descriptor and from a legacy shared-resource handle, and the wait on a sync file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "guest/vulkan-icd/tests/VenusDevice.h"
#include "guest/vulkan-icd/vn_device.h"

namespace {

using namespace venustest;

// Passes buffer objects out of the renderer and back in, and checks at each step who still holds
// the one driver allocation behind them. Exports give a descriptor that owns an NT handle, and
// imports take such a descriptor or the global handle of a shared texture. Failed attempts must
// leave no handle or opened resource behind. The sync tests call vn_wsi_sync_wait() on a small
// hand-made device, with no Chain, and read its outcome from errno and the fake Win32 layer. To
// let go of a buffer, this helper sets the count to 0 first, because destroy() refuses a record
// that is still referenced.
void release(vn_renderer* r, vn_renderer_bo* bo) {
  __atomic_store_n(&bo->refcount, 0, __ATOMIC_RELEASE);
  EXPECT_TRUE(r->bo_ops.destroy(r, bo));
}

// Export and import give two records with handles of their own but one host resource. The
// exporter, the import and the descriptor's NT handle each keep the allocation alive, and the test
// lets go of them one at a time to show that the last one frees it.
TEST(VenusSharing, AnExportedBufferComesBackThroughItsDescriptorAsTheSameHostResource) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  vn_renderer* r = c.renderer;
  vn_renderer_bo* exported = nullptr;
  ASSERT_EQ(r->bo_ops.create_from_device_memory(r, 4096, 5, 0, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT,
                                                &exported),
            VK_SUCCESS);
  const int fd = r->bo_ops.export_dma_buf(r, exported);
  // Descriptors 0 to 2 are the standard streams, so a real export starts at 3.
  ASSERT_GE(fd, 3);
  EXPECT_EQ(c.win32.openHandles(), 1) << "one NT handle, owned by the descriptor";

  vn_renderer_bo* imported = nullptr;
  ASSERT_EQ(r->bo_ops.create_from_dma_buf(r, 4096, fd, 0, &imported), VK_SUCCESS);
  EXPECT_NE(imported, exported) << "the opening is a handle of its own";
  EXPECT_EQ(imported->res_id, exported->res_id);
  auto* ib = reinterpret_cast<virtgpu_bo*>(imported);
  EXPECT_EQ(ib->blob_flags, VIRTGPU_BLOB_FLAG_SHAREABLE);
  EXPECT_EQ(hostResourceOf(c, ib->alloc_handle), exported->res_id);
  EXPECT_EQ(r->bo_ops.map(r, imported, nullptr), nullptr) << "an import is never mapped";
  EXPECT_EQ(c.m.display->liveAllocations(), 1) << "one driver allocation behind both";

  // The allocation lives while the exporter, the import or the NT handle names it.
  release(r, exported);
  EXPECT_EQ(c.m.display->liveAllocations(), 1);
  release(r, imported);
  EXPECT_EQ(c.m.display->liveAllocations(), 1) << "the descriptor still holds it";
  // Closing the descriptor also closes the NT handle it owns, which was the last hold on the
  // allocation.
  EXPECT_EQ(_close(fd), 0);
  EXPECT_EQ(c.m.display->liveAllocations(), 0);
  c.destroy();
  c.removeAndCheckClean();
}

// An export can be refused at the start, for a buffer made without external handle types, or when
// the descriptor cannot be made. In the second case no descriptor exists to own an NT handle, so
// the export has to close it.
TEST(VenusSharing, ExportsFailWithoutLeavingAHandle) {
  struct Case {
    const char* name;
    VkExternalMemoryHandleTypeFlags external;
    std::function<void(Chain&)> setup;
  };
  const Case cases[] = {
      {"created without external handle types", 0, [](Chain&) {}},
      {"the descriptor cannot be made", VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT,
       [](Chain& c) { c.win32.failOpenDescriptor = true; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Chain c;
    ASSERT_EQ(c.boot(), STATUS_SUCCESS);
    ASSERT_EQ(c.create(), VK_SUCCESS);
    vn_renderer* r = c.renderer;
    vn_renderer_bo* bo = nullptr;
    ASSERT_EQ(r->bo_ops.create_from_device_memory(r, 4096, 1, 0, k.external, &bo), VK_SUCCESS);
    // Runs after the buffer exists, so the fault meets the export and not the creation.
    k.setup(c);
    EXPECT_EQ(r->bo_ops.export_dma_buf(r, bo), -1);
    EXPECT_EQ(c.win32.openHandles(), 0);
    release(r, bo);
    c.destroy();
    c.removeAndCheckClean();
  }
}

TEST(VenusSharing, DescriptorImportsThatCannotOpenLeaveNothingBehind) {
  struct Case {
    const char* name;
    // Receives the descriptor of a real export and returns the one to import, which may be the
    // same. This way the last case fails at the open with a descriptor that is valid.
    std::function<int(Chain&, int exportedFd)> descriptor;
    std::function<void(Chain&)> setup;
  };
  const Case cases[] = {
      {"no descriptor", [](Chain&, int) { return -1; }, [](Chain&) {}},
      {"a descriptor that is not open", [](Chain&, int) { return 77; }, [](Chain&) {}},
      {"a descriptor of an event", [](Chain& c, int) { return _open_osfhandle(reinterpret_cast<intptr_t>(c.win32.createEvent(false)), 0); },
       [](Chain&) {}},
      {"the display kernel refuses the open", [](Chain&, int fd) { return fd; },
       [](Chain& c) { c.gdi->failOpenResource = STATUS_NOT_SUPPORTED; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Chain c;
    ASSERT_EQ(c.boot(), STATUS_SUCCESS);
    ASSERT_EQ(c.create(), VK_SUCCESS);
    vn_renderer* r = c.renderer;
    vn_renderer_bo* bo = nullptr;
    ASSERT_EQ(r->bo_ops.create_from_device_memory(r, 4096, 1, 0, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, &bo),
              VK_SUCCESS);
    const int exported = r->bo_ops.export_dma_buf(r, bo);
    ASSERT_GE(exported, 0);
    k.setup(c);
    const int fd = k.descriptor(c, exported);
    vn_renderer_bo* imported = nullptr;
    EXPECT_EQ(r->bo_ops.create_from_dma_buf(r, 4096, fd, 0, &imported), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    EXPECT_EQ(c.gdi->liveResources(), 0) << "no opening left open";
    // Closes the event's descriptor but leaves the exported one for the next line, so that it is
    // not closed twice. The result is not checked because 77 was never open.
    if (fd >= 0 && fd != exported) _close(fd);
    EXPECT_EQ(_close(exported), 0);
    release(r, bo);
    EXPECT_EQ(c.m.display->liveAllocations(), 0);
    c.destroy();
    c.removeAndCheckClean();
  }
}

// A legacy share handle is a plain 32-bit value and not an NT handle, so it is widened to pointer
// size to pass through the Win32 handle parameter. The import opens a resource of its own that
// refers to the texture's host resource.
TEST(VenusSharing, ASharedTextureHandleImportsWithItsResourceHandle) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  vn_renderer* r = c.renderer;
  SharedTexture t = makeSharedTexture(c);
  const uint32_t resId = hostResourceOf(c, t.allocation);
  ASSERT_NE(resId, 0u);
  void* handle = reinterpret_cast<void*>(uintptr_t{t.globalShare});
  vn_renderer_bo* bo = nullptr;
  ASSERT_EQ(r->bo_ops.create_from_win32_handle(r, 16384, handle, 0, &bo), VK_SUCCESS);
  EXPECT_EQ(bo->res_id, resId);
  auto* vb = reinterpret_cast<virtgpu_bo*>(bo);
  // The import has to remember the resource it opened, since releasing it destroys that resource
  // as a whole.
  EXPECT_NE(vb->resource_handle, 0u);
  EXPECT_EQ(vb->blob_flags, VIRTGPU_BLOB_FLAG_SHAREABLE);
  EXPECT_EQ(c.gdi->liveResources(), 1);
  // Releasing the import destroys the opened resource, not the texture.
  release(r, bo);
  EXPECT_EQ(c.gdi->liveResources(), 0);
  EXPECT_EQ(c.m.display->liveAllocations(), 1);
  releaseSharedTexture(c, t);
  c.destroy();
  c.removeAndCheckClean();
}

// The cases fail at different depths, from a null handle to an escape that is refused. They must
// give the same error, leave no opened resource and not disturb the texture.
TEST(VenusSharing, SharedHandleImportsThatCannotOpenAreRefused) {
  struct Case {
    const char* name;
    // Missing entry points have to be arranged this early because the renderer looks them up while
    // it is being created.
    std::function<void(Chain&)> before;  // before the renderer exists
    std::function<void(Chain&)> setup;
    std::function<uintptr_t(const SharedTexture&)> handle;
  };
  // Hands over the texture's true handle, so in the cases that use it the refusal comes from the
  // fault and not from a bad handle.
  auto share = [](const SharedTexture& t) { return uintptr_t{t.globalShare}; };
  auto none = [](Chain&) {};
  const Case cases[] = {
      {"a null handle", none, none, [](const SharedTexture&) { return uintptr_t{0}; }},
      {"a handle nothing shares", none, none, [](const SharedTexture& t) { return uintptr_t{t.globalShare + 0x400}; }},
      {"no resource query", [](Chain& c) { c.gdi->missing.insert("D3DKMTQueryResourceInfo"); }, none, share},
      {"no resource open", [](Chain& c) { c.gdi->missing.insert("D3DKMTOpenResource"); }, none, share},
      {"two allocations", none, [](Chain& c) { c.gdi->reportedAllocations = 2; }, share},
      {"the open fails", none, [](Chain& c) { c.gdi->failOpenResource = STATUS_NO_MEMORY; }, share},
      {"the resource id escape fails", none,
       [](Chain& c) {
         // Limits the failure to the escape that asks for the host resource id, so the resource
         // opened for this import has to be destroyed again on the way out.
         c.gdi->failEscape = STATUS_UNSUCCESSFUL;
         c.gdi->failEscapeType = 0x100;
       },
       share},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Chain c;
    ASSERT_EQ(c.boot(), STATUS_SUCCESS);
    k.before(c);
    ASSERT_EQ(c.create(), VK_SUCCESS);
    vn_renderer* r = c.renderer;
    SharedTexture t = makeSharedTexture(c);
    k.setup(c);
    vn_renderer_bo* bo = nullptr;
    EXPECT_EQ(r->bo_ops.create_from_win32_handle(r, 16384, reinterpret_cast<void*>(k.handle(t)), 0, &bo),
              VK_ERROR_INVALID_EXTERNAL_HANDLE);
    EXPECT_EQ(c.gdi->liveResources(), 0) << "what was opened is destroyed";
    EXPECT_EQ(c.m.display->liveAllocations(), 1) << "the texture itself stays";
    // Lifted before the clean-up, so that the injected failure affects the import alone.
    c.gdi->failEscape.reset();
    releaseSharedTexture(c, t);
    c.destroy();
    c.removeAndCheckClean();
  }
}

// Leaves an import open on purpose to show that the simulated kernel notices. The record is never
// released, so destroying the renderer takes the device away while the texture's allocation is
// still opened for it.
TEST(VenusSharing, ADeviceDestroyedWithAnAllocationStillOpenedIsALeak) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  vn_renderer* r = c.renderer;
  SharedTexture t = makeSharedTexture(c);
  vn_renderer_bo* bo = nullptr;
  ASSERT_EQ(r->bo_ops.create_from_win32_handle(r, 16384, t.handle(), 0, &bo), VK_SUCCESS);
  c.destroy();  // the import is never released
  const auto assertions = c.m.kernel.assertions();
  ASSERT_EQ(assertions.size(), 1u);
  EXPECT_EQ(assertions[0], "a device was destroyed with an allocation still opened for it");
  EXPECT_EQ(c.m.display->liveAllocations(), 1) << "the opening's reference is gone, the texture's stays";
  releaseSharedTexture(c, t);
  EXPECT_EQ(c.m.display->liveAllocations(), 0);
  // The shutdown is done by hand because this test expects an assertion to have been recorded.
  // Process 4 is the Windows System process, and the device is stopped before it is removed.
  c.m.kernel.flushDpcs();
  guestharness::Kernel::setCurrentProcess(4);
  EXPECT_EQ(c.m.display->stopDevice(), STATUS_SUCCESS);
  EXPECT_EQ(c.m.display->removeDevice(), STATUS_SUCCESS);
}

// A renderer record with nothing but the information the wait reads.
struct WaitFixture {
  // Zeroed, so has_implicit_fencing is false and the wait really happens unless a test sets it.
  vn_renderer renderer{};
  vn_device device{};
  guestharness::Win32 win32;
  WaitFixture() { device.renderer = &renderer; }
};

// The function returns nothing, so errno and the number of waits started are the evidence. A
// descriptor without a handle must be refused before any wait begins, while a timeout or a failure
// shows up after one.
TEST(VenusSyncWait, TheWaitTakesTheDescriptorsHandleAndReportsFailuresInErrno) {
  struct Case {
    const char* name;
    std::function<int(WaitFixture&)> descriptor;
    std::optional<DWORD> result;  // the wait's result, when it is not the handle's own
    int wantErrno;                // 0: left as it was
    // Whether a wait should have started at all. It separates the two EINVAL cases for bad
    // descriptors from the EINVAL of a wait that failed.
    bool waits;
  };
  auto signalled = [](WaitFixture& f) {
    return _open_osfhandle(reinterpret_cast<intptr_t>(f.win32.createEvent(true)), 0);
  };
  const Case cases[] = {
      {"descriptor -1", [](WaitFixture&) { return -1; }, std::nullopt, EINVAL, false},
      {"a descriptor without a handle", [](WaitFixture&) { return 40; }, std::nullopt, EINVAL, false},
      {"a signalled object", signalled, std::nullopt, 0, true},
      {"the wait times out", signalled, WAIT_TIMEOUT, 137, true},
      {"the wait fails", signalled, WAIT_FAILED, EINVAL, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WaitFixture f;
    const int fd = k.descriptor(f);
    f.win32.nextWaitResult = k.result;
    // Cleared first, so that finding 0 afterwards means the call did not touch it.
    errno = 0;
    vn_wsi_sync_wait(&f.device, fd);
    EXPECT_EQ(errno, k.wantErrno);
    EXPECT_EQ(f.win32.waitsStarted(), k.waits ? 1 : 0);
    // The descriptors -1 and 40 were never opened. For the others, a successful close shows that
    // the wait only borrowed the handle and left the descriptor its owner.
    if (fd >= 3 && fd != 40) {
      EXPECT_EQ(_close(fd), 0);
    }
    EXPECT_EQ(f.win32.openHandles(), 0);
  }
}

TEST(VenusSyncWait, ImplicitFencingNeedsNoWait) {
  WaitFixture f;
  f.renderer.info.has_implicit_fencing = true;
  // The event is never signalled, so a wait on it would not be satisfied; the early return must
  // come from the implicit-fencing flag.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(f.win32.createEvent(false)), 0);
  errno = 0;
  vn_wsi_sync_wait(&f.device, fd);
  EXPECT_EQ(f.win32.waitsStarted(), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(_close(fd), 0);
  EXPECT_EQ(f.win32.openHandles(), 0);
}

// A presenting thread holds the queue's lock and those of its swapchains. If it kept them while
// waiting, the thread that has to signal the object could block on them and neither would move on.
// The wait must therefore release them, and take them again before it returns.
TEST(VenusSyncWait, ThePresentThreadLetsGoOfItsLocksWhileItWaits) {
  WaitFixture f;
  std::mutex queueMutex, chainA, chainB;
  std::mutex* chains[2] = {&chainA, &chainB};
  vn_queue_async_present present{0, &queueMutex, chains, 2};
  // An entry with no presenting thread and null pointers, placed first so that the search has to
  // pass over it to find the right queue.
  vn_queue_async_present idle{0, nullptr, nullptr, 0};
  vn_queue_async_present* queues[2] = {&idle, &present};
  f.device.queues = queues;
  f.device.queue_count = 2;
  HANDLE event = f.win32.createEvent(false);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(event), 0);
  std::atomic<bool> returned{false};
  std::thread presenter([&] {
    std::scoped_lock held(queueMutex, chainA, chainB);
    // This is how the wait recognises its caller: it looks for the queue whose thread_id is the
    // current thread and releases that queue's locks.
    present.thread_id = GetCurrentThreadId();
    vn_wsi_sync_wait(&f.device, fd);
    returned = true;
    // The locks are held again on return.
    std::thread probe([&] { EXPECT_FALSE(queueMutex.try_lock() || chainA.try_lock() || chainB.try_lock()); });
    // The probe has a thread of its own because calling try_lock on a std::mutex that the caller
    // already owns is undefined. It is joined while the locks are still held.
    probe.join();
    present.thread_id = 0;
  });
  // Without this the locks could be taken below before the presenter had them, and the test would
  // pass without proving anything.
  ASSERT_TRUE(f.win32.waitUntilWaiting(1));
  // While it waits, another thread can take every lock it held (as the present that signals
  // the object must).
  {
    std::scoped_lock taken(queueMutex, chainA, chainB);
    EXPECT_FALSE(returned);
  }
  // Signalled after the block above has given the locks back, since the presenter needs them again
  // before it can return and be joined.
  f.win32.setEvent(event);
  presenter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(_close(fd), 0);
  EXPECT_EQ(f.win32.openHandles(), 0);
  EXPECT_EQ(f.win32.openDescriptors(), 0);
}

}  // namespace
