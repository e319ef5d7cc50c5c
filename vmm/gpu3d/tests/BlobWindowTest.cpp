// Blob resources, the host blob budget, mappings in the host-visible window, window moves, blob
// scan-outs and blob sources.
#include <gtest/gtest.h>

#include "vmm/gpu3d/tests/GPU3DTestSupport.h"

namespace davoz::gpu3dtest {
namespace {

// Drives the layer with encoded guest requests and checks the response codes together with what
// they leave behind: resources, budget, renderer calls and window calls. Blobs are created first,
// then mapped at offsets in the host-visible window, whose base the tests set, move and remove.
// The refusal tests run tables of requests against one rig, so a refused request must leave no
// state for the next. The later tests cover showing a blob on a scan-out and finding the memory
// behind it.
TEST(GPU3DBlobCreate, Refusals) {
  LayerRig rig;
  rig.run(ctxCreate(1, 4));
  // The createBlob arguments are resource, context, blob_mem, flags, size and guest entries, with
  // an optional promised entry count. blob_mem 1 is guest memory, 2 host memory and 3 both.
  struct Case {
    const char* name;
    std::vector<uint8_t> req;
    uint32_t expect;
  } cases[] = {
      {"size 4095", createBlob(9, 0, 1, 0, 4095, {{0x1000, 8192}}), P::errInvalidParameter},
      {"size 0", createBlob(9, 0, 1, 0, 0, {{0x1000, 8192}}), P::errInvalidParameter},
      {"flags 8", createBlob(9, 0, 1, 8, 4096, {{0x1000, 4096}}), P::errInvalidParameter},
      {"entries short of the size", createBlob(9, 0, 1, 0, 8192, {{0x1000, 4096}}),
       P::errInvalidParameter},
      {"guest blob without entries", createBlob(9, 0, 1, 0, 4096), P::errInvalidParameter},
      {"host blob with an entry", createBlob(9, 1, 2, 0, 4096, {{0x1000, 4096}}),
       P::errInvalidContext},
      {"host blob for context 0", createBlob(9, 0, 2, 0, 4096), P::errInvalidContext},
      {"host+guest blob without entries", createBlob(9, 1, 3, 0, 4096), P::errInvalidContext},
      {"blob_mem 4", createBlob(9, 1, 4, 0, 4096), P::errInvalidParameter},
      {"fewer entries than promised", createBlob(9, 0, 1, 0, 4096, {{0x1000, 4096}}, 2),
       P::errInvalidParameter},
      {"resource 0", createBlob(0, 1, 2, 0, 4096), P::errInvalidResource},
      {"short", createBlob(9, 1, 2, 0, 4096).length(55), P::errUnspec},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.run(c.req), c.expect) << c.name;
  // Nearly all cases reuse id 9, so a refusal that still registered the resource would show here
  // and would also turn later cases into errInvalidResource.
  EXPECT_EQ(rig.layer->resourceCount(), 0);
  // The accepted counterpart: two separate 4096-byte ranges add up to exactly the 8192 bytes
  // requested.
  EXPECT_EQ(rig.run(createBlob(9, 0, 1, 0, 8192, {{0x1000, 4096}, {0x3000, 4096}})), P::okNoData);
}

TEST(GPU3DBlobCreate, ABlobOfAContextIsAttachedToIt) {
  LayerRig rig;
  rig.run(ctxCreate(1, 4));
  // Drops the context creation from the record, so that the comparison below sees the blob's calls
  // alone.
  rig.renderer->calls.clear();
  EXPECT_EQ(rig.run(createBlob(9, 1, 2, 1, 4096)), P::okNoData);
  // The guest sent no attach command; the layer attaches the blob to its creating context itself,
  // after the renderer has created it.
  EXPECT_EQ(rig.renderer->calls, (std::vector<std::string>{"createBlob 9", "attach 9 1"}));
  EXPECT_EQ(rig.layer->context(1)->resources, (std::set<uint32_t>{9}));
  const auto* r = rig.layer->resource(9);
  EXPECT_EQ(r->kindText(), "blob(mem: 2, flags: 1, size: 4096)");
  EXPECT_FALSE(r->hasBacking);
  // Backing commands on a blob succeed without effect and are merely counted, one for the attach
  // and one for the detach.
  EXPECT_EQ(rig.run(attachBacking(9, {{0x1000, 4096}})), P::okNoData);
  EXPECT_EQ(rig.run(detachBacking(9)), P::okNoData);
  EXPECT_EQ(rig.layer->stats().blobBackingIgnored, 2);
}

TEST(GPU3DBlobCreate, TheHostBudgetIsFourGiB) {
  // Host memory of a loopback blob is only reserved address space until touched.
  LayerRig rig;
  rig.run(ctxCreate(1, 4));
  // Two blobs of 2 GiB fill the budget of 4294967296 bytes exactly, which is allowed; the next
  // 4096 bytes are refused.
  EXPECT_EQ(rig.run(createBlob(1, 1, 2, 0, 2ull << 30)), P::okNoData);
  EXPECT_EQ(rig.run(createBlob(2, 1, 2, 0, 2ull << 30)), P::okNoData);
  EXPECT_EQ(rig.run(createBlob(3, 1, 2, 0, 4096)), P::errOutOfMemory);
  EXPECT_EQ(rig.run(createBlob(4, 0, 1, 0, 4096, {{0x1000, 4096}})), P::okNoData)
      << "guest blobs do not count";
  EXPECT_EQ(rig.run(unref(2)), P::okNoData);
  EXPECT_EQ(rig.layer->hostBlobBytes(), 2ull << 30);
  // Works for two reasons: unref(2) returned its 2 GiB, and the earlier refusal of id 3 did not
  // claim the id.
  EXPECT_EQ(rig.run(createBlob(3, 1, 2, 0, 4096)), P::okNoData);
  // Makes the renderer itself fail; its code must reach the guest unchanged. The total then holds
  // blob 1 and blob 3, with nothing charged for blob 5.
  rig.renderer->failCode = 0x1201;
  EXPECT_EQ(rig.run(createBlob(5, 1, 2, 0, 4096)), 0x1201u);
  EXPECT_EQ(rig.layer->hostBlobBytes(), (2ull << 30) + 4096) << "unchanged by a renderer failure";
  EXPECT_FALSE(rig.layer->owns(5));
}

// A rig with a recording window and with context 1 ready for host blobs. The window has no base
// yet, so a test must call setHostVisibleBase before a mapping can succeed.
struct MappedRig : LayerRig {
  Window window;
  MappedRig(int64_t page = 4096, uint64_t windowBytes = 1 << 20)
      : LayerRig({GPU3DCapset{4, 0, {1}}}, page, windowBytes) {
    window.install(*layer);
    run(ctxCreate(1, 4));
  }
};

TEST(GPU3DMapBlob, Refusals) {
  MappedRig rig(16384);
  rig.layer->setHostVisibleBase(0x8'0000'0000);
  rig.run(createBlob(1, 1, 2, 0, 16384));                       // not mappable
  rig.run(createBlob(2, 0, 1, 1, 4096, {{0x1000, 4096}}));      // guest memory only
  rig.run(createBlob(3, 1, 2, 1, 16384));
  rig.run(createBlob(4, 1, 2, 1, 16384));
  rig.run(create3D(5));
  ASSERT_EQ(rig.run(mapBlob(3, 0)), P::okMapInfo);
  // Each request is meant to break one rule. Blob 3 is tried again at 65536, which is free, so its
  // existing mapping is the reason. The offset past the window is 2^64 - 16384: it is
  // page-aligned, and adding the blob's 16384 bytes wraps to 0, so a plain "offset + size"
  // comparison would let it through.
  struct Case {
    const char* name;
    std::vector<uint8_t> req;
    uint32_t expect;
  } cases[] = {
      {"not mappable", mapBlob(1, 16384), P::errInvalidParameter},
      {"no host memory", mapBlob(2, 16384), P::errInvalidParameter},
      {"already mapped", mapBlob(3, 65536), P::errInvalidParameter},
      {"offset 4097", mapBlob(4, 4097), P::errInvalidParameter},
      {"offset at the window's end", mapBlob(4, 1 << 20), P::errInvalidParameter},
      {"offset past the window", mapBlob(4, ~uint64_t{0} - 16383), P::errInvalidParameter},
      {"overlapping blob 3", mapBlob(4, 0), P::errInvalidParameter},
      {"classic resource", mapBlob(5, 16384), P::errInvalidParameter},
      {"unknown resource", mapBlob(6, 16384), P::errInvalidResource},
      {"unmap of an unmapped blob", unmapBlob(4), P::errInvalidParameter},
      {"unmap of an unknown resource", unmapBlob(6), P::errInvalidResource},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.run(c.req), c.expect) << c.name;
  // The single call is the setup's mapping of blob 3; no refused request reached the mapper or the
  // unmapper.
  EXPECT_EQ(rig.window.calls.size(), 1u);
}

TEST(GPU3DMapBlob, MapsAtBasePlusOffsetAndAnswersTheMapInfo) {
  MappedRig rig;
  rig.run(createBlob(3, 1, 2, 1, 3 << 20 >> 2));  // 768 KiB
  EXPECT_EQ(rig.run(mapBlob(3, 0)), P::errUnspec) << "the window BAR is not enabled yet";
  rig.layer->setHostVisibleBase(0x2000'0000);
  // Offset 0x40000 is 256 KiB, and with the blob's 768 KiB the mapping ends exactly at the end of
  // the 1 MiB window, which is still allowed.
  auto answer = rig.answer(mapBlob(3, 0x40000));
  EXPECT_EQ(answer.type, P::okMapInfo);
  // The map info is a little-endian 32-bit 1, followed by four zero bytes.
  EXPECT_EQ(answer.body, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  const auto* r = rig.layer->resource(3);
  ASSERT_EQ(rig.window.calls.size(), 1u);
  EXPECT_EQ(rig.window.calls[0], (Window::Call{true, r->host->pointer, 0x2004'0000, 768 << 10}));
  EXPECT_EQ(rig.layer->mappedOffset(3), 0x40000u);
  EXPECT_EQ(rig.run(unmapBlob(3)), P::okNoData);
  EXPECT_EQ(rig.window.calls[1], (Window::Call{false, nullptr, 0x2004'0000, 768 << 10}));
  EXPECT_FALSE(rig.layer->mappedOffset(3));
  auto stats = rig.layer->stats();
  EXPECT_EQ(stats.hostVisibleMapped, 0);
  // The peak outlives the unmap, while the current total drops back to 0.
  EXPECT_EQ(stats.hostVisiblePeak, 768 << 10);

  // A failing mapper must leave the blob unmapped: otherwise the second attempt, made without a
  // mapper, would answer errInvalidParameter for an existing mapping instead of errUnspec.
  rig.window.succeed = false;
  EXPECT_EQ(rig.run(mapBlob(3, 0)), P::errUnspec);
  rig.layer->mapper = nullptr;
  EXPECT_EQ(rig.run(mapBlob(3, 0)), P::errUnspec);
}

TEST(GPU3DMapBlob, HostMemoryThatIsNotWholePagesIsRefused) {
  // A renderer whose pages are smaller than the host's: 4 KiB blobs on a 16 KiB host.
  LayerRig rig({GPU3DCapset{4, 0, {1}}}, 4096);
  // A second layer over the same renderer, differing in its host page size of 16384.
  auto layer16 = VirtioGPU3DLayer::create(GPU3DConfig{1 << 20, "loopback", std::nullopt, false},
                                          rig.renderer, 16384);
  Window window;
  window.install(*layer16);
  layer16->setHostVisibleBase(0x2000'0000);
  // Feature mask 0x9 is VIRGL (bit 0) plus RESOURCE_BLOB (bit 3); the null function means that
  // there are no 2D resources.
  auto run = [&](const std::vector<uint8_t>& req) { return layer16->intercept(req, 0x9, nullptr)->type; };
  run(ctxCreate(1, 4));
  ASSERT_EQ(run(createBlob(3, 1, 2, 1, 4096)), P::okNoData);
  // Offset 0 is aligned, so the size is what fails: 4096 bytes are not a multiple of 16384.
  // Creating the blob was still fine; just mapping it is refused.
  EXPECT_EQ(run(mapBlob(3, 0)), P::errUnspec);
}

TEST(GPU3DMapBlob, UnrefAndResetUnmap) {
  MappedRig rig;
  rig.layer->setHostVisibleBase(0x2000'0000);
  rig.run(createBlob(3, 1, 2, 1, 8192));
  rig.run(createBlob(4, 1, 2, 1, 8192));
  rig.run(mapBlob(3, 0));
  // Blob 4 starts where blob 3 ends; touching ranges do not overlap.
  rig.run(mapBlob(4, 8192));
  rig.window.calls.clear();
  EXPECT_EQ(rig.run(unref(3)), P::okNoData);
  EXPECT_EQ(rig.window.calls, (std::vector<Window::Call>{{false, nullptr, 0x2000'0000, 8192}}));
  rig.layer->reset();
  // The reset has just blob 4 left to unmap, at 0x20000000 + 0x2000.
  EXPECT_EQ(rig.window.calls.back(), (Window::Call{false, nullptr, 0x2000'2000, 8192}));
  EXPECT_EQ(rig.layer->stats().hostVisibleMapped, 0);
}

TEST(GPU3DWindow, MovesRemapAndFailuresDropOneMapping) {
  MappedRig rig;
  const uint64_t A = 0x2000'0000, B = 0x3000'0000;
  rig.layer->setHostVisibleBase(A);
  rig.run(createBlob(3, 1, 2, 1, 4096));
  rig.run(createBlob(4, 1, 2, 1, 4096));
  rig.run(mapBlob(3, 0));
  rig.run(mapBlob(4, 0x10000));
  rig.window.calls.clear();

  // Removing the base unmaps both blobs in ascending id order but keeps their offsets, from which
  // the next base derives the new addresses.
  rig.layer->setHostVisibleBase(std::nullopt);
  EXPECT_EQ(rig.window.calls, (std::vector<Window::Call>{{false, nullptr, A, 4096},
                                                         {false, nullptr, A + 0x10000, 4096}}));
  EXPECT_EQ(rig.layer->mappedOffset(4), 0x10000u) << "offsets survive a window without base";
  rig.window.calls.clear();
  rig.layer->setHostVisibleBase(B);
  ASSERT_EQ(rig.window.calls.size(), 2u);
  EXPECT_EQ(rig.window.calls[0].gpa, B);
  EXPECT_EQ(rig.window.calls[1].gpa, B + 0x10000);
  rig.window.calls.clear();
  rig.layer->setHostVisibleBase(B);
  EXPECT_TRUE(rig.window.calls.empty()) << "the current base changes nothing";

  int maps = 0;
  // Fails the first mapping and accepts the later ones. Blob 3 is remapped first, so it loses its
  // offset and is logged, while blob 4 must still be moved.
  rig.layer->mapper = [&](uint8_t*, uint64_t, int64_t) { return ++maps != 1; };
  rig.layer->setHostVisibleBase(A);
  EXPECT_FALSE(rig.layer->mappedOffset(3));
  EXPECT_EQ(rig.layer->mappedOffset(4), 0x10000u);
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0], "[gpu3d] remap failed res=3 gpa=0x20000000 size=4096");
  EXPECT_EQ(rig.layer->stats().hostVisibleMapped, 4096);
}

TEST(GPU3DScanoutBlob, SwitchesOffRefusesAndShows) {
  LayerRig rig;
  rig.run(ctxCreate(1, 4));
  rig.run(create3D(5));
  // 16384 bytes hold exactly 64 rows of 64 four-byte pixels at stride 256.
  rig.run(createBlob(6, 0, 1, 0, 16384, {{0x1000, 16384}}));
  std::vector<std::optional<VirtioGPU3D::ScanoutBlob>> shown;
  rig.layer->onScanoutBlob = [&](std::optional<VirtioGPU3D::ScanoutBlob> b) { shown.push_back(b); };
  EXPECT_EQ(rig.run(scanoutBlob(0, 0, 0, 1, 0)), P::okNoData);
  EXPECT_EQ(rig.run(scanoutBlob(6, 32, 32, 1, 128, 1)), P::errInvalidScanout);
  EXPECT_EQ(rig.run(scanoutBlob(5, 32, 32, 1, 128)), P::errInvalidResource);
  // With stride 260 the last row ends at 63 * 260 + 256 = 16636, beyond the 16384 bytes of the
  // blob.
  EXPECT_EQ(rig.run(scanoutBlob(6, 64, 64, 1, 260)), P::errInvalidParameter) << "past the blob";
  EXPECT_EQ(rig.run(scanoutBlob(6, 64, 64, 1, 256).length(95)), P::errUnspec);
  EXPECT_EQ(rig.run(scanoutBlob(6, 64, 64, 1, 256), P::featureVirgl), P::errUnspec);
  EXPECT_EQ(rig.run(scanoutBlob(6, 64, 16, 1, 256)), P::okNoData);
  // One call for switching off and one for the accepted blob; the refusals in between did not
  // reach the callback.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[0]);
  EXPECT_EQ(shown[1]->resourceID, 6u);
  EXPECT_EQ(shown[1]->stride, 256u);
}

TEST(GPU3DScanoutBlob, Validity) {
  VirtioGPU3D::ScanoutBlob b{0, 6, 64, 16, 1, 0, 0, 64, 16, 256, 0};
  // The last row needs its pixels but no full stride: 3840 + 256 = 4096 bytes, and one byte less
  // must fail.
  const uint64_t exact = 256 * 15 + 64 * 4;
  EXPECT_TRUE(b.isValid(exact));
  EXPECT_FALSE(b.isValid(exact - 1));
  // Changes one field in a fresh copy and offers 1 MiB, so that a refusal comes from that field
  // and not from a lack of memory.
  auto with = [&](auto change) {
    auto c = b;
    change(c);
    return c.isValid(1 << 20);
  };
  EXPECT_FALSE(with([](auto& c) { c.stride = 64 * 4 - 1; }));
  EXPECT_FALSE(with([](auto& c) { c.w = 65; }));
  EXPECT_FALSE(with([](auto& c) { c.format = 5; }));
  EXPECT_TRUE(with([](auto& c) { c.format = 134; }));
}

TEST(GPU3DBlobSource, HostOrGuestMemory) {
  LayerRig rig;
  rig.run(ctxCreate(1, 4));
  rig.run(createBlob(6, 0, 1, 0, 8192, {{0x1000, 4096}, {0x9000, 4096}}));
  rig.run(createBlob(7, 1, 3, 1, 4096, {{0x4000, 4096}}));
  rig.run(createBlob(8, 1, 2, 0, 4096));
  rig.run(create3D(9));
  auto guest = rig.layer->blobSource(6);
  ASSERT_TRUE(guest);
  EXPECT_FALSE(guest->host);
  EXPECT_EQ(guest->entries, (GuestRanges{{0x1000, 4096}, {0x9000, 4096}}));
  EXPECT_EQ(guest->size, 8192u);
  auto host = rig.layer->blobSource(7);
  ASSERT_TRUE(host && host->host);
  // Blob 7 has guest entries as well as host memory; the host memory wins, and the source shares
  // the resource's own object.
  EXPECT_EQ(host->host, rig.layer->resource(7)->host);
  EXPECT_TRUE(rig.layer->blobSource(8)->host);
  // A classic resource and an unknown id both give no source.
  EXPECT_FALSE(rig.layer->blobSource(9));
  EXPECT_FALSE(rig.layer->blobSource(10));
}

}  // namespace
}  // namespace davoz::gpu3dtest
