// The Venus back end against the 3D driver through gdi32's thunks: adapter search, creation and
// its failures, shared memory and buffer objects, submission limits and syncs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "guest/vulkan-icd/tests/VenusChain.h"

namespace {

using namespace venustest;

// Drives the Venus back end through the renderer's function tables (ops, shmem_ops, bo_ops,
// sync_ops) and checks both what the caller gets back and what the simulated gdi32, driver and
// host now hold. A test builds a Chain, calls boot(), then create(); faults that creation should
// meet go in between those two calls, since creation is what reads the adapter record and the
// capset. A renderer that came up is destroyed before removeAndCheckClean() looks for leftovers,
// while a failed creation must have cleaned up by itself. The helpers here read and build
// adapter-info records, whose 32-bit flags sit at byte 8, after the 8-byte magic. The last two
// tests swap the loopback host for virglrenderer and skip when it cannot be brought up.
uint32_t flagsOf(const uint8_t* record) {
  uint32_t f;
  std::memcpy(&f, record + 8, 4);
  return f;
}

// Bytes 0 to 7 take the magic, bytes 8 to 11 the flags, and the rest stays zero. The flags 0x7F
// set bits 0 to 6, which include each bit that the creation tests clear one by one, so a record
// built here is turned down for its magic and not for a missing feature.
std::vector<uint8_t> recordWithMagic(uint64_t magic) {
  std::vector<uint8_t> r(24, 0);
  std::memcpy(r.data(), &magic, 8);
  uint32_t flags = 0x7F;
  std::memcpy(&r[8], &flags, 4);
  return r;
}

TEST(VenusRenderer, CreationFindsTheAdapterAndFillsTheRendererInformation) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  c.instance.debug_init = true;
  ASSERT_EQ(c.create(), VK_SUCCESS);
  EXPECT_TRUE(c.logged("using primary morvexpak adapter"));
  const vn_renderer_info& info = c.renderer->info;
  EXPECT_EQ(info.pci_vendor_id, 0x1AF4u);
  EXPECT_EQ(info.pci_device_id, 0x1050u);
  EXPECT_FALSE(info.has_pci_info);
  EXPECT_TRUE(info.drm.has_primary && info.drm.has_render);
  EXPECT_TRUE(info.device_luid_valid);
  EXPECT_EQ(info.device_node_mask, 1u);
  // Index 0 is the driver's own adapter. Foreign ones are added behind it, which is why the search
  // test selects the first of them with screenAdapter = 1.
  D3DKMT_LUID luid = c.gdi->luid(0);
  EXPECT_EQ(std::memcmp(info.device_luid, &luid, 8), 0);
  EXPECT_TRUE(info.has_dma_buf_import);
  EXPECT_FALSE(info.has_external_sync || info.has_implicit_fencing);
  EXPECT_EQ(info.max_timeline_count, 64u);
  // The loopback host's Venus capset is the bytes 1, 2, 3, 4.
  EXPECT_EQ(info.vk_capset.wire_format_version, 0x04030201u);
  EXPECT_EQ(c.gpu().bo_blob_mem, 2u) << "the driver has a host-visible window";
  EXPECT_FALSE(info.has_guest_vram) << "host 3D blobs and a capset without guest VRAM";
  // The host context of the device exists for the Venus capset.
  auto* device = static_cast<SorvanDevice*>(c.gdi->driverDevice(c.gpu().device));
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->HasContext());
  EXPECT_EQ(device->CapsetId(), 4u);
  EXPECT_EQ(c.gdi->openAdapters(), 1);
  EXPECT_EQ(kelto_venus_acquire_fix(), 1);
  c.destroy();
  EXPECT_TRUE(c.logged("virtgpu_destroy"));
  c.removeAndCheckClean();
}

// Each case bends the fake gdi32 after boot() and before create(). The outcome and the log line
// are checked separately, because a search may log a failure on one adapter and still succeed on
// the next.
TEST(VenusRenderer, TheAdapterSearchClosesEveryAdapterItDoesNotKeep) {
  struct Case {
    const char* name;
    std::function<void(guestharness::Gdi32&)> setup;
    // Whether create() should succeed, and not whether the first adapter tried was the right one.
    bool found;
    const char* line;  // logged, or null
  };
  const uint64_t kMagic = SORVAN_ADAPTERINFO_MAGIC;
  const Case cases[] = {
      {"the screen's adapter is ours", [](guestharness::Gdi32&) {}, true, nullptr},
      {"the screen's adapter is another driver's",
       [&](guestharness::Gdi32& g) {
         // The screen now leads to index 1, whose magic 0x1234 does not match, so the search has
         // to go on to enumeration to reach the driver's adapter at index 0.
         g.addForeignAdapter(recordWithMagic(0x1234));
         g.addForeignAdapter(recordWithMagic(0x5678), true);
         g.screenAdapter = 1;
       },
       true, nullptr},
      {"the screen cannot be opened", [](guestharness::Gdi32& g) { g.failOpenFromHdc = STATUS_UNSUCCESSFUL; }, true,
       "OpenAdapterFromHdc failed: c0000001; enumerating"},
      {"no screen device context", [](guestharness::Gdi32& g) { g.screenDC = false; }, true, nullptr},
      {"a foreign screen and no enumeration",
       [&](guestharness::Gdi32& g) {
         // Both routes are closed here: the screen yields a foreign record and the enumeration
         // entry point does not exist. The driver's adapter is present but cannot be reached, so
         // creation has to fail.
         g.addForeignAdapter(recordWithMagic(0x1234));
         g.screenAdapter = 1;
         g.missing.insert("D3DKMTEnumAdapters2");
       },
       false, "no morvexpak sorvan adapter found"},
      {"the magic with bytes 6 and 7 set",
       [&](guestharness::Gdi32& g) {
         // Changing a single high byte of the magic must be enough for a refusal. A comparison
         // that looked at the low 32 bits alone would still accept this record.
         g.editAdapterInfo = [&](uint8_t* r, UINT) { r[6] = 1; };
       },
       false, "no morvexpak sorvan adapter found"},
      {"a foreign adapter carrying our magic has no device",
       [&](guestharness::Gdi32& g) {
         // This record passes the magic check, so the adapter is turned down one step later, when
         // a device cannot be created on it. The search must close it and carry on to index 0,
         // which is why a failure line is expected together with success.
         g.addForeignAdapter(recordWithMagic(kMagic));
         g.screenAdapter = 1;
       },
       true, "failed to create D3DKMT device: c00000bb"},
      {"no device can be created", [](guestharness::Gdi32& g) { g.failCreateDevice = STATUS_NO_MEMORY; }, false,
       "failed to create D3DKMT device: c0000017"},
  };
  // A fresh Chain for each case keeps one case's faults and log lines out of the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Chain c;
    ASSERT_EQ(c.boot(), STATUS_SUCCESS);
    k.setup(*c.gdi);
    if (k.found) {
      ASSERT_EQ(c.create(), VK_SUCCESS);
      EXPECT_EQ(c.gdi->openAdapters(), 1) << "only the accepted adapter stays open";
      EXPECT_EQ(c.gdi->liveDevices(), 1);
      D3DKMT_LUID luid = c.gdi->luid(0);
      // A LUID is two 32-bit halves, so 8 bytes cover it. Comparing with index 0 catches a search
      // that succeeded on a foreign adapter, which the counts above would not show.
      EXPECT_EQ(std::memcmp(c.renderer->info.device_luid, &luid, 8), 0) << "our adapter's LUID";
      c.destroy();
    } else {
      EXPECT_EQ(c.create(), VK_ERROR_INITIALIZATION_FAILED);
      // The result is logged as 32-bit hexadecimal: VK_ERROR_INITIALIZATION_FAILED is -3, which
      // prints as fffffffd.
      EXPECT_TRUE(c.logged("virtgpu_init failed result=fffffffd"));
    }
    if (k.line) {
      EXPECT_TRUE(c.logged(k.line)) << k.line;
    }
    // On the failing path nothing has called destroy(), so this also proves that create() closed
    // the adapters and devices it had opened.
    c.removeAndCheckClean();
  }
}

// Each case breaks one step of creation and names the result and the log lines it must give.
// Nothing is torn down by the test after a failure, so whatever the earlier steps had acquired
// must be given back by the failing creation itself.
TEST(VenusRenderer, CreationFailuresAreLoggedAndLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::function<void(Chain&)> setup;
    VkResult want;
    std::vector<const char*> lines;
    // Lines that must not appear. The default lets the other cases leave it out; the one that uses
    // it clears two features at once and expects creation to stop at the first.
    std::vector<const char*> absent = {};
  };
  // Builds a setup function that strips feature bits from the adapter record. Both inner lambdas
  // capture bits by value because they run after this call has returned. For example,
  // clearFlags(3u) would turn flags of 0x7F into 0x7C, leaving bit 2 and above as they were.
  auto clearFlags = [](uint32_t bits) {
    return [bits](Chain& c) {
      c.gdi->editAdapterInfo = [bits](uint8_t* r, UINT) {
        uint32_t f = flagsOf(r) & ~bits;
        std::memcpy(r + 8, &f, 4);
      };
    };
  };
  const Case cases[] = {
      {"gdi32 does not load", [](Chain& c) { c.gdi->loadable = false; }, VK_ERROR_INITIALIZATION_FAILED,
       {"failed to load D3DKMT entrypoints", "virtgpu_init failed fffffffd"}},
      {"a required entry point is missing", [](Chain& c) { c.gdi->missing.insert("D3DKMTRender"); },
       VK_ERROR_INITIALIZATION_FAILED, {"failed to load D3DKMT entrypoints"}},
      {"an optional entry point is missing", [](Chain& c) { c.gdi->missing.insert("D3DKMTLock"); }, VK_SUCCESS, {}},
      {"the object cannot be allocated", [](Chain& c) { c.failAllocation = true; }, VK_ERROR_OUT_OF_HOST_MEMORY,
       {"vn_renderer_create_virtgpu VK_ERROR_OUT_OF_HOST_MEMORY"}},
      {"no resource blobs", clearFlags(1u << 2), VK_ERROR_INITIALIZATION_FAILED,
       {"required kernel VIRTGPU_PARAM_RESOURCE_BLOB param is missing"}},
      {"neither 3D nor the capset query", clearFlags(3u), VK_ERROR_INITIALIZATION_FAILED,
       {"required kernel VIRTGPU_PARAM_3D_FEATURES param is missing"},
       {"VIRTGPU_PARAM_CAPSET_QUERY_FIX"}},
      {"no context initialisation", clearFlags(1u << 5), VK_ERROR_INITIALIZATION_FAILED,
       {"required kernel VIRTGPU_PARAM_CONTEXT_INIT param is missing"}},
      {"the capset escape fails",
       [](Chain& c) {
         // failEscape gives the status and failEscapeType limits it to one escape type, so the
         // driver's other escapes still work and the failure belongs to the capset fetch.
         c.gdi->failEscape = STATUS_UNSUCCESSFUL;
         c.gdi->failEscapeType = 0x002;
       },
       VK_ERROR_INITIALIZATION_FAILED, {"escape type=0x2 failed status=0xc0000001", "failed to get venus v0 capset: "}},
      {"the context escape fails",
       [](Chain& c) {
         // Type 0x200 alone fails, so the capset fetch with type 0x002 is unaffected and the error
         // has to come from setting up the context.
         c.gdi->failEscape = STATUS_UNSUCCESSFUL;
         c.gdi->failEscapeType = 0x200;
       },
       VK_ERROR_INITIALIZATION_FAILED, {"escape type=0x200 failed status=0xc0000001", "failed to initialize context: "}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Chain c;
    ASSERT_EQ(c.boot(), STATUS_SUCCESS);
    k.setup(c);
    EXPECT_EQ(c.create(), k.want);
    for (const char* l : k.lines) {
      EXPECT_TRUE(c.logged(l)) << l;
    }
    for (const char* l : k.absent) {
      EXPECT_FALSE(c.logged(l)) << l;
    }
    // After a failed create() there is no renderer to destroy, but the check for leftovers runs in
    // either case.
    if (k.want == VK_SUCCESS) c.destroy();
    c.removeAndCheckClean();
  }
}

// Bit 3 of the adapter flags announces the host-visible window. With it cleared, the blob memory
// for buffers changes from the 2 seen in the creation test to 4, while the type for shared memory
// does not depend on the window.
TEST(VenusRenderer, WithoutTheWindowBuffersUseGuestVram) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  c.gdi->editAdapterInfo = [](uint8_t* r, UINT) {
    uint32_t f = flagsOf(r) & ~(1u << 3);
    std::memcpy(r + 8, &f, 4);
  };
  ASSERT_EQ(c.create(), VK_SUCCESS);
  EXPECT_EQ(c.gpu().bo_blob_mem, 4u);
  EXPECT_TRUE(c.renderer->info.has_guest_vram);
  EXPECT_EQ(c.gpu().shmem_blob_mem, 2u) << "shared memory stays host 3D";
  c.destroy();
  c.removeAndCheckClean();
}

// Follows shared memory through creation, caching, reuse and release. Sizes are rounded up before
// the cache is searched, so 5000 and 16000 both mean 16384 and can share a record, while 20000
// becomes 32768 and cannot.
TEST(VenusRenderer, SharedMemoryIsTheHostsMemory) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  vn_renderer_shmem* shmem = c.renderer->shmem_ops.create(c.renderer, 5000);
  ASSERT_NE(shmem, nullptr);
  EXPECT_EQ(shmem->mmap_size, 16384u) << "rounded to 16 KiB";
  EXPECT_EQ(shmem->refcount, 1u);
  auto* user = static_cast<uint8_t*>(shmem->mmap_ptr);
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(c.m.kernel.isUserWritable(kProcess, user, 16384));
  // Offset 16000 lies beyond the 5000 bytes asked for but inside the rounded 16384, so this shows
  // that the whole rounded size is usable. Reading it back through the host's pointer shows that
  // both sides see one memory, with no transfer in between.
  std::memcpy(user + 16000, "ring", 4);
  auto source = c.m.device->gpu3d()->blobSource(shmem->res_id);
  ASSERT_TRUE(source && source->host);
  EXPECT_EQ(std::memcmp(source->host->pointer + 16000, "ring", 4), 0);
  // Released shared memory waits in Venus's cache and comes back for the same size.
  c.renderer->shmem_ops.destroy(c.renderer, shmem);
  // Destroying put the record into the cache instead of freeing it, so its mapping has to stay
  // valid for the next user.
  EXPECT_EQ(c.venus.cachedRecords(), 1u);
  EXPECT_TRUE(c.m.kernel.isUserWritable(kProcess, user, 16384)) << "a cached record stays mapped";
  vn_renderer_shmem* other = c.renderer->shmem_ops.create(c.renderer, 20000);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->mmap_size, 32768u) << "another size is new";
  EXPECT_NE(other, shmem);
  // 16000 rounds to 16384, which matches the cached record. The same pointer must come back with
  // its count at 1 again, and the cache must no longer hold it, or two users could be given one
  // record.
  vn_renderer_shmem* again = c.renderer->shmem_ops.create(c.renderer, 16000);
  EXPECT_EQ(again, shmem);
  EXPECT_EQ(again->refcount, 1u);
  EXPECT_EQ(c.venus.cachedRecords(), 0u);
  // When the cache refuses a record it is released at once.
  c.venus.cacheRefuses = true;
  c.renderer->shmem_ops.destroy(c.renderer, again);
  EXPECT_FALSE(c.m.kernel.isUserWritable(kProcess, user, 1)) << "unmapped from the process";
  c.venus.cacheRefuses = false;
  // The cache accepts records again, so the 32768-byte one stays in it. It cannot serve the next
  // request, which rounds to 16384 and needs a new record.
  c.renderer->shmem_ops.destroy(c.renderer, other);
  vn_renderer_shmem* big = c.renderer->shmem_ops.create(c.renderer, 1);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->mmap_size, 16384u);
  // The address is saved now because big must not be read once it has been released for good.
  void* bigUser = big->mmap_ptr;
  // Two records, of 32768 and 16384 bytes, are now in the cache, and only the renderer's
  // destruction is left to release them.
  c.renderer->shmem_ops.destroy(c.renderer, big);
  // Destroying the renderer finishes the cache, which releases what it still holds.
  c.destroy();
  EXPECT_FALSE(c.m.kernel.isUserWritable(kProcess, bigUser, 1));
  c.removeAndCheckClean();
}

// Uses four buffers: one host visible, one with neither property, one shareable, and one mapped at
// a fixed address. The memory properties decide whether a buffer can be mapped, and the external
// handle types whether it can be imported again.
TEST(VenusRenderer, BufferObjectsMapOnlyWhenHostVisibleAndImportsShareOnlyShareableOnes) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  vn_renderer* r = c.renderer;
  vn_renderer_bo* visible = nullptr;
  vn_renderer_bo* hidden = nullptr;
  vn_renderer_bo* shared = nullptr;
  ASSERT_EQ(r->bo_ops.create_from_device_memory(r, 1000, 77, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0, &visible),
            VK_SUCCESS);
  ASSERT_EQ(r->bo_ops.create_from_device_memory(r, 1000, 78, 0, 0, &hidden), VK_SUCCESS);
  ASSERT_EQ(r->bo_ops.create_from_device_memory(r, 20000, 79, 0, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT,
                                                &shared),
            VK_SUCCESS);
  // The casts reach the back end's own fields, such as blob_flags and alloc_handle. They rely on
  // the vn_renderer_bo being the first thing inside virtgpu_bo.
  auto* v = reinterpret_cast<virtgpu_bo*>(visible);
  auto* s = reinterpret_cast<virtgpu_bo*>(shared);
  EXPECT_EQ(v->blob_flags, VIRTGPU_BLOB_FLAG_MAPPABLE);
  EXPECT_EQ(s->blob_flags, VIRTGPU_BLOB_FLAG_SHAREABLE) << "no cross-device without resource UUIDs";
  EXPECT_NE(visible->res_id, 0u);
  void* p = r->bo_ops.map(r, visible, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(r->bo_ops.map(r, visible, nullptr), p) << "mapped once";
  EXPECT_EQ(r->bo_ops.map(r, hidden, nullptr), nullptr);
  // A placement the driver does not honour is undone.
  vn_renderer_bo* other = nullptr;
  ASSERT_EQ(r->bo_ops.create_from_device_memory(r, 1000, 80, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0, &other),
            VK_SUCCESS);
  // Asks for the mapping at 0x1000. When it lands elsewhere, the caller must get null and not a
  // pointer it did not ask for.
  EXPECT_EQ(r->bo_ops.map(r, other, reinterpret_cast<void*>(0x1000)), nullptr);
  EXPECT_TRUE(c.logged("ResourceMapBlob returned unexpected user_va"));

  vn_renderer_bo* again = nullptr;
  // Importing the handle of a buffer that this renderer already knows finds the existing record
  // and adds a reference, so the count goes from 1 to 2 and no second record appears.
  EXPECT_EQ(virtgpu_bo_create_from_alloc_handle(&c.gpu(), s->alloc_handle, &again), VK_SUCCESS);
  EXPECT_EQ(again, shared);
  EXPECT_EQ(shared->refcount, 2u);
  EXPECT_EQ(virtgpu_bo_create_from_alloc_handle(&c.gpu(), v->alloc_handle, &again),
            VK_ERROR_INVALID_EXTERNAL_HANDLE) << "not shareable";
  EXPECT_EQ(virtgpu_bo_create_from_alloc_handle(&c.gpu(), 0, &again), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  EXPECT_EQ(virtgpu_bo_create_from_alloc_handle(&c.gpu(), 0x7777, &again), VK_ERROR_INVALID_EXTERNAL_HANDLE);

  // Venus destroys when its count reached 0; a record referenced again survives.
  EXPECT_FALSE(r->bo_ops.destroy(r, shared));
  __atomic_store_n(&shared->refcount, 0, __ATOMIC_RELEASE);
  // destroy() tests the count but does not lower it, so the caller's part of bringing it to 0 is
  // played here for each buffer.
  for (vn_renderer_bo* bo : {visible, hidden, shared, other}) {
    bo->refcount = 0;
    EXPECT_TRUE(r->bo_ops.destroy(r, bo));
  }
  EXPECT_FALSE(c.m.kernel.isUserWritable(kProcess, p, 1));
  c.destroy();
  c.removeAndCheckClean();
}

// The payload length is a 16-bit field that also covers a 12-byte command header (context, type,
// length). The longest stream is therefore 65535 - 12 = 65523 bytes, and one byte more has to be
// refused before anything is sent.
TEST(VenusRenderer, SubmissionsStopAtTheLargestStreamTheLengthFieldHolds) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  vn_renderer* r = c.renderer;
  // A submission without batches still has an effect: it creates the submit context, on which
  // signals and waits depend.
  vn_renderer_submit none{};
  EXPECT_EQ(r->ops.submit(r, &none), VK_SUCCESS);
  EXPECT_EQ(c.gdi->liveContexts(), 1) << "the submit context is made by the first submission";
  EXPECT_EQ(c.gdi->rendersSubmitted(), 1u) << "its set-up render";

  vn_renderer_sync* sync = nullptr;
  ASSERT_EQ(r->sync_ops.create(r, 1, 0, &sync), VK_SUCCESS);
  std::vector<uint8_t> stream(65523, 0x11);
  vn_renderer_sync* syncs[1] = {sync};
  uint64_t values[1] = {9};
  vn_renderer_submit_batch batch{stream.data(), stream.size(), 3, syncs, values, 1};
  vn_renderer_submit submit{nullptr, 0, &batch, 1};
  ASSERT_EQ(r->ops.submit(r, &submit), VK_SUCCESS);
  std::vector<uint8_t> esc = c.gdi->lastEscape();
  // 40 bytes of escape header, 12 of command header and 65523 of stream make 65575. The command
  // header therefore starts at byte 40 and the stream at byte 52.
  ASSERT_EQ(esc.size(), 65575u);
  EXPECT_EQ(esc[0] | esc[1] << 8, 0x300);
  EXPECT_EQ(esc[2] | esc[3] << 8, 65535);
  uint32_t context, type, length;
  std::memcpy(&context, &esc[40], 4);
  std::memcpy(&type, &esc[44], 4);
  std::memcpy(&length, &esc[48], 4);
  EXPECT_EQ(context, c.gpu().context);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(length, 65523u);
  EXPECT_EQ(esc[52 + 65522], 0x11);
  uint64_t v = 0;
  r->sync_ops.read(r, sync, &v);
  EXPECT_EQ(v, 9u) << "signalled after the batch";
  EXPECT_EQ(c.gdi->fenceValue(c.gpu().context ? reinterpret_cast<virtgpu_sync*>(sync)->handle : 0), 9u);

  // Adding a byte may move the vector's storage, so both the size and the data pointer are taken
  // again. The payload would now be 65524 + 12 = 65536, which a 16-bit field would hold as 0.
  stream.push_back(0x11);
  batch.cs_size = stream.size();
  batch.cs_data = stream.data();
  EXPECT_EQ(r->ops.submit(r, &submit), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(c.logged("escape submit too large: 65536"));
  EXPECT_EQ(c.gdi->lastEscape().size(), 65575u) << "nothing sent";

  // A failing signal stops the submission after its batch was sent.
  stream.resize(16);
  batch.cs_size = 16;
  // The batch points at this array, so the new value reaches the submission without rebuilding it.
  values[0] = 12;
  c.gdi->failSignal = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(r->ops.submit(r, &submit), VK_ERROR_DEVICE_LOST);
  // 40 + 12 + 16 = 68 bytes: the small batch did go out, so the device-lost result comes from the
  // signal that follows it.
  EXPECT_EQ(c.gdi->lastEscape().size(), 68u);
  EXPECT_TRUE(c.logged("failed to signal syncobj handle="));
  EXPECT_TRUE(c.logged("value=12 status=c0000001"));
  c.gdi->failSignal.reset();
  // Work still in the device at stop would lose its completion: let the submits come back.
  for (int i = 0; i < 2000 && c.m.adapter().Pool().InUse() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r->sync_ops.destroy(r, sync);
  c.destroy();
  c.removeAndCheckClean();
}

// The first run fails the creation of the context, the second the render that sets it up. In the
// second a context already exists and must be destroyed again. The faults go in after create()
// because the context is not made until the first submission.
TEST(VenusRenderer, TheSubmitContextFailingIsDeviceLost) {
  for (int renderFails = 0; renderFails < 2; ++renderFails) {
    Chain c;
    ASSERT_EQ(c.boot(), STATUS_SUCCESS);
    ASSERT_EQ(c.create(), VK_SUCCESS);
    if (renderFails)
      c.gdi->failRender = STATUS_UNSUCCESSFUL;
    else
      c.gdi->failCreateContext = STATUS_UNSUCCESSFUL;
    vn_renderer_submit none{};
    EXPECT_EQ(c.renderer->ops.submit(c.renderer, &none), VK_ERROR_DEVICE_LOST);
    EXPECT_TRUE(c.logged("failed to init D3DKMT submit context"));
    EXPECT_EQ(c.gdi->liveContexts(), 0) << "a context whose render failed is destroyed";
    // The handle must be back at 0, or later calls would take the destroyed context for a live
    // one.
    EXPECT_EQ(c.gpu().context, 0u);
    c.destroy();
    c.removeAndCheckClean();
  }
}

// Takes one fence through creation, the time before any submission, writes, resets and waits.
// Signals and waits go through the submit context, so the same calls fail first and succeed after
// the empty submission.
TEST(VenusRenderer, SyncsAreMonitoredFencesWrittenResetAndRead) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  vn_renderer* r = c.renderer;
  vn_renderer_sync* sync = nullptr;
  EXPECT_EQ(r->sync_ops.create(r, 0, VN_RENDERER_SYNC_SHAREABLE, &sync), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_TRUE(c.logged("virtgpu_sync_create: shareable not supported flags=0x1"));
  ASSERT_EQ(r->sync_ops.create(r, 5, VN_RENDERER_SYNC_BINARY, &sync), VK_SUCCESS);
  const D3DKMT_HANDLE fence = reinterpret_cast<virtgpu_sync*>(sync)->handle;
  EXPECT_EQ(c.gdi->fenceValue(fence), 5u);
  uint64_t v = 0;
  r->sync_ops.read(r, sync, &v);
  EXPECT_EQ(v, 5u);

  // Before the first submission there is no context to signal or wait on.
  EXPECT_EQ(r->sync_ops.write(r, sync, 7), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_TRUE(c.logged("syncobj_signal(fence) failed handle="));
  vn_renderer_sync* syncs[2] = {sync, sync};
  uint64_t values[2] = {5, 5};
  // The arrays have two entries but the count is 1 for now; it is raised to 2 further down to show
  // the effect per sync.
  vn_renderer_wait wait{false, 0, syncs, values, 1};
  EXPECT_EQ(r->ops.wait(r, &wait), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(c.logged("syncobj_wait: Wait2 failed handle="));

  vn_renderer_submit none{};
  ASSERT_EQ(r->ops.submit(r, &none), VK_SUCCESS);
  EXPECT_EQ(r->sync_ops.write(r, sync, 7), VK_SUCCESS);
  r->sync_ops.read(r, sync, &v);
  EXPECT_EQ(v, 7u);
  // Writing a lower value reports success but changes nothing, so a late writer cannot take the
  // fence back from 7 to 3. Going down is left to reset().
  EXPECT_EQ(r->sync_ops.write(r, sync, 3), VK_SUCCESS);
  r->sync_ops.read(r, sync, &v);
  EXPECT_EQ(v, 7u) << "the cached value only rises";
  EXPECT_EQ(c.gdi->fenceValue(fence), 7u);
  EXPECT_EQ(r->sync_ops.reset(r, sync, 0), VK_SUCCESS);
  r->sync_ops.read(r, sync, &v);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(c.gdi->fenceValue(fence), 0u) << "reset rewinds the fence";
  EXPECT_EQ(r->sync_ops.reset(r, sync, 4), VK_SUCCESS);
  EXPECT_EQ(c.gdi->fenceValue(fence), 4u);

  // Waits go onto the context; the caller's timeout is noted, not applied.
  const size_t before = c.count("sync wait timeout ignored for fence syncobj");
  // The fence stands at 4 and both entries ask for 5. Success therefore means that the waits were
  // queued on the context, and not that the value was reached. The note about the timeout is
  // logged once for each sync, hence two more lines.
  wait.sync_count = 2;
  wait.timeout = 5'000'000;
  EXPECT_EQ(r->ops.wait(r, &wait), VK_SUCCESS);
  EXPECT_EQ(c.count("sync wait timeout ignored for fence syncobj"), before + 2);
  for (uint64_t t : {uint64_t{0}, UINT64_MAX}) {
    wait.timeout = t;
    EXPECT_EQ(r->ops.wait(r, &wait), VK_SUCCESS);
  }
  EXPECT_EQ(c.count("sync wait timeout ignored for fence syncobj"), before + 2) << "zero and unbounded are silent";
  // Three successful waits of two syncs each make six. The wait that failed before there was a
  // context added none.
  EXPECT_EQ(c.gdi->waitsQueued().size(), 6u);
  wait.sync_count = 0;
  EXPECT_EQ(r->ops.wait(r, &wait), VK_SUCCESS);

  EXPECT_EQ(r->sync_ops.export_syncobj(r, sync, false), -1);
  vn_renderer_sync* imported = nullptr;
  EXPECT_EQ(r->sync_ops.create_from_syncobj(r, 3, false, &imported), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  // Set last, because the sync used above had to be created without this fault.
  c.gdi->failCreateSync = STATUS_NO_MEMORY;
  EXPECT_EQ(r->sync_ops.create(r, 0, 0, &imported), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_TRUE(c.logged("syncobj_create fence failed: c0000017"));
  r->sync_ops.destroy(r, sync);
  c.destroy();
  c.removeAndCheckClean();
}

// Four threads race to make the submit context. Each must succeed, yet one context and one set-up
// render may result, so the threads that lose the race have to use the winner's context.
TEST(VenusRenderer, ConcurrentFirstSubmissionsMakeOneContext) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Each new thread has to say which process it acts for before it calls into the simulated
      // kernel.
      guestharness::Kernel::setCurrentProcess(kProcess);
      vn_renderer_submit none{};
      ok += c.renderer->ops.submit(c.renderer, &none) == VK_SUCCESS;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(c.gdi->liveContexts(), 1);
  EXPECT_EQ(c.gdi->rendersSubmitted(), 1u);
  c.destroy();
  c.removeAndCheckClean();
}

// Down to the real renderer. The virglrenderer of this machine reports wire format version 0
// in its Venus capset (it predates that word), which the back end refuses as it must; the
// second run stands in for a newer host by setting that word in the fetched capset, so the
// context, shared memory and a command batch reach the real renderer.
bool realRenderer(Chain& c) {
  ::setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  // A device without capsets means that the host renderer did not come up, and the callers then
  // skip. The final 0 given to setenv keeps a driver choice already present in the environment.
  return c.m.device->gpu3d() && c.m.device->gpu3d()->capsetCount() != 0;
}

TEST(VenusVirgl, TheHostsCapsetReachesTheBackEndAndWireFormatZeroIsRefused) {
  Chain c(sorvantest::gpuWith3D("virgl"), davoz::VirtioGPU3D::make);
  if (!realRenderer(c)) GTEST_SKIP() << "virglrenderer could not be brought up on this machine";
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  std::vector<uint8_t> capset;
  // Picks out successful escapes of type 2, read from the first two bytes, low byte first. Bytes
  // 16 to 23 of the request hold the address of the caller's capset buffer. Its 160 bytes are
  // copied at once because the buffer need not outlive the failing creation.
  c.gdi->afterEscape = [&](const std::vector<uint8_t>& req, NTSTATUS s) {
    if (req.size() < 24 || req[0] != 2 || req[1] != 0 || !NT_SUCCESS(s)) return;
    uint64_t address;
    std::memcpy(&address, &req[16], 8);
    const auto* p = reinterpret_cast<const uint8_t*>(address);
    capset.assign(p, p + 160);
  };
  EXPECT_EQ(c.create(), VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_TRUE(c.logged("Unsupported wire format version 0")) << c.log();
  ASSERT_EQ(capset.size(), 160u);
  uint32_t xml;
  std::memcpy(&xml, &capset[4], 4);
  // Vulkan keeps the major version from bit 22 upwards: 1.3.0 is 0x00403000, and shifting it right
  // by 22 gives 1.
  EXPECT_GE(xml >> 22, 1u) << "the host's Vulkan version, 1.x";
  c.removeAndCheckClean();
}

TEST(VenusVirgl, AContextSharedMemoryAndABatchReachTheRealRenderer) {
  Chain c(sorvantest::gpuWith3D("virgl"), davoz::VirtioGPU3D::make);
  if (!realRenderer(c)) GTEST_SKIP() << "virglrenderer could not be brought up on this machine";
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  c.gdi->afterEscape = [](const std::vector<uint8_t>& req, NTSTATUS s) {
    if (req.size() < 24 || req[0] != 2 || req[1] != 0 || !NT_SUCCESS(s)) return;
    uint64_t address;
    std::memcpy(&address, &req[16], 8);
    // The hook writes into the caller's buffer after the escape has filled it and before the back
    // end reads it, so the version check sees 1. The rest of the capset stays as the host sent it.
    uint32_t one = 1;
    std::memcpy(reinterpret_cast<void*>(address), &one, 4);
  };
  ASSERT_EQ(c.create(), VK_SUCCESS) << c.log();
  auto* device = static_cast<SorvanDevice*>(c.gdi->driverDevice(c.gpu().device));
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->HasContext());
  vn_renderer_shmem* shmem = c.renderer->shmem_ops.create(c.renderer, 4096);
  ASSERT_NE(shmem, nullptr) << c.log();
  std::memcpy(shmem->mmap_ptr, "reply", 5);
  auto source = c.m.device->gpu3d()->blobSource(shmem->res_id);
  ASSERT_TRUE(source && source->host);
  EXPECT_EQ(std::memcmp(source->host->pointer, "reply", 5), 0);
  std::vector<uint8_t> batchBytes(64, 0);
  vn_renderer_sync* sync = nullptr;
  ASSERT_EQ(c.renderer->sync_ops.create(c.renderer, 0, 0, &sync), VK_SUCCESS);
  vn_renderer_sync* syncs[1] = {sync};
  uint64_t values[1] = {1};
  vn_renderer_submit_batch batch{batchBytes.data(), batchBytes.size(), 0, syncs, values, 1};
  vn_renderer_submit submit{nullptr, 0, &batch, 1};
  EXPECT_EQ(c.renderer->ops.submit(c.renderer, &submit), VK_SUCCESS);
  // This wait is queued on the context and can return before the host has answered, so completion
  // is looked for separately below.
  vn_renderer_wait wait{false, 0, syncs, values, 1};
  EXPECT_EQ(c.renderer->ops.wait(c.renderer, &wait), VK_SUCCESS);
  // Polls for up to 2000 times 5 ms, about 10 seconds, until no submission is held in the pool.
  // Removing the device earlier could catch the batch still in flight.
  for (int i = 0; i < 2000 && c.m.adapter().Pool().InUse() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(c.m.adapter().Pool().InUse(), 0u) << "the host answered the submission";
  c.renderer->sync_ops.destroy(c.renderer, sync);
  c.renderer->shmem_ops.destroy(c.renderer, shmem);
  c.destroy();
  c.removeAndCheckClean();
}

}  // namespace
