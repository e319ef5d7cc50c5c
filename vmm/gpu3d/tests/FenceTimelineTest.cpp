// Fence timelines: which completions the layer keeps, and in which order it gives them back.
#include <gtest/gtest.h>

#include "vmm/gpu3d/tests/GPU3DTestSupport.h"

namespace davoz::gpu3dtest {
namespace {

using Completion = VirtioGPU3D::Completion;

// Leaves each fence outstanding until a test retires it by hand, so a kept completion can be seen
// waiting. The contexts use capset 4, one of the two that LayerRig offers, and exist before a test
// starts. The wake callback captures this, so a rig must not be copied or moved.
struct FenceRig : LayerRig {
  int wakes = 0;
  FenceRig() {
    // With immediate retirement the loopback renderer would report a fence inside createFence, and
    // no completion would ever have to wait.
    renderer->inner.retireImmediately = false;
    layer->onDeferredReady = [this] { ++wakes; };
    run(ctxCreate(1, 4));
    run(ctxCreate(3, 4));
  }
  // Runs a request through the layer and offers its completion as the device does.
  bool post(const Req& req, uint16_t head, bool hold = false) {
    // A code of 0 means the layer left the request to the 2D device, so the device's own success
    // answer is put in its place on the next line. The result is true when the layer keeps the
    // completion, and false when the caller has to return it at once.
    uint32_t code = run(req);
    return layer->deferCompletion(req.bytes(), code ? code : P::okNoData, head, 24, hold);
  }
  void retire(uint32_t ctx, std::optional<uint8_t> ring, uint64_t id) {
    // Calls the sink the layer installed in the renderer directly, so a test can report a context,
    // ring and id that no request ever created.
    renderer->fenceRetired()(ctx, ring, id);
  }
};

TEST(GPU3DFences, UnfencedAndFailedRequestsAreNotKept) {
  FenceRig rig;
  EXPECT_FALSE(rig.post(submit(1, {1, 2, 3, 4}), 1));
  EXPECT_FALSE(rig.post(unref(77).fence(5), 2)) << "left to the device, nothing waiting";
  // Context 1 exists but resource 99 does not, so the request fails although it carries a fence.
  // An error answer goes back at once, fence or not.
  Req bad = ctxAttach(1, 99).fence(6);
  EXPECT_EQ(rig.run(bad), P::errInvalidResource);
  EXPECT_FALSE(rig.layer->deferCompletion(bad.bytes(), P::errInvalidResource, 3, 24, false));
  // Twenty bytes are fewer than the 24-byte header. The flag bytes are all ones, so code that
  // looked at the flags before the length would take this for a fenced request.
  EXPECT_FALSE(rig.layer->deferCompletion(std::vector<uint8_t>(20, 0xFF), 0x1100, 4, 24, false));
  EXPECT_EQ(rig.layer->pendingCompletionCount(), 0);
}

TEST(GPU3DFences, ARingFenceIsKeptUntilItsReport) {
  FenceRig rig;
  // The request that creates context 5 can itself carry a fence on ring 2 of that context.
  EXPECT_TRUE(rig.post(ctxCreate(5, 4).ring(2).fence(9), 1));
  EXPECT_TRUE(rig.layer->takeCompleted().empty());
  rig.retire(5, 2, 9);
  EXPECT_EQ(rig.wakes, 1);
  EXPECT_EQ(rig.layer->takeCompleted(), (std::vector<Completion>{{1, 24}}));
  EXPECT_EQ(rig.layer->lastRetiredFence(5, 2), 9u);
  // A ring's retired value is stored under context * 256 + ring, here 5 * 256 + 2 = 1282.
  EXPECT_EQ(rig.layer->retiredFences().count(5 * 256 + 2), 1u);
}

TEST(GPU3DFences, AFenceRetiredInsideCreateIsNotKept) {
  FenceRig rig;
  // Now the report arrives while the layer is still creating the fence, before deferCompletion is
  // asked. The timeline has then already reached the id, so keeping the completion would leave it
  // waiting for a report that has already come.
  rig.renderer->inner.retireImmediately = true;
  EXPECT_FALSE(rig.post(submit(1, {1, 2, 3, 4}).ring(0).fence(4), 1));
  EXPECT_FALSE(rig.post(submit(1, {1, 2, 3, 4}).fence(5), 2));
  EXPECT_EQ(rig.wakes, 0) << "nothing was waiting";
  EXPECT_EQ(rig.layer->stats().fencesRetired, 2);
}

TEST(GPU3DFences, DeviceCommandsQueueBehindAWaitingGlobalFence) {
  FenceRig rig;
  EXPECT_TRUE(rig.post(submit(1, {1, 2, 3, 4}).fence(10), 1));
  // The layer does not handle this type, so run gives 0, yet its fence shares the global timeline
  // with the submit before it. Answering it first would show the guest fence 11 complete before
  // fence 10.
  Req twoD = Req(0x105, 56).fence(11);  // a 2D command of the device
  EXPECT_EQ(rig.run(twoD), 0u);
  EXPECT_TRUE(rig.layer->deferCompletion(twoD.bytes(), P::okNoData, 2, 24, false));
  EXPECT_TRUE(rig.layer->takeCompleted().empty());
  // The report covers 10 but not 11. Head 2 still comes out, right behind head 1, because it was
  // waiting for its place in the queue and not for a report of its own.
  rig.retire(1, std::nullopt, 10);
  EXPECT_EQ(rig.layer->takeCompleted(), (std::vector<Completion>{{1, 24}, {2, 24}}));
  EXPECT_FALSE(rig.layer->deferCompletion(twoD.bytes(), P::okNoData, 3, 24, false))
      << "nothing waiting: returned at once";
}

TEST(GPU3DFences, RingsAreIndependentAndRetiredValuesAreMaxima) {
  FenceRig rig;
  EXPECT_TRUE(rig.post(submit(1, {1, 2, 3, 4}).ring(0).fence(10), 1));
  EXPECT_TRUE(rig.post(submit(1, {1, 2, 3, 4}).ring(1).fence(3), 2));
  // Ring 1 finishes while ring 0 of the same context still waits for fence 10, so head 2 comes
  // back before head 1.
  rig.retire(1, 1, 3);
  EXPECT_EQ(rig.layer->takeCompleted(), (std::vector<Completion>{{2, 24}}));

  EXPECT_TRUE(rig.post(submit(3, {1, 2, 3, 4}).ring(4).fence(5), 3));
  EXPECT_TRUE(rig.post(submit(3, {1, 2, 3, 4}).ring(4).fence(6), 4));
  // A single report of 6 also completes fence 5 on that ring, and both heads come back in the
  // order they were posted.
  rig.retire(3, 4, 6);
  rig.retire(3, 4, 2);  // an older report never lowers the value
  EXPECT_EQ(rig.layer->takeCompleted(), (std::vector<Completion>{{3, 24}, {4, 24}}));
  EXPECT_EQ(rig.layer->lastRetiredFence(3, 4), 6u);
  // The one left is head 1, still waiting for fence 10 on ring 0 of context 1.
  EXPECT_EQ(rig.layer->pendingCompletionCount(), 1);
}

TEST(GPU3DFences, HoldsBlockTheirTimelineUntilReleased) {
  FenceRig rig;
  rig.run(create3D(5, 1, 1, 1, 1, 0, VirtioGPU3DLayer::vsyncResourceFlags));
  // The last argument holds this completion, so a fence report alone can't let it go.
  EXPECT_TRUE(rig.post(transfer3D(P::transferToHost3D, 5).fence(7), 1, true));
  EXPECT_TRUE(rig.post(submit(1, {1, 2, 3, 4}).fence(8), 2));
  // Fence 8 is reported, and its value is past 7 too, but the held head 1 stands first on the
  // global timeline and keeps head 2 back with it.
  rig.retire(1, std::nullopt, 8);
  EXPECT_TRUE(rig.layer->takeCompleted().empty()) << "behind the held vsync wait";
  EXPECT_EQ(rig.layer->heldCompletionCount(), 1);
  // Releasing 0 frees nothing. Releasing 1 then frees head 1, and head 2 follows without a new
  // report because fence 8 was already retired.
  rig.layer->releaseHeld(0);
  EXPECT_EQ(rig.layer->heldCompletionCount(), 1);
  rig.layer->releaseHeld(1);
  EXPECT_EQ(rig.layer->takeCompleted(), (std::vector<Completion>{{1, 24}, {2, 24}}));

  EXPECT_TRUE(rig.post(transfer3D(P::transferToHost3D, 5).fence(9), 3, true));
  EXPECT_TRUE(rig.post(transfer3D(P::transferToHost3D, 5).fence(10), 4, true));
  // An argument larger than the two completions being held is accepted and clears both.
  rig.layer->releaseHeld(5);
  EXPECT_EQ(rig.layer->heldCompletionCount(), 0);
}

TEST(GPU3DFences, RinglessReportsAreKeptPerContextAndGlobally) {
  FenceRig rig;
  // Ringless reports update two values: one for the context and one global maximum. After 12 from
  // context 3 and 7 from context 1, the contexts stand at 12 and 7 and the global timeline stays
  // at 12.
  rig.retire(3, std::nullopt, 12);
  rig.retire(1, std::nullopt, 7);
  EXPECT_EQ(rig.layer->lastRetiredFence(3, std::nullopt), 12u);
  EXPECT_EQ(rig.layer->lastRetiredFence(1, std::nullopt), 7u);
  // No ring and ring 0 are different timelines, so the ringless report leaves ring 0 without a
  // value.
  EXPECT_FALSE(rig.layer->lastRetiredFence(1, 0));
  // Context 1 has reached only 7 itself, but a ringless fence is measured against the global
  // value: 11 is below 12, so it counts as done.
  EXPECT_FALSE(rig.post(submit(1, {1, 2, 3, 4}).fence(11), 1)) << "global timeline is at 12";
}

TEST(GPU3DFences, ResetDropsPendingAndRetiredState) {
  FenceRig rig;
  EXPECT_TRUE(rig.post(submit(1, {1, 2, 3, 4}).fence(10), 1));
  // A ring 0 report leaves a retired value behind without releasing the ringless fence 10, so the
  // reset has both kinds of state to drop.
  rig.retire(1, 0, 4);
  rig.layer->reset();
  EXPECT_EQ(rig.layer->pendingCompletionCount(), 0);
  EXPECT_TRUE(rig.layer->retiredFences().empty());
  EXPECT_EQ(rig.layer->stats().fencesRetired, 1) << "the retire count survives";
  // The count is taken after the reset, so the check covers just the late report below, whatever
  // the earlier steps did.
  const int wakes = rig.wakes;
  rig.retire(1, std::nullopt, 10);
  EXPECT_EQ(rig.wakes, wakes) << "nothing pending after reset";
}

TEST(GPU3DFences, ReportsAfterTheLayerIsGoneAreDropped) {
  // Built without a rig because the renderer has to outlive the layer here.
  auto renderer = std::make_shared<LoopbackGPU3DRenderer>(std::vector<GPU3DCapset>{}, 4096);
  auto layer = VirtioGPU3DLayer::create(GPU3DConfig{}, renderer, 4096);
  // This copy of the sink stands for a renderer that still holds the callback when the layer is
  // destroyed on the next lines.
  auto sink = renderer->fenceRetired();
  ASSERT_TRUE(sink);
  layer.reset();
  sink(1, 0, 5);  // must not reach the destroyed layer
  // Destroying the layer also takes its sink out of the renderer, so a later lookup finds none.
  EXPECT_FALSE(renderer->fenceRetired());
}

}  // namespace
}  // namespace davoz::gpu3dtest
