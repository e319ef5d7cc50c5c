// The periodic summary line and the capped rejection lines of the 3D layer.
#include <gtest/gtest.h>

#include "vmm/gpu3d/tests/GPU3DTestSupport.h"

namespace davoz::gpu3dtest {
namespace {

TEST(GPU3DStatsLines, RejectionLinesNameTheResourceAndStopAt500) {
  LayerRig rig;
  // Rejection lines are off by default. The first three requests succeed and write nothing, so the
  // four lines below belong to the four refusals.
  rig.layer->logRejects = true;
  rig.run(ctxCreate(1, 4));
  rig.run(createBlob(7, 1, 2, 1, 65536));
  rig.run(create3D(8));
  // Offset 3 is not a multiple of the rig's 4096-byte page, so the mapping is refused.
  rig.run(mapBlob(7, 3));
  rig.run(transfer3D(P::transferFromHost3D, 8));
  rig.run(attachBacking(8, {}, 0).put32(28, 0));
  rig.run(ctxCreate(0));
  ASSERT_EQ(rig.lines.size(), 4u);
  EXPECT_EQ(rig.lines[0],
            "[gpu3d] reject map_blob ctx=0 res=7 kind=blob(mem: 2, flags: 1, size: 65536) "
            "err=0x1205");
  EXPECT_EQ(rig.lines[1], "[gpu3d] reject from_host_3d ctx=0 res=8 kind=classic err=0x1205");
  EXPECT_EQ(rig.lines[2], "[gpu3d] reject attach_backing ctx=0 res=8 kind=classic entries=0 err=0x1205");
  // The res=4 here is no resource. The line prints the field at offset 24, which in a context
  // creation holds the length of the name, and "test" has 4 letters.
  EXPECT_EQ(rig.lines[3], "[gpu3d] reject ctx_create ctx=0 res=4 kind=none err=0x1204");
  // Four refusals are already written, so 496 of these 600 still get a line and the other 104 are
  // dropped.
  for (int i = 0; i < 600; ++i) rig.run(ctxCreate(0));
  EXPECT_EQ(rig.lines.size(), 500u) << "the 501st refusal writes nothing";
}

TEST(GPU3DStatsLines, NoRejectionLinesUnlessAskedFor) {
  LayerRig rig;
  rig.run(ctxCreate(0));
  EXPECT_TRUE(rig.lines.empty());
}

TEST(GPU3DStatsLines, SummaryAtMostOncePerIntervalAndOnlyWhenCounting) {
  LayerRig rig;
  base::TestClock clock;
  // The layer keeps a pointer to the test clock, and it has to be set before the first counted
  // request, which writes a summary straight away.
  rig.layer->clock = &clock;
  rig.layer->statsLogInterval = 5;
  rig.layer->extraStats = [] { return std::string("scanout: x"); };
  rig.run(ctxCreate(1, 4));
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0], "[gpu3d] stats: ctx_create=1 fences=0/0 submit_bytes=0 scanout: x");
  // The clock moves in nanoseconds and the interval is in seconds: 4 seconds have passed, short of
  // the 5. The refused request that follows writes nothing but is still counted.
  clock.advance(4'000'000'000);
  rig.run(ctxCreate(0));
  EXPECT_EQ(rig.lines.size(), 1u);
  clock.advance(60'000'000'000);
  EXPECT_EQ(rig.lines.size(), 1u) << "time alone writes nothing";
  // By now 64 seconds have passed and a summary is due, but only a request the layer handles can
  // trigger it. There is no timer behind it.
  rig.run(Req(0x100));
  EXPECT_EQ(rig.lines.size(), 1u) << "requests the layer leaves are not counted";
  rig.run(ctxCreate(0));
  ASSERT_EQ(rig.lines.size(), 2u);
  // The 2 includes the refusal made during the quiet interval, so holding a line back loses no
  // counts.
  EXPECT_EQ(rig.lines[1],
            "[gpu3d] stats: ctx_create=1 fences=0/0 submit_bytes=0 failed: ctx_create=2 scanout: x");
}

TEST(GPU3DStatsLines, TheLayerTakesItsSwitches) {
  // Hands out no host pointer at all, so making a layer must work without touching guest memory.
  struct NoMemory : GuestMemory {
    std::optional<uint8_t*> hostPointer(uint64_t, int64_t) override { return std::nullopt; }
  } memory;
  // The 0.5 row makes sure that a fraction of a second is not rounded away.
  struct Case {
    double interval;
    bool rejects;
  } cases[] = {{0, false}, {5, true}, {0.5, false}};
  for (const auto& c : cases) {
    GPU3DSettings settings;
    settings.enabled = true;
    settings.statsInterval = c.interval;
    settings.logRejects = c.rejects;
    auto layer = VirtioGPU3DLayer::make(settings, memory);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->statsLogInterval, c.interval);
    EXPECT_EQ(layer->logRejects, c.rejects);
    EXPECT_EQ(layer->capsetCount(), 0u) << "the loopback renderer offers no capsets";
  }
  // With 3D not enabled, make returns nothing instead of an idle layer.
  EXPECT_FALSE(VirtioGPU3D::make(GPU3DSettings{}, memory));
}

}  // namespace
}  // namespace davoz::gpu3dtest
