// The 3D configuration from its settings, the statistics record and the loopback renderer.
#include <gtest/gtest.h>

#include "vmm/gpu3d/GPU3DRenderer.h"
#include "vmm/gpu3d/GPU3DStats.h"

namespace davoz {
namespace {

// The host-visible window's size and BAR kind from the asked size and BAR choice and whether the
// board has a 64-bit PCI window.
TEST(GPU3DConfig, WindowSizeBarKindAndRenderer) {
  // An asked size is rounded up to a power of two and limited to 2048 MiB: 3 becomes 4, 300
  // becomes 512 and 5000 becomes 2048. Above 256 MiB the window needs the 64-bit BAR, so 300 turns
  // it on by itself while 200, rounded to 256, does not. With a 32-bit BAR the limit is 256, so
  // 1024 with the 64-bit BAR refused gives 256. With no size asked, the result is 1024 or 256
  // depending on the BAR. Asking for 0 gives no window and no 64-bit BAR.
  struct Case {
    std::optional<uint64_t> askedMiB;
    std::optional<bool> askedBar64;
    uint64_t mib;
    bool bar64;
    // Rows that leave this out describe a board that has the 64-bit window.
    bool pciWindow64 = true;
  } cases[] = {
      {std::nullopt, std::nullopt, 1024, true},
      {300, std::nullopt, 512, true},
      {200, std::nullopt, 256, false},
      {200, true, 256, true},
      {5000, std::nullopt, 2048, true},
      {1024, false, 256, false},
      {std::nullopt, false, 256, false},
      {0, std::nullopt, 0, false},
      {1, std::nullopt, 1, false},
      {3, std::nullopt, 4, false},
      {64, std::nullopt, 64, false},
      // A board without a 64-bit PCI window refuses the 64-bit BAR whatever is asked.
      {std::nullopt, std::nullopt, 256, false, false},
      {2048, true, 256, false, false},
      {64, std::nullopt, 64, false, false},
      {0, std::nullopt, 0, false, false},
  };
  for (const auto& c : cases) {
    GPU3DSettings settings;
    settings.enabled = true;
    settings.hostVisibleMiB = c.askedMiB;
    settings.bar64 = c.askedBar64;
    auto config = GPU3DConfig::from(settings, c.pciWindow64);
    ASSERT_TRUE(config);
    // The rows share one loop, so the label is what tells which of them failed.
    const std::string label = (c.pciWindow64 ? "" : "(no 64-bit window) ") +
                              (c.askedMiB ? std::to_string(*c.askedMiB) + " MiB " : std::string("default size ")) +
                              (c.askedBar64 ? (*c.askedBar64 ? "bar64" : "bar32") : "");
    // The table is in MiB and the configuration in bytes: 512 << 20 is 536870912.
    EXPECT_EQ(config->hostVisibleBytes, c.mib << 20) << label;
    EXPECT_EQ(config->hostVisibleBAR64, c.bar64) << label;
  }
}

TEST(GPU3DConfig, OffUnlessEnabledAndTheRendererTravels) {
  // Default settings have 3D off, and the result is then empty rather than a disabled
  // configuration.
  EXPECT_FALSE(GPU3DConfig::from(GPU3DSettings{}));
  GPU3DSettings settings;
  settings.enabled = true;
  auto plain = GPU3DConfig::from(settings);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->renderer, "loopback");
  EXPECT_FALSE(plain->virglLibrary);
  EXPECT_FALSE(plain->virglFlags) << "the library's default flags";
  settings.renderer = "virgl";
  // The leading space is deliberate input: the path has to arrive unchanged, without trimming.
  settings.virglLibrary = " /x.so";
  settings.virglFlags = 0x1C2;
  auto virgl = GPU3DConfig::from(settings);
  ASSERT_TRUE(virgl);
  EXPECT_EQ(virgl->renderer, "virgl");
  EXPECT_EQ(virgl->virglLibrary, " /x.so");
  EXPECT_EQ(virgl->virglFlags, 0x1C2);
}

TEST(GPU3DStats, SummaryText) {
  GPU3DStats fresh;
  // The fence and byte counts are printed even at zero, while the other parts appear only once
  // they have something to show.
  EXPECT_EQ(fresh.summary(), "fences=0/0 submit_bytes=0");

  GPU3DStats s;
  // The arguments are the request type, whether it succeeded, whether it was fenced and how many
  // bytes were submitted.
  s.record(0x200, true, false, 0);
  // Forty fenced submits of 2048 bytes give submit=40, the 40 on the right of fences=38/40, and 40
  // * 2048 = 81920 bytes.
  for (int i = 0; i < 40; ++i) s.record(0x207, true, true, 2048);
  // A failed request is listed after "failed:" and does not enter the counts of successful ones.
  s.record(0x208, false, false, 0);
  // This type has no name in the summary and is printed as hex. It was recorded last but comes
  // first in the text, because the counts are ordered by type number.
  s.record(0x10a, true, false, 0);
  s.fencesRetired = 38;
  // The argument is a signed change in bytes. After +128 MiB and -64 MiB, 64 MiB is mapped and the
  // peak remains 128 MiB.
  s.mapped(128 << 20);
  s.mapped(-(64 << 20));
  EXPECT_EQ(s.summary(),
            "0x10a=1 ctx_create=1 submit=40 fences=38/40 submit_bytes=81920 hv_mapped=64MiB "
            "hv_peak=128MiB failed: map_blob=1");

  GPU3DStats m;
  m.mapped(3 << 20);
  m.mapped(-(3 << 20));
  // Takes away 5 MiB when nothing is mapped any more. The count stops at 0, where a plain sum
  // would be -5 MiB.
  m.mapped(-(5 << 20));
  EXPECT_EQ(m.hostVisibleMapped, 0) << "never below zero";
  ++m.blobBackingIgnored;
  // Nothing is mapped now, but hv_mapped=0MiB is still printed because there was a peak of 3 MiB.
  // The fresh record above, which has no peak, leaves both out.
  EXPECT_EQ(m.summary(), "fences=0/0 submit_bytes=0 blob_backing_noop=1 hv_mapped=0MiB hv_peak=3MiB");
}

TEST(LoopbackRenderer, FencesRetireAtOnceOrWhenAllAreRetired) {
  LoopbackGPU3DRenderer r({}, 4096);
  std::vector<LoopbackGPU3DRenderer::Fence> reported;
  r.setFenceRetired([&](uint32_t ctx, std::optional<uint8_t> ring, uint64_t id) {
    reported.push_back({ctx, ring, id});
  });
  // By default the sink is called before createFence returns, and the fence is not left in the
  // list.
  r.createFence(1, 0, 5);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], (LoopbackGPU3DRenderer::Fence{1, 0, 5}));
  EXPECT_TRUE(r.fences.empty());

  reported.clear();
  r.retireImmediately = false;
  r.createFence(1, 2, 6);
  r.createFence(2, 3, 7);
  r.createFence(3, std::nullopt, 8);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(r.fences.size(), 3u);
  // Fences are reported in the order they were created, so id 6 comes first and the ringless 8
  // last.
  r.retireAll();
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].id, 6u);
  EXPECT_EQ(reported[2], (LoopbackGPU3DRenderer::Fence{3, std::nullopt, 8}))
      << "a global fence has no ring, not ring 0";
  EXPECT_TRUE(r.fences.empty());

  // Without a sink, retiring fence 9 must neither call an empty function nor add a report, so the
  // count stays at 3.
  r.setFenceRetired(nullptr);
  r.createFence(1, 1, 9);
  r.retireAll();
  EXPECT_EQ(reported.size(), 3u) << "dropped without a sink";
}

TEST(LoopbackRenderer, BlobsGetZeroedPageRoundedMemory) {
  LoopbackGPU3DRenderer r({}, 16384);
  // A guest blob lives in the pages the guest passed in, so there is no host memory to return and
  // the result is null.
  EXPECT_EQ(r.createBlob({7, 1, 1, 0, 0, 4096}, {{0x1000, 4096}}), nullptr);
  EXPECT_TRUE(r.blobs.count(7)) << "a guest blob is still recorded";

  // With 16384-byte pages the asked 5000 bytes round up to one whole page, and the start address
  // is aligned to a page as well.
  auto host = r.createBlob({8, 1, 2, 0, 0, 5000}, {});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->size, 16384);
  EXPECT_EQ(host->mapInfo, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host->pointer) % 16384, 0u) << "whole renderer pages";
  for (int64_t i = 0; i < host->size; ++i) ASSERT_EQ(host->pointer[i], 0);
  host->pointer[100] = 1;  // writable

  // Both ends of the range are refused. Zero bytes leave nothing to allocate, and rounding the
  // largest 64-bit value up to a page would wrap past zero and look like a tiny size.
  for (uint64_t size : {uint64_t{0}, ~uint64_t{0}}) {
    try {
      r.createBlob({9, 1, 2, 0, 0, size}, {});
      ADD_FAILURE() << size;
    } catch (const GPU3DFailure& f) {
      EXPECT_EQ(f.code, 0x1201u) << size;
    }
  }
}

TEST(LoopbackRenderer, RecordsWhatItIsAsked) {
  LoopbackGPU3DRenderer r({GPU3DCapset{4, 0, {1, 2}}}, 4096);
  r.createContext(1, 4, "a");
  // The same id again replaces the first context without an error. Refusing duplicates is not
  // something this renderer does.
  r.createContext(1, 1, "b");
  EXPECT_EQ(r.contexts.at(1), (LoopbackGPU3DRenderer::Context{1, "b"}));
  const std::vector<uint8_t> three{1, 2, 3};
  // Three bytes do not make whole 32-bit words, but the renderer records them as given.
  r.submit(1, three);
  EXPECT_EQ(r.submissions.at(0).bytes, three) << "no length check";
  GPU3DResource3DArgs args{};
  args.width = 4;
  r.createResource3D(3, args);
  r.attachBacking(3, {{0x2000, 64}});
  // Context 9 was never created, yet the transfer is recorded: the renderer does not check ids.
  r.transfer(true, 3, 9, GPU3DTransfer{});
  EXPECT_EQ(r.transfers.size(), 1u);
  // An unknown id is ignored and the existing resource 3 stays.
  r.unref(99);
  EXPECT_EQ(r.resources3D.size(), 1u);
  // Dropping the resource also drops its backing, without a detachBacking call first.
  r.unref(3);
  EXPECT_TRUE(r.resources3D.empty());
  EXPECT_TRUE(r.backings.empty());
  r.destroyContext(1);
  EXPECT_TRUE(r.contexts.empty());
}

TEST(LoopbackRenderer, KeepsOnlyTheNewestSubmissions) {
  using R = LoopbackGPU3DRenderer;
  // Two limits apply to the kept submissions: a number of records and this total of bytes. The
  // oldest go first, but the newest stays even when it is larger than the whole budget.
  constexpr size_t kBudget = R::keptSubmissionBytes;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // submitted in this order
    size_t kept;                // how many of the last ones stay
  } cases[] = {
      {"a few small ones all stay", {3, 0, 7}, 3},
      {"one past the count drops the oldest", std::vector<size_t>(R::keptRecords + 1, 16),
       R::keptRecords},
      {"bytes past the budget drop the oldest", {kBudget / 2, kBudget / 2, 1}, 2},
      {"exactly the budget stays", {kBudget / 2, kBudget / 2}, 2},
      {"one larger than the budget is kept whole, alone", {10, kBudget + 1}, 1},
      {"and is dropped by the next", {kBudget + 1, 10}, 1},
  };
  for (const auto& c : cases) {
    R r({}, 4096);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // The index serves both as context number and as fill byte, so a kept record shows which
      // submission it came from. The vector is a temporary, so the renderer has to copy the bytes
      // during the call.
      r.submit(uint32_t(i), std::vector<uint8_t>(c.sizes[i], static_cast<uint8_t>(i)));
    }
    // The count covers each submission made, including those already dropped from the list.
    EXPECT_EQ(r.submitCount, c.sizes.size()) << c.name;
    ASSERT_EQ(r.submissions.size(), c.kept) << c.name;
    for (size_t k = 0; k < c.kept; ++k) {
      // Maps a kept record to its submission: with three submitted and two kept, k = 0 is
      // submission 1 and k = 1 is submission 2.
      size_t i = c.sizes.size() - c.kept + k;
      EXPECT_EQ(r.submissions[k].context, uint32_t(i)) << c.name;
      EXPECT_EQ(r.submissions[k].bytes, std::vector<uint8_t>(c.sizes[i], static_cast<uint8_t>(i)))
          << c.name;
    }
  }

  R r({}, 4096);
  // Transfers have the same limit on records. With N for that limit, resources 0 to 3N - 1 go in
  // and the last N stay, so the list runs from 2N to 3N - 1.
  for (uint32_t i = 0; i < 3 * R::keptRecords; ++i) r.transfer(i % 2 == 0, i, 0, GPU3DTransfer{});
  EXPECT_EQ(r.transferCount, 3 * R::keptRecords);
  ASSERT_EQ(r.transfers.size(), R::keptRecords);
  EXPECT_EQ(r.transfers.front().resource, 2 * R::keptRecords);
  EXPECT_EQ(r.transfers.back().resource, 3 * R::keptRecords - 1);
}

}  // namespace
}  // namespace davoz
