// Device memory from a shared-resource handle: the allocation chain's choice of path, the
// memory type and size from the host's answers, what the host allocation carries, and the
// release of the opened buffer on every failure.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "guest/vulkan-icd/tests/VenusDevice.h"

namespace {

using namespace venustest;

// Just a key: no image is created. The harness's Venus looks up the requirements under this value,
// and the tests check that the same value reaches the host.
constexpr VkImage kImage = 0x55;

// One import and its expected result. Bit i of `resourceBits` allows memory type i. The expected
// type is the lowest allowed device-local one, or the lowest allowed of any kind if there is none;
// the expected size is the larger of the requested 16384 and the image's requirement.
struct ImportCase {
  const char* name;
  uint32_t resourceBits;
  std::optional<VkMemoryRequirements> image;  // the dedicated image's requirements, if any
  // Puts a dedicated record ahead of the handle record in the chain. Without it the image is never
  // mentioned to the allocation.
  bool dedicated;
  VkDeviceSize wantSize;
  uint32_t wantType;
};

// Imports a shared texture once per case and compares three views of the result: the memory
// object, the allocation the host received, and the resources still open. The request names type
// 1, which no case expects, so a requested index that leaked through would show.
TEST(VenusImport, TheMemoryTypeAndSizeFollowTheHostsAnswers) {
  // Types 2 and 3 are device local, mask 0b1100. For the third case, 0b1111 & 0b1010 = 0b1010, and
  // keeping the device-local bits leaves 0b1000, so type 3; the size is max(16384, 40000) = 40000.
  // In the last case bit 9 lies past the four listed types, so no device-local match exists and
  // the lowest allowed bit, 9, is taken.
  const ImportCase cases[] = {
      {"the first device-local type the resource allows", 0b1110, std::nullopt, false, 16384, 2},
      {"no device-local type: the lowest allowed", 0b0011, std::nullopt, false, 16384, 0},
      {"a dedicated image larger than asked", 0b1111, VkMemoryRequirements{40000, 4096, 0b1010}, true, 40000, 3},
      {"a dedicated image smaller than asked", 0b1111, VkMemoryRequirements{100, 4096, 0b0110}, true, 16384, 2},
      {"a type beyond the device's list", 1u << 9, std::nullopt, false, 16384, 9},
  };
  for (const ImportCase& k : cases) {
    SCOPED_TRACE(k.name);
    // A new chain per case, because the round trips, host allocations and live resources below are
    // compared as absolute counts.
    Chain c;
    ASSERT_EQ(c.boot(), STATUS_SUCCESS);
    ASSERT_EQ(c.create(), VK_SUCCESS);
    // Must follow `create`: the constructor copies `c.renderer` and makes the primary ring from
    // it.
    VenusDevice d(c);
    SharedTexture t = makeSharedTexture(c);
    const uint32_t resId = hostResourceOf(c, t.allocation);
    c.venus.resourceTypeBits[resId] = k.resourceBits;
    if (k.image) c.venus.imageRequirements[kImage] = *k.image;

    // The handle record is always the tail of the chain. In dedicated cases it is reached only
    // through the dedicated record's `pNext`, so the walk has to go past the first record.
    const wsi_memory_win32_handle_info win32{VK_STRUCTURE_TYPE_WSI_MEMORY_WIN32_HANDLE_INFO, nullptr, t.handle()};
    const VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, &win32, kImage, 0};
    const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, k.dedicated ? (const void*)&dedicated : &win32,
                                    16384, 1};
    VkDeviceMemory memory = nullptr;
    ASSERT_EQ(vn_AllocateMemory(&d.device, &info, nullptr, &memory), VK_SUCCESS);
    EXPECT_EQ(memory->type_index, k.wantType);
    ASSERT_NE(memory->base_bo, nullptr);
    // The same host resource as the texture's own allocation: the import refers to the existing
    // memory and does not copy it.
    EXPECT_EQ(memory->base_bo->res_id, resId);
    EXPECT_TRUE(memory->wsi_initialised);
    EXPECT_EQ(c.venus.roundtrips(), 1) << "the host saw the resource before it was asked about it";

    auto host = c.venus.hostAllocations();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].size, k.wantSize);
    EXPECT_EQ(host[0].typeIndex, k.wantType);
    EXPECT_EQ(host[0].resourceId, resId);
    EXPECT_TRUE(host[0].async);
    EXPECT_TRUE(memory->ring_seqno_valid);
    // An asynchronous allocation returns before the host has run it, so the memory records the
    // ring position of that very command.
    EXPECT_EQ(memory->ring_seqno, host[0].seqno);
    // Only the resource import and a copy of the dedicated record travel.
    std::vector<VkStructureType> chain = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_RESOURCE_INFO_MESA};
    // The order matters to the comparison: the resource import comes first, then the dedicated
    // record. The handle record must not appear, as the handle means something only inside this
    // process.
    if (k.dedicated) chain.push_back(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    EXPECT_EQ(host[0].chain, chain);
    if (k.dedicated) {
      ASSERT_TRUE(host[0].dedicated);
      EXPECT_EQ(host[0].dedicated->image, kImage);
      // The caller's record pointed on to the handle record. The copy has to be cut off there, or
      // the handle record would travel with it.
      EXPECT_EQ(host[0].dedicated->pNext, nullptr);
    }
    EXPECT_EQ(c.gdi->liveResources(), 1);
    vn_device_memory_destroy(&d.device, memory, nullptr);
    EXPECT_EQ(c.gdi->liveResources(), 0) << "freeing the memory releases the opened resource";
    releaseSharedTexture(c, t);
    // The ring goes before the renderer it was made from, and before `removeAndCheckClean` counts
    // live rings, which runs earlier than the destructor of `d`. `close` clears the pointer, so
    // the destructor then does nothing.
    d.close();
    c.destroy();
    c.removeAndCheckClean();
  }
}

// Breaks the import at successive points and expects the same aftermath each time: no memory
// returned, no memory object alive, no resource left open. Only the error code and how far the
// import got differ between cases.
TEST(VenusImport, FailuresDropTheOpenedBufferAndTheMemoryObject) {
  struct Case {
    const char* name;
    std::function<void(Chain&, VenusDevice&, uint32_t resId)> setup;
    bool dedicated;
    VkResult want;
    bool opened;  // the handle was opened before the failure
  };
  // Makes a setup step that gives the resource the type mask `b`. The mask is captured by value
  // because the step runs long after this call has returned.
  auto bits = [](uint32_t b) {
    return [b](Chain& c, VenusDevice&, uint32_t resId) { c.venus.resourceTypeBits[resId] = b; };
  };
  const Case cases[] = {
      {"a handle that cannot be opened",
       [](Chain& c, VenusDevice&, uint32_t resId) {
         c.venus.resourceTypeBits[resId] = 0b100;
         // The driver's status is not passed on: running out of memory while opening is still
         // reported as an invalid external handle.
         c.gdi->failOpenResource = STATUS_NO_MEMORY;
       },
       false, VK_ERROR_INVALID_EXTERNAL_HANDLE, false},
      {"the renderer cannot import handles",
       [](Chain& c, VenusDevice& d, uint32_t resId) {
         c.venus.resourceTypeBits[resId] = 0b100;
         // A null renderer only marks the case. The loop replaces it with its copy that lacks the
         // import operation, which this step cannot reach.
         d.device.renderer = nullptr;
       },
       false, VK_ERROR_INVALID_EXTERNAL_HANDLE, false},
      {"the host does not know the resource", [](Chain&, VenusDevice&, uint32_t) {}, false,
       VK_ERROR_INVALID_EXTERNAL_HANDLE, true},
      {"the resource allows no type", bits(0), false, VK_ERROR_INVALID_EXTERNAL_HANDLE, true},
      {"the dedicated image gets no reply", bits(0b100), true, VK_ERROR_INVALID_EXTERNAL_HANDLE, true},
      {"the dedicated image shares no type with the resource",
       [](Chain& c, VenusDevice&, uint32_t resId) {
         c.venus.resourceTypeBits[resId] = 0b0011;
         // 0b0011 & 0b1100 = 0: each side allows types, but none in common.
         c.venus.imageRequirements[kImage] = {4096, 4096, 0b1100};
       },
       true, VK_ERROR_INVALID_EXTERNAL_HANDLE, true},
      {"the round trip fails",
       [](Chain& c, VenusDevice&, uint32_t resId) {
         c.venus.resourceTypeBits[resId] = 0b100;
         // Unlike the refusals above, a failed round trip keeps its own error code.
         c.venus.failRoundtrip = VK_ERROR_DEVICE_LOST;
       },
       false, VK_ERROR_DEVICE_LOST, true},
      {"the host allocation fails",
       [](Chain& c, VenusDevice&, uint32_t resId) {
         c.venus.resourceTypeBits[resId] = 0b100;
         c.venus.failAllocation = VK_ERROR_OUT_OF_DEVICE_MEMORY;
       },
       false, VK_ERROR_OUT_OF_DEVICE_MEMORY, true},
      {"the asynchronous allocation cannot be encoded",
       [](Chain& c, VenusDevice&, uint32_t resId) {
         c.venus.resourceTypeBits[resId] = 0b100;
         // Differs from the case before in the code alone: out of host memory stands for a command
         // that was never encoded, so no host allocation may be recorded for it.
         c.venus.failAllocation = VK_ERROR_OUT_OF_HOST_MEMORY;
       },
       false, VK_ERROR_OUT_OF_HOST_MEMORY, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Chain c;
    ASSERT_EQ(c.boot(), STATUS_SUCCESS);
    ASSERT_EQ(c.create(), VK_SUCCESS);
    VenusDevice d(c);
    SharedTexture t = makeSharedTexture(c);
    // A renderer without the import operation is the same renderer with the entry cleared.
    vn_renderer withoutImport = *c.renderer;
    // Only the copy loses the entry. `c.renderer` stays whole, since `c.destroy` still needs it.
    withoutImport.bo_ops.create_from_win32_handle = nullptr;
    k.setup(c, d, hostResourceOf(c, t.allocation));
    if (!d.device.renderer) d.device.renderer = &withoutImport;
    const wsi_memory_win32_handle_info win32{VK_STRUCTURE_TYPE_WSI_MEMORY_WIN32_HANDLE_INFO, nullptr, t.handle()};
    const VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, &win32, kImage, 0};
    const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                    k.dedicated ? (const void*)&dedicated : &win32, 16384, 2};
    VkDeviceMemory memory = nullptr;
    EXPECT_EQ(vn_AllocateMemory(&d.device, &info, nullptr, &memory), k.want);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(c.venus.liveMemories(), 0) << "the memory object is destroyed";
    EXPECT_EQ(c.gdi->liveResources(), 0) << "no opened buffer is left";
    // The round trip follows the opening of the handle, so its count tells whether the import got
    // that far. A round trip that fails must count too, or its case would not match.
    EXPECT_EQ(c.venus.roundtrips() > 0, k.opened);
    // Only the case where the host itself refuses may have an allocation on record; all the others
    // must stop before one is sent.
    EXPECT_TRUE(c.venus.hostAllocations().empty() || k.want == VK_ERROR_OUT_OF_DEVICE_MEMORY);
    c.gdi->failOpenResource.reset();
    releaseSharedTexture(c, t);
    d.close();
    c.destroy();
    c.removeAndCheckClean();
  }
}

// Runs three allocations on one device: both kinds of import, none, and a malformed chain. The
// counters tell which path was taken, and they accumulate, so the order of the blocks matters.
TEST(VenusImport, TheChainChoosesThePath) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  VenusDevice d(c);
  SharedTexture t = makeSharedTexture(c);
  c.venus.resourceTypeBits[hostResourceOf(c, t.allocation)] = 0b100;
  vn_renderer* r = c.renderer;
  vn_renderer_bo* exported = nullptr;
  // Supplies a real dma-buf to import, exported from a buffer of the same renderer.
  ASSERT_EQ(r->bo_ops.create_from_device_memory(r, 16384, 3, 0, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT,
                                                &exported),
            VK_SUCCESS);
  const int fd = r->bo_ops.export_dma_buf(r, exported);
  ASSERT_GE(fd, 0);

  // An fd import and a shared-resource handle: the fd wins.
  const wsi_memory_win32_handle_info win32{VK_STRUCTURE_TYPE_WSI_MEMORY_WIN32_HANDLE_INFO, nullptr, t.handle()};
  // The fd record links to the handle record, so a single walk finds both and the choice is a
  // matter of precedence, not of what is present.
  const VkImportMemoryFdInfoKHR fdInfo{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, &win32,
                                       VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, fd};
  // Not const: the later allocations reuse it and change only `pNext`.
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &fdInfo, 16384, 2};
  VkDeviceMemory memory = nullptr;
  ASSERT_EQ(vn_AllocateMemory(&d.device, &info, nullptr, &memory), VK_SUCCESS);
  EXPECT_EQ(c.venus.dmaBufImports(), std::vector<int>{fd});
  // The shared-handle path makes one round trip, so zero shows it was not entered.
  EXPECT_EQ(c.venus.roundtrips(), 0) << "not the shared-handle path";
  EXPECT_EQ(memory->base_bo->res_id, exported->res_id);
  // Vulkan passes ownership of the fd to the implementation when an import succeeds, so the test
  // does not close it; the clean check at the end counts open descriptors.
  vn_device_memory_destroy(&d.device, memory, nullptr);

  // Neither: an ordinary allocation.
  info.pNext = nullptr;
  ASSERT_EQ(vn_AllocateMemory(&d.device, &info, nullptr, &memory), VK_SUCCESS);
  EXPECT_EQ(c.venus.ordinaryAllocations(), 1);
  vn_device_memory_destroy(&d.device, memory, nullptr);

  // A chain that loops back on itself ends the walk instead of hanging it.
  VkBaseInStructure loop{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO + 1, nullptr};
  // The record is its own successor, and its type is neither import record's, so a walk that only
  // stops at null or at a match would never end.
  loop.pNext = &loop;
  info.pNext = &loop;
  ASSERT_EQ(vn_AllocateMemory(&d.device, &info, nullptr, &memory), VK_SUCCESS);
  EXPECT_EQ(c.venus.ordinaryAllocations(), 2);
  vn_device_memory_destroy(&d.device, memory, nullptr);

  // Plays the part of the last reference being dropped: `destroy` is called directly here, so the
  // count has to be brought to zero by hand first.
  __atomic_store_n(&exported->refcount, 0, __ATOMIC_RELEASE);
  EXPECT_TRUE(r->bo_ops.destroy(r, exported));
  releaseSharedTexture(c, t);
  d.close();
  c.destroy();
  c.removeAndCheckClean();
}

TEST(VenusImport, WithoutAsynchronousAllocationTheHostIsCalledAndWaitedFor) {
  Chain c;
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  ASSERT_EQ(c.create(), VK_SUCCESS);
  VenusDevice d(c);
  // Has to be set before the allocation, which reads it to choose between the two ways of calling
  // the host.
  d.device.perf_no_async_mem_alloc = true;
  SharedTexture t = makeSharedTexture(c);
  c.venus.resourceTypeBits[hostResourceOf(c, t.allocation)] = 0b1000;
  const wsi_memory_win32_handle_info win32{VK_STRUCTURE_TYPE_WSI_MEMORY_WIN32_HANDLE_INFO, nullptr, t.handle()};
  const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &win32, 16384, 2};
  VkDeviceMemory memory = nullptr;
  ASSERT_EQ(vn_AllocateMemory(&d.device, &info, nullptr, &memory), VK_SUCCESS);
  auto host = c.venus.hostAllocations();
  ASSERT_EQ(host.size(), 1u);
  EXPECT_FALSE(host[0].async);
  // The host has already answered when the call returns, so there is no ring position left to wait
  // for.
  EXPECT_FALSE(memory->ring_seqno_valid);
  // The request names type 2, but the mask 0b1000 allows only type 3, and the resource's answer
  // wins.
  EXPECT_EQ(memory->type_index, 3u);
  vn_device_memory_destroy(&d.device, memory, nullptr);
  releaseSharedTexture(c, t);
  d.close();
  c.destroy();
  c.removeAndCheckClean();
}

// Covers the entry point that takes an image and a handle directly, with no caller-made chain.
// Here a missing or empty answer about the image ends the call before the handle is opened,
// whereas `vn_AllocateMemory` opens it first.
TEST(VenusImport, TheWindowSystemCallbackAsksForTheImagesRequirementsFirst) {
  struct Case {
    const char* name;
    std::optional<VkMemoryRequirements> image;
    VkResult want;
    VkDeviceSize wantSize;
  };
  // The resource allows all four types, so the image decides: 0b0110 leaves types 1 and 2, of
  // which only 2 is device local. The size is again the larger of the two, 65536 in the first case
  // and 16384 in the second.
  const Case cases[] = {
      {"requirements larger than the image memory", VkMemoryRequirements{65536, 4096, 0b0110}, VK_SUCCESS, 65536},
      {"requirements smaller", VkMemoryRequirements{4096, 4096, 0b0110}, VK_SUCCESS, 16384},
      {"no reply", std::nullopt, VK_ERROR_INVALID_EXTERNAL_HANDLE, 0},
      {"no memory type", VkMemoryRequirements{4096, 4096, 0}, VK_ERROR_INVALID_EXTERNAL_HANDLE, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Chain c;
    ASSERT_EQ(c.boot(), STATUS_SUCCESS);
    ASSERT_EQ(c.create(), VK_SUCCESS);
    VenusDevice d(c);
    SharedTexture t = makeSharedTexture(c);
    c.venus.resourceTypeBits[hostResourceOf(c, t.allocation)] = 0b1111;
    if (k.image) c.venus.imageRequirements[kImage] = *k.image;
    VkDeviceMemory memory = nullptr;
    EXPECT_EQ(vn_wsi_create_image_memory_from_win32_handle(&d.device, kImage, t.handle(), 16384, nullptr, &memory),
              k.want);
    if (k.want == VK_SUCCESS) {
      auto host = c.venus.hostAllocations();
      ASSERT_EQ(host.size(), 1u);
      EXPECT_EQ(host[0].size, k.wantSize);
      EXPECT_EQ(host[0].typeIndex, 2u) << "the first device-local type both allow";
      ASSERT_TRUE(host[0].dedicated);
      // The caller passed no dedicated record, so the callback must have added one for the image
      // itself.
      EXPECT_EQ(host[0].dedicated->image, kImage);
      vn_device_memory_destroy(&d.device, memory, nullptr);
    } else {
      EXPECT_EQ(c.gdi->liveResources(), 0) << "nothing opened";
    }
    releaseSharedTexture(c, t);
    d.close();
    c.destroy();
    c.removeAndCheckClean();
  }
}

// The round trip goes down to the real renderer: the batch reaches virglrenderer and the wait
// on its sync is queued after it.
TEST(VenusImportVirgl, TheRoundTripReachesTheRealRenderer) {
  // Only the submit path is real here. Memory types and allocations are still answered by the
  // harness's Venus, so the resource's type mask has to be set by hand as in the other tests.
  Chain c(sorvantest::gpuWith3D("virgl"), davoz::VirtioGPU3D::make);
  ::setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  // Tested before `boot`, so a skipped run has no started device to take down.
  if (!c.m.device->gpu3d() || c.m.device->gpu3d()->capsetCount() == 0)
    GTEST_SKIP() << "virglrenderer could not be brought up on this machine";
  ASSERT_EQ(c.boot(), STATUS_SUCCESS);
  // This machine's virglrenderer predates the wire format word: stand in for a newer host.
  c.gdi->afterEscape = [](const std::vector<uint8_t>& req, NTSTATUS s) {
    // Lets through only successful requests of the wanted kind that are long enough for the field
    // read below: 8 bytes at offset 16 end at byte 24.
    if (req.size() < 24 || req[0] != 2 || req[1] != 0 || !NT_SUCCESS(s)) return;
    uint64_t address;
    std::memcpy(&address, &req[16], 8);
    uint32_t one = 1;
    // The request carries the address of the caller's answer buffer. The fake process shares the
    // test's address space, so the word can be written there directly, before `create` reads it.
    std::memcpy(reinterpret_cast<void*>(address), &one, 4);
  };
  // The hook has to be in place by now, and it needs `c.gdi`, which exists only after `boot`.
  ASSERT_EQ(c.create(), VK_SUCCESS) << c.log();
  VenusDevice d(c);
  SharedTexture t = makeSharedTexture(c);
  const uint32_t resId = hostResourceOf(c, t.allocation);
  c.venus.resourceTypeBits[resId] = 0b100;
  const uint32_t rendersBefore = c.gdi->rendersSubmitted();
  const wsi_memory_win32_handle_info win32{VK_STRUCTURE_TYPE_WSI_MEMORY_WIN32_HANDLE_INFO, nullptr, t.handle()};
  const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &win32, 16384, 2};
  VkDeviceMemory memory = nullptr;
  ASSERT_EQ(vn_AllocateMemory(&d.device, &info, nullptr, &memory), VK_SUCCESS) << c.log();
  EXPECT_EQ(memory->base_bo->res_id, resId);
  EXPECT_GE(c.gdi->rendersSubmitted(), rendersBefore) << "the submit context exists";
  EXPECT_FALSE(c.gdi->waitsQueued().empty()) << "the round trip waited";
  for (int i = 0; i < 2000 && c.m.adapter().Pool().InUse() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives up after 2000 waits of 5 ms, about ten seconds, so this check is what
  // tells a finished batch from a timeout.
  EXPECT_EQ(c.m.adapter().Pool().InUse(), 0u) << "the host answered the round trip's batch";
  vn_device_memory_destroy(&d.device, memory, nullptr);
  releaseSharedTexture(c, t);
  d.close();
  c.destroy();
  c.removeAndCheckClean();
}

}  // namespace
