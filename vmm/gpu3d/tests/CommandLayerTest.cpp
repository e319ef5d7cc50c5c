// Routing, capsets, contexts, classic 3D resources, backing, transfers, submits, unref, the vsync
// pseudo-resources, scan-out and flush, and reset of the 3D command layer.
#include <gtest/gtest.h>

#include "vmm/gpu3d/tests/GPU3DTestSupport.h"

namespace davoz::gpu3dtest {
namespace {

// Each mask turns on one feature alone, so a request run under it shows how the layer answers when
// the other feature is absent.
constexpr uint64_t kVirglOnly = P::featureVirgl, kBlobOnly = P::featureResourceBlob;

// Resource 7 is created first so that the layer owns it. Id 8 is never created, so a SET_SCANOUT
// or unref of 8 must fall through to the 2D device, while a transfer 2D naming 7 is answered here.
TEST(GPU3DRouting, WhatTheLayerAnswersAndWhatItLeaves) {
  LayerRig rig;
  ASSERT_EQ(rig.run(create3D(7)), P::okNoData);
  struct Case {
    const char* name;
    std::vector<uint8_t> req;
    uint64_t features;
    uint32_t expect;  // 0: left to the 2D device
  } cases[] = {
      {"20-byte request", std::vector<uint8_t>(20, 0), 0x9, 0},
      {"get display info", Req(0x100), 0x9, 0},
      {"short SET_SCANOUT on a layer resource", setScanout(7).length(47), 0x9, 0},
      {"SET_SCANOUT on a 2D id", setScanout(8), 0x9, 0},
      {"unref of a 2D id", unref(8), 0x9, 0},
      {"ctx create without VIRGL", ctxCreate(1), kBlobOnly, P::errUnspec},
      {"capset info without VIRGL", capsetInfo(0), kBlobOnly, P::errUnspec},
      {"submit without VIRGL", submit(1, {}), kBlobOnly, P::errUnspec},
      {"map blob without BLOB", mapBlob(7, 0), kVirglOnly, P::errUnspec},
      {"create blob without BLOB", createBlob(9, 0, 1, 0, 4096, {{0x1000, 4096}}), kVirglOnly,
       P::errUnspec},
      {"create blob with BLOB only", createBlob(9, 0, 1, 0, 4096, {{0x1000, 4096}}), kBlobOnly,
       P::okNoData},
      {"empty submit", submit(0, {}).fence(3), 0x9, P::okNoData},
      {"submit to context 0", submit(0, {1, 2, 3, 4}), 0x9, P::errInvalidContext},
      {"transfer 2D of a layer resource", Req(P::transferToHost2D, 56).put32(48, 7), 0x9,
       P::okNoData},
      {"ring index 64", ctxCreate(2).ring(64), 0x9, P::errInvalidParameter},
      {"short ctx attach", Req(P::ctxAttachResource, 28), 0x9, P::errUnspec},
  };
  // The rows share one rig and run in order, so state carries over. The create of blob 9 refused
  // without BLOB must leave the id free, or the next row, which creates 9 with BLOB on, would not
  // get okNoData.
  for (const auto& c : cases) {
    rig.renderer->calls.clear();
    EXPECT_EQ(rig.run(c.req, c.features), c.expect) << c.name;
  }
  EXPECT_TRUE(rig.renderer->calls.empty()) << "the empty submit made no fence and no call";
}

TEST(GPU3DRouting, RefusalsForMissingFeaturesAreNotCounted) {
  LayerRig rig;
  rig.run(ctxCreate(1), kBlobOnly);
  rig.run(Req(0x100));
  // Comparing with a default-constructed value covers the whole statistics object at once: neither
  // the refused context create nor the request left to the 2D device may move a counter.
  EXPECT_EQ(rig.layer->stats(), GPU3DStats{});
  rig.run(submit(0, {}).fence(1));
  EXPECT_EQ(rig.layer->stats().ok.at(P::submit3D), 1);
  EXPECT_EQ(rig.layer->stats().fencesCreated, 0) << "the empty submit is not fenced";
}

TEST(GPU3DCapsets, InfoAndDataFromTheRenderersList) {
  // The entries give id, highest version and data. The first has three bytes of data and the
  // second none, so both the normal and the empty size can be read back.
  LayerRig rig({GPU3DCapset{4, 2, {1, 2, 3}}, GPU3DCapset{5, 0, {}}});
  EXPECT_EQ(rig.layer->numCapsets(), 2u);
  auto info = rig.answer(capsetInfo(0));
  EXPECT_EQ(info.type, P::okCapsetInfo);
  // Four little-endian words follow the header: id 4, version 2, size 3 and a zero word. The size
  // is therefore the word at offset 8, which the next check reads for the empty capset.
  EXPECT_EQ(info.body, (std::vector<uint8_t>{4, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  auto empty = rig.answer(capsetInfo(1));
  EXPECT_EQ(P::u32(empty.body, 8), 0u) << "a capset without data reports size 0";
  // The info query takes an index into the list, so with two entries 2 is the first index out of
  // range. The data query below takes a capset id instead: 4 is found and 6 is not.
  EXPECT_EQ(rig.run(capsetInfo(2)), P::errInvalidParameter);
  auto data = rig.answer(capset(4, 2));
  EXPECT_EQ(data.type, P::okCapset);
  EXPECT_EQ(data.body, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(rig.run(capset(4, 3)), P::errInvalidParameter) << "version above the maximum";
  EXPECT_EQ(rig.run(capset(6, 0)), P::errInvalidParameter);
}

TEST(GPU3DCapsets, AFencedQueryMakesItsFenceAfterThePayload) {
  LayerRig rig;
  rig.renderer->inner.retireImmediately = false;
  // The test never creates context 3, yet the query is answered and its fence is made for that
  // context. The answer keeps its payload type; the fence does not turn it into a plain okNoData.
  EXPECT_EQ(rig.run(capsetInfo(0).ctx(3).fence(11)), P::okCapsetInfo);
  EXPECT_EQ(rig.renderer->calls, (std::vector<std::string>{"createFence 3 - 11"}));
  EXPECT_TRUE(rig.layer->lastRequestCreatedFence());
}

TEST(GPU3DContexts, CreationChecksInOrder) {
  LayerRig rig;
  EXPECT_EQ(rig.run(ctxCreate(1, 0, "a")), P::okNoData);
  EXPECT_EQ(rig.layer->context(1)->capset, 1u) << "context_init 0 means VIRGL";
  EXPECT_EQ(rig.run(ctxCreate(2, 1)), P::okNoData);
  // 0x104 & 0xff is 4, so the context gets capset 4 and the higher bit does not cause a refusal.
  EXPECT_EQ(rig.run(ctxCreate(3, 0x104)), P::okNoData) << "only the low byte is the capset";
  EXPECT_EQ(rig.layer->context(3)->capset, 4u);
  // The refused rows reuse id 9 or an id that cannot be created, so none of them adds a context.
  // Name faults answer errInvalidContext, whereas a capset the renderer does not list answers
  // errInvalidParameter.
  struct Case {
    const char* name;
    std::vector<uint8_t> req;
    uint32_t expect;
  } cases[] = {
      {"context 0", ctxCreate(0), P::errInvalidContext},
      {"existing context", ctxCreate(1), P::errInvalidContext},
      {"name of 65 bytes", ctxCreate(9, 4, std::string(65, 'x')), P::errInvalidContext},
      {"name past the end", ctxCreate(9, 4, "abc").length(34), P::errInvalidContext},
      {"unpublished capset", ctxCreate(9, 5), P::errInvalidParameter},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.run(c.req), c.expect) << c.name;
  // 64 bytes is the longest name accepted, one less than the refused row above. Contexts 1, 2, 3
  // and 10 now exist, which gives the count of 4, and the five refused rows give the failure count
  // of 5.
  EXPECT_EQ(rig.run(ctxCreate(10, 4, std::string(64, 'y'))), P::okNoData);
  EXPECT_EQ(rig.layer->contextCount(), 4);
  EXPECT_EQ(rig.layer->stats().failed.at(P::ctxCreate), 5);
}

// This renderer lists capset 4 alone. A context_init of 0 is read as capset 1 before the list is
// consulted, so it is refused just like an explicit 1.
TEST(GPU3DContexts, VenusOnlyRendererRefusesVirglContexts) {
  LayerRig rig({GPU3DCapset{4, 0, {1}}});
  EXPECT_EQ(rig.run(ctxCreate(1, 4)), P::okNoData);
  EXPECT_EQ(rig.run(ctxCreate(2, 1)), P::errInvalidParameter);
  EXPECT_EQ(rig.run(ctxCreate(3, 0)), P::errInvalidParameter);
}

TEST(GPU3DContexts, NamesAreDecodedWithReplacement) {
  LayerRig rig;
  // C3 A9 is a complete two-byte character and passes unchanged. FF can never start one and
  // becomes one U+FFFD (EF BF BD). E2 82 is a three-byte character cut short, and the two bytes
  // together become a single U+FFFD.
  std::string name = "ok\xC3\xA9\xFF\xE2\x82";
  ASSERT_EQ(rig.run(ctxCreate(1, 4, name)), P::okNoData);
  EXPECT_EQ(rig.layer->context(1)->name, "ok\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
  // After ED the second byte may not exceed 9F, so A0 does not continue the sequence. Each of the
  // three bytes is then replaced on its own, unlike the cut-off sequence above, which gives one
  // replacement for two bytes.
  EXPECT_EQ(decodeUTF8Lossy(std::vector<uint8_t>{0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")
      << "a surrogate is not a character";
}

TEST(GPU3DContexts, The1025thContextIsOutOfMemory) {
  LayerRig rig;
  // Ids 1 to 1024 fill the table exactly. The refusal that follows is about the number of live
  // contexts, hence errOutOfMemory and not errInvalidContext.
  for (uint32_t id = 1; id <= 1024; ++id) ASSERT_EQ(rig.run(ctxCreate(id, 4)), P::okNoData);
  EXPECT_EQ(rig.run(ctxCreate(1025, 4)), P::errOutOfMemory);
}

TEST(GPU3DContexts, RendererFailureLeavesNoContext) {
  LayerRig rig;
  // The renderer's code must come back unchanged as the response type, and the layer may keep no
  // record of the context. A leftover entry would make the guest's retry with the same id fail as
  // already existing.
  rig.renderer->failCode = 0x1201;
  EXPECT_EQ(rig.run(ctxCreate(1, 4)), 0x1201u);
  EXPECT_EQ(rig.layer->contextCount(), 0);
}

TEST(GPU3DContexts, AttachAndDetachCallTheRendererOnlyOnChange) {
  LayerRig rig;
  rig.run(ctxCreate(1, 4));
  rig.run(create3D(7));
  rig.renderer->calls.clear();
  // Repeating an attach or a detach succeeds, but the renderer hears of it only when membership
  // changes: four requests lead to two calls.
  EXPECT_EQ(rig.run(ctxAttach(1, 7)), P::okNoData);
  EXPECT_EQ(rig.run(ctxAttach(1, 7)), P::okNoData);
  EXPECT_EQ(rig.run(ctxDetach(1, 7)), P::okNoData);
  EXPECT_EQ(rig.run(ctxDetach(1, 7)), P::okNoData);
  EXPECT_EQ(rig.renderer->calls, (std::vector<std::string>{"attach 7 1", "detach 7 1"}));
  EXPECT_EQ(rig.run(ctxAttach(2, 7)), P::errInvalidContext);
  EXPECT_EQ(rig.run(ctxAttach(1, 8)), P::errInvalidResource);
  // Attached again so that the destroy below has something to release. The renderer must see the
  // detach before destroyContext, while the context still exists on its side.
  rig.run(ctxAttach(1, 7));
  rig.renderer->calls.clear();
  EXPECT_EQ(rig.run(ctxDestroy(1)), P::okNoData);
  EXPECT_EQ(rig.renderer->calls, (std::vector<std::string>{"detach 7 1", "destroyContext 1"}));
  EXPECT_TRUE(rig.layer->owns(7)) << "destroying a context keeps its resources";
  EXPECT_EQ(rig.run(ctxDestroy(1)), P::errInvalidContext);
}

TEST(GPU3DResources, Create3DLimitsAndIds) {
  LayerRig rig;
  // Id 5 belongs to the 2D device. Both sides share one id space, so the layer has to refuse it
  // even though it holds no such resource itself.
  rig.ids2D = {5};
  struct Case {
    const char* name;
    std::vector<uint8_t> req;
    uint32_t expect;
  } cases[] = {
      {"width 16385", create3D(10, 16385), P::errInvalidParameter},
      {"height 0", create3D(10, 64, 0), P::errInvalidParameter},
      {"depth 2049", create3D(10, 64, 64, 2049), P::errInvalidParameter},
      {"array size 2049", create3D(10, 64, 64, 1, 2049), P::errInvalidParameter},
      {"last level 16", create3D(10, 64, 64, 1, 1, 16), P::errInvalidParameter},
      {"resource 0", create3D(0), P::errInvalidResource},
      {"a 2D id", create3D(5), P::errInvalidResource},
      {"width 16384, depth 0", create3D(11, 16384, 64, 0), P::okNoData},
      {"the same id again", create3D(11), P::errInvalidResource},
      {"short", create3D(12).length(71), P::errUnspec},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.run(c.req), c.expect) << c.name;
  // Only id 11 was created. Its width reaches the renderer as 16384, neither clamped nor rounded.
  EXPECT_EQ(rig.layer->resourceCount(), 1);
  EXPECT_EQ(rig.renderer->inner.resources3D.at(11).width, 16384u);
}

TEST(GPU3DResources, BackingAndTransfers) {
  LayerRig rig;
  rig.run(ctxCreate(1, 4));
  rig.run(create3D(7));
  EXPECT_EQ(rig.run(transfer3D(P::transferFromHost3D, 7, 1)), P::errInvalidParameter)
      << "nothing to read into before ATTACH_BACKING";
  // A transfer to the host is passed on even without backing; the layer insists on backing only
  // for the direction that writes into guest memory.
  EXPECT_EQ(rig.run(transfer3D(P::transferToHost3D, 7, 1)), P::okNoData);
  EXPECT_EQ(rig.run(transfer3D(P::transferToHost3D, 7, 2)), P::errInvalidContext);
  EXPECT_EQ(rig.run(transfer3D(P::transferToHost3D, 8, 1)), P::errInvalidResource);
  // The third argument is the entry count the request claims, independent of the list that
  // follows. Zero is refused, and so is a count of 2 with a single entry present.
  EXPECT_EQ(rig.run(attachBacking(7, {}, 0)), P::errInvalidParameter);
  EXPECT_EQ(rig.run(attachBacking(7, {}, 65537)), P::errInvalidParameter);
  EXPECT_EQ(rig.run(attachBacking(7, {{0x1000, 4096}}, 2)), P::errInvalidParameter)
      << "fewer entries than promised";
  EXPECT_EQ(rig.run(attachBacking(7, {{0x1000, 4096}, {0x8000, 100}})), P::okNoData);
  EXPECT_EQ(rig.renderer->inner.backings.at(7), (GuestRanges{{0x1000, 4096}, {0x8000, 100}}));
  EXPECT_TRUE(rig.layer->resource(7)->hasBacking);
  // Reading back works now that backing is attached, and context 0 is accepted although no such
  // context can be created. A nonzero context must exist, as the refusal of context 2 above shows.
  EXPECT_EQ(rig.run(transfer3D(P::transferFromHost3D, 7, 0)), P::okNoData);
  const auto& t = rig.renderer->inner.transfers.back();
  EXPECT_FALSE(t.toHost);
  EXPECT_EQ(t.t, (GPU3DTransfer{{1, 2, 3, 4, 5, 6}, 0x1000, 1, 256, 4096}));
  EXPECT_EQ(rig.run(detachBacking(7)), P::okNoData);
  EXPECT_FALSE(rig.layer->resource(7)->hasBacking);
  // The 2D transfer is rewritten as a 3D one: x 2 from offset 24, width 8 from 32, height 9 from
  // 36, data offset 512 from 40. The layer supplies z 0, depth 1, and zeros for the last three
  // fields, and it does so with the backing already detached.
  EXPECT_EQ(rig.run(Req(P::transferToHost2D, 56).put32(24, 2).put32(32, 8).put32(36, 9)
                        .put64(40, 512).put32(48, 7)),
            P::okNoData);
  EXPECT_EQ(rig.renderer->inner.transfers.back().t,
            (GPU3DTransfer{{2, 0, 0, 8, 9, 1}, 512, 0, 0, 0}));
}

TEST(GPU3DSubmit, ChecksThenHandsTheBytesOver) {
  LayerRig rig;
  rig.run(ctxCreate(1, 4));
  EXPECT_EQ(rig.run(submit(1, {1, 2, 3, 4}).put32(28, 1)), P::errInvalidParameter) << "padding";
  EXPECT_EQ(rig.run(submit(1, {1, 2, 3, 4}).put32(24, 5)), P::errInvalidParameter)
      << "size past the request";
  EXPECT_EQ(rig.run(submit(2, {1, 2, 3, 4})), P::errInvalidContext);
  EXPECT_EQ(rig.run(submit(1, {1, 2, 3, 4, 5, 6, 7, 8}).fence(4)), P::okNoData);
  ASSERT_EQ(rig.renderer->inner.submissions.size(), 1u);
  EXPECT_EQ(rig.renderer->inner.submissions[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Only the accepted stream counts: the three refused submits before it carried four bytes each
  // and add nothing to the 8.
  EXPECT_EQ(rig.layer->stats().submitBytes, 8);
  rig.renderer->failCode = 0x1205;
  // The fence is made only after the command succeeds, so the renderer's failure code is returned
  // and the guest's fence flag has no effect.
  EXPECT_EQ(rig.run(submit(1, {1, 2, 3, 4}).fence(5)), 0x1205u);
  EXPECT_FALSE(rig.layer->lastRequestCreatedFence()) << "failed commands make no fence";
}

// A guest that submits and transfers for as long as it likes, through the loopback renderer
// the runner falls back to: what the renderer keeps stays bounded and is the newest work.
TEST(GPU3DSubmit, ALongRunningGuestKeepsTheLoopbacksRecordsBounded) {
  auto renderer = std::make_shared<LoopbackGPU3DRenderer>(
      std::vector<GPU3DCapset>{GPU3DCapset{1, 2, {9, 9}}}, 4096);
  auto layer = VirtioGPU3DLayer::create(GPU3DConfig{256ull << 20, "loopback", std::nullopt, false},
                                        renderer, 4096);
  // Unlike the rig used elsewhere, this drives intercept() directly, with a callback that claims
  // no 2D ids. An empty answer, meaning the request was left alone, is mapped to 0 so that it
  // fails the okNoData checks.
  auto run = [&](const std::vector<uint8_t>& req) {
    auto a = layer->intercept(req, 0x9, [](uint32_t) { return false; });
    return a ? a->type : 0u;
  };
  ASSERT_EQ(run(ctxCreate(1)), P::okNoData);
  ASSERT_EQ(run(create3D(7)), P::okNoData);
  ASSERT_EQ(run(attachBacking(7, {{0x1000, 4096}})), P::okNoData);

  constexpr int kSubmits = 20000;
  std::vector<std::vector<uint8_t>> sent;  // the newest streams, as the guest sent them
  uint64_t transfers = 0;
  for (int i = 0; i < kSubmits; ++i) {
    // Mostly small streams, now and then one of 1.5 MiB, so both the count and the byte bound
    // come into play.
    size_t size = i % 997 == 0 ? (size_t{3} << 19) : size_t(4 + (i * 97) % 16384);
    // Filling with the low byte of i and putting the next byte in front makes streams tell their
    // index: i = 300 gives a first byte of 1 followed by 44s. With i below 65536 no two indices
    // share both bytes, and the size is at least 4, so index 0 exists.
    std::vector<uint8_t> stream(size, static_cast<uint8_t>(i));
    stream[0] = static_cast<uint8_t>(i >> 8);
    ASSERT_EQ(run(submit(1, stream).fence(uint64_t(i) + 1)), P::okNoData) << i;
    sent.push_back(std::move(stream));
    // The test keeps as many streams as the renderer may hold by count, dropping the oldest, so
    // whatever the renderer retains can be found at the end of this list.
    if (sent.size() > LoopbackGPU3DRenderer::keptRecords) sent.erase(sent.begin());
    if (i % 4 == 0) {
      // Context 0 included: the loopback accepts transfers for it.
      ASSERT_EQ(run(transfer3D(P::transferToHost3D, 7, i % 8 == 0 ? 0 : 1).put32(24, uint32_t(i))),
                P::okNoData);
      ++transfers;
    }
    // The bounds are checked after each round, not just at the end, so an overshoot that is
    // trimmed later would still be caught.
    size_t keptBytes = 0;
    for (const auto& s : renderer->submissions) keptBytes += s.bytes.size();
    ASSERT_LE(renderer->submissions.size(), LoopbackGPU3DRenderer::keptRecords) << i;
    ASSERT_LE(keptBytes, LoopbackGPU3DRenderer::keptSubmissionBytes) << i;
    ASSERT_LE(renderer->transfers.size(), LoopbackGPU3DRenderer::keptRecords) << i;
  }
  // The counters go on counting after old records are dropped, so they show the full number of
  // requests. Each submit carried a fence, and none may remain in the list.
  EXPECT_EQ(renderer->submitCount, uint64_t(kSubmits));
  EXPECT_EQ(renderer->transferCount, transfers);
  EXPECT_TRUE(renderer->fences.empty());

  // What is kept is the tail of what was sent, in order.
  const auto& kept = renderer->submissions;
  ASSERT_FALSE(kept.empty());
  ASSERT_LE(kept.size(), sent.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    // The byte bound can leave the renderer with fewer streams than the test kept, so the two
    // lists are aligned at their ends. With 5 sent and 3 kept, kept[0] is compared with sent[2].
    const auto& expected = sent[sent.size() - kept.size() + k];
    EXPECT_EQ(kept[k].context, 1u);
    EXPECT_TRUE(kept[k].bytes == expected) << "kept entry " << k << " of " << kept.size();
  }
  EXPECT_EQ(renderer->transfers.size(), LoopbackGPU3DRenderer::keptRecords);
  // The word put at offset 24 is the box's x. The last transfer was made at the highest multiple
  // of 4 below 20000, and 19999 / 4 * 4 gives 19996.
  EXPECT_EQ(renderer->transfers.back().t.box.x, uint32_t(kSubmits - 1) / 4 * 4);
  EXPECT_EQ(layer->stats().ok.at(P::submit3D), kSubmits);
}

TEST(GPU3DUnref, DetachesFromEveryContextThenUnrefsThenTellsTheDevice) {
  LayerRig rig;
  std::vector<uint32_t> unrefs;
  // The callback writes into the renderer's own call list, so one comparison can check its place
  // in the order: it must come last, after the renderer has let go of the resource.
  rig.layer->onResourceUnref = [&](uint32_t id) {
    unrefs.push_back(id);
    rig.renderer->calls.push_back("onResourceUnref " + std::to_string(id));
  };
  rig.run(ctxCreate(1, 4));
  rig.run(ctxCreate(2, 4));
  rig.run(create3D(7));
  rig.run(ctxAttach(1, 7));
  rig.run(ctxAttach(2, 7));
  rig.renderer->calls.clear();
  EXPECT_EQ(rig.run(unref(7)), P::okNoData);
  EXPECT_EQ(rig.renderer->calls, (std::vector<std::string>{"detach 7 1", "detach 7 2", "unref 7",
                                                           "onResourceUnref 7"}));
  EXPECT_FALSE(rig.layer->owns(7));
  EXPECT_TRUE(rig.layer->context(1)->resources.empty());
  EXPECT_EQ(rig.run(unref(7)), 0u) << "no longer the layer's";
}

TEST(GPU3DVsync, PseudoResourcesNeverReachTheRenderer) {
  LayerRig rig;
  rig.ids2D = {9};
  const uint32_t marker = VirtioGPU3DLayer::vsyncResourceFlags;
  // The marker in the flags is what makes this create a pseudo-resource. Its id still has to be
  // nonzero and unused by either side, as the refusals below show.
  EXPECT_EQ(rig.run(create3D(5, 1, 1, 1, 1, 0, marker)), P::okNoData);
  EXPECT_TRUE(rig.layer->isVsyncResource(5));
  EXPECT_EQ(rig.run(create3D(5, 1, 1, 1, 1, 0, marker)), P::errInvalidResource);
  EXPECT_EQ(rig.run(create3D(9, 1, 1, 1, 1, 0, marker)), P::errInvalidResource) << "a 2D id";
  EXPECT_EQ(rig.run(create3D(0, 1, 1, 1, 1, 0, marker)), P::errInvalidResource);
  EXPECT_EQ(rig.run(create3D(5, 1, 1, 1, 1, 0, marker), kBlobOnly), P::errUnspec)
      << "no filter without VIRGL";

  // A fenced transfer to a pseudo-resource is how the guest waits for vsync. The layer reports the
  // wait and makes no renderer fence; the same transfer without a fence is a plain success and
  // must clear the wait flag.
  EXPECT_EQ(rig.run(transfer3D(P::transferToHost3D, 5).fence(8)), P::okNoData);
  EXPECT_TRUE(rig.layer->lastRequestWasVsyncWait());
  EXPECT_FALSE(rig.layer->lastRequestCreatedFence());
  EXPECT_EQ(rig.run(transfer3D(P::transferToHost3D, 5)), P::okNoData);
  EXPECT_FALSE(rig.layer->lastRequestWasVsyncWait());
  // Backing and context requests on a pseudo-resource are accepted and do nothing. Context 1 does
  // not exist here, so the pseudo-resource must be recognised before the context is looked up.
  for (auto req : {attachBacking(5, {{0x1000, 4}}).bytes(), detachBacking(5).bytes(),
                   ctxAttach(1, 5).bytes(), ctxDetach(1, 5).bytes()}) {
    EXPECT_EQ(rig.run(req), P::okNoData);
  }
  EXPECT_EQ(rig.run(unref(5)), P::okNoData);
  EXPECT_FALSE(rig.layer->isVsyncResource(5));
  EXPECT_TRUE(rig.renderer->calls.empty());
  // The three failures are the duplicate id, the 2D id and id 0. The create without VIRGL is not
  // among them, since refusals for a missing feature are not counted.
  EXPECT_EQ(rig.layer->stats().failed.at(P::resourceCreate3D), 3) << "filter answers are counted";
}

TEST(GPU3DVsync, PseudoResourcesAreBoundedLikeResources) {
  LayerRig rig;
  const uint32_t marker = VirtioGPU3DLayer::vsyncResourceFlags;
  // Pseudo-resources cost the renderer nothing but still take memory in the layer, so a guest must
  // not be able to create them without limit.
  for (uint32_t id = 1; id <= VirtioGPU3DLayer::maxResources; ++id) {
    ASSERT_EQ(rig.run(create3D(id, 1, 1, 1, 1, 0, marker)), P::okNoData) << id;
  }
  const auto next = static_cast<uint32_t>(VirtioGPU3DLayer::maxResources + 1);
  EXPECT_EQ(rig.run(create3D(next, 1, 1, 1, 1, 0, marker)), P::errOutOfMemory);
  EXPECT_FALSE(rig.layer->isVsyncResource(next));
  EXPECT_EQ(rig.run(unref(1)), P::okNoData);
  EXPECT_EQ(rig.run(create3D(next, 1, 1, 1, 1, 0, marker)), P::okNoData) << "a freed slot is reused";
}

TEST(GPU3DScanout, SetScanoutAndFlushOfLayerResources) {
  LayerRig rig;
  rig.run(create3D(7));
  std::vector<std::vector<uint32_t>> scanouts, flushes;
  rig.layer->onScanout3D = [&](uint32_t s, uint32_t r, uint32_t x, uint32_t y, uint32_t w,
                               uint32_t h) { scanouts.push_back({s, r, x, y, w, h}); };
  rig.layer->onFlush3D = [&](uint32_t r, int x, int y, int w, int h) {
    flushes.push_back({r, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)});
  };
  // Scanout 1 is refused and must not reach the callback, which is why the list below holds a
  // single entry, for scanout 0.
  EXPECT_EQ(rig.run(setScanout(7, 1)), P::errInvalidScanout);
  EXPECT_EQ(rig.run(setScanout(7)), P::okNoData);
  EXPECT_EQ(rig.run(flush(7)), P::okNoData);
  EXPECT_EQ(scanouts, (std::vector<std::vector<uint32_t>>{{0, 7, 0, 0, 64, 32}}));
  EXPECT_EQ(flushes, (std::vector<std::vector<uint32_t>>{{7, 0, 0, 64, 32}}));
}

TEST(GPU3DReset, DestroysEverythingButKeepsStatisticsAndCallbacks) {
  LayerRig rig;
  bool unrefCalled = false;
  rig.layer->onResourceUnref = [&](uint32_t) { unrefCalled = true; };
  rig.run(ctxCreate(1, 4));
  rig.run(ctxCreate(2, 4));
  rig.run(create3D(7));
  rig.run(create3D(8));
  // A blob, a pseudo-resource and an attached resource are added so that reset has each kind of
  // state to clear.
  rig.run(createBlob(9, 1, 2, 1, 4096));
  rig.run(create3D(3, 1, 1, 1, 1, 0, VirtioGPU3DLayer::vsyncResourceFlags));
  rig.run(ctxAttach(1, 7));
  rig.renderer->calls.clear();
  const auto before = rig.layer->stats();
  rig.layer->reset();
  // Compared as a multiset because the order of the calls is not part of the contract. No "detach
  // 7 1" is expected although 7 is attached: destroying the context covers it. The pseudo-resource
  // 3 leads to no call.
  std::multiset<std::string> calls(rig.renderer->calls.begin(), rig.renderer->calls.end());
  EXPECT_EQ(calls, (std::multiset<std::string>{"destroyContext 1", "destroyContext 2", "unref 7",
                                               "unref 8", "unref 9"}));
  EXPECT_EQ(rig.layer->contextCount(), 0);
  EXPECT_EQ(rig.layer->resourceCount(), 0);
  EXPECT_FALSE(rig.layer->isVsyncResource(3));
  EXPECT_EQ(rig.layer->hostBlobBytes(), 0u);
  // Reset drops the resources without telling the device through onResourceUnref, and the
  // statistics must equal the copy taken just before it.
  EXPECT_FALSE(unrefCalled);
  EXPECT_EQ(rig.layer->stats(), before);
}

}  // namespace
}  // namespace davoz::gpu3dtest
