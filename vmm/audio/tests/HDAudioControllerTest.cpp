/*
 * Exercises the controller through its registers as a guest driver would: reset, the command and
 * response rings, immediate commands, interrupts and the wall clock. Most tests take the
 * controller out of reset, start the rings if they send verbs through them, and then compare
 * register reads with the interrupt changes or MSI messages the fixture has recorded. The last
 * test uses no fixture and checks by thread count that a controller's worker ends with it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/testing/Threads.h"
#include "vmm/audio/tests/HDAFixture.h"

namespace davoz {
namespace {

using testsupport::HDADriver;

TEST(HDAudioControllerTest, TraceFollowsTheControllersOwnSwitch) {
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace);
    HDAFixture f(false, true, trace);
    f.drv.reset();
    ::testing::internal::CaptureStderr();
    f.drv.immediate(HDADriver::verb(1, 0xF00, 4));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Node 1 sits at bit 20, the verb 0xF00 at bit 8 and the parameter 4 in the low byte, which
    // gives 1f0004. Comparing the search result with the switch covers both the printed and the
    // silent case.
    EXPECT_EQ(err.find("icmd 1f0004 -> 20004") != std::string::npos, trace) << err;
  }
}

TEST(HDAudioController, IdentityAndCapabilities) {
  HDAFixture f(true);
  EXPECT_EQ(f.hda->vendorID(), 0x1B36);
  EXPECT_EQ(f.hda->deviceID(), 0x0030);
  EXPECT_EQ(f.hda->classCode(), 0x040300u);
  EXPECT_EQ(f.hda->barSizes()[0], 0x4000u);
  ASSERT_EQ(f.hda->capabilities().size(), 1u);
  EXPECT_EQ(f.hda->capabilities()[0]->capID(), 5);
  HDAFixture noMSI(false);
  EXPECT_TRUE(noMSI.hda->capabilities().empty());
}

TEST(HDAudioController, ResetReportsTheCodecAndWakeRaisesTheInterrupt) {
  HDAFixture f;
  EXPECT_EQ(f.drv.read(0x08), 0u) << "held in reset";
  f.drv.write(0x20, 0xC0000000);  // GIE | CIE
  // Both enables are set while the controller is still in reset, so that the codec's report on
  // leaving reset already finds them and raises the line.
  f.drv.write(0x0C, 1, 2);        // WAKEEN bit 0
  f.drv.write(0x08, 1);
  EXPECT_EQ(f.drv.read(0x0E, 2), 1u);
  EXPECT_EQ(f.drv.read(0x24), 0xC0000000u);
  EXPECT_EQ(f.irqChanges, (std::vector<bool>{true}));
  f.drv.write(0x0E, 1, 2);  // STATESTS W1C
  EXPECT_EQ(f.drv.read(0x0E, 2), 0u);
  EXPECT_EQ(f.irqChanges, (std::vector<bool>{true, false}));
}

TEST(HDAudioController, SubDwordReadsAndConstants) {
  HDAFixture f;
  f.drv.reset();
  struct Case {
    uint64_t offset;
    int size;
    uint64_t value;
  } cases[] = {{0x0E, 2, 1},           {0x4E, 1, 0x42},          {0x02, 2, 0x0100},
               {0x00, 4, 0x01004401}, {0x04, 4, 0x001D003C},    {0x18, 4, 0x00180030},
               {0x5E, 1, 0x42},       {0x10, 4, 0},             {0x1000, 4, 0},
               {0x80 + 0x0C, 4, 0x00040000}, {0x80 + 0x10, 4, 0x001100FF},
               {0x03, 2, 0x01}};  // the second byte lies beyond the dword and reads 0
  for (const Case& c : cases) EXPECT_EQ(f.drv.read(c.offset, c.size), c.value) << std::hex << c.offset;
  EXPECT_EQ(f.hda->barRead(1, 0, 4), 0u);
  // An 8-byte read joins two registers, with the one at the lower offset in the low half.
  EXPECT_EQ(f.drv.read(0x00, 8), 0x001D003C01004401ull);
}

TEST(HDAudioController, CORBReadPointerResetReadsBackUntilCleared) {
  HDAFixture f;
  f.drv.reset();
  f.drv.write(0x48, 5, 2);
  f.drv.write(0x4A, 0x8000, 2);
  // The dword at 0x48 holds the write pointer in its low half and the read pointer in its high
  // half, so bit 15 written at 0x4A shows up as bit 31.
  EXPECT_EQ(f.drv.read(0x48), 0x80000005u);
  f.drv.write(0x4A, 0, 2);
  EXPECT_EQ(f.drv.read(0x48), 0x00000005u);
}

TEST(HDAudioController, ResponsesAndTheirInterruptFlagFollowRINTCNT) {
  struct Case {
    uint8_t rintcnt;
    int messages;  // MSI messages: one per raised flag batch
  } cases[] = {{0, 1}, {4, 1}};
  for (const Case& c : cases) {
    HDAFixture f(true);
    f.drv.reset();
    f.enableMSI();
    f.drv.write(0x20, 0xC0000000);
    f.drv.startRings(c.rintcnt);
    std::vector<uint32_t> verbs;
    for (int i = 0; i < 10; ++i) verbs.push_back(HDADriver::verb(0, 0xF00, 0));
    // The ten verbs are submitted as one batch. With a count of 4 the responses pass the threshold
    // twice, yet a single message is expected, the same as with a count of 0.
    auto responses = f.drv.commands(verbs);
    ASSERT_EQ(responses.size(), 10u);
    for (uint32_t r : responses) EXPECT_EQ(r, 0x1AF40022u);
    EXPECT_EQ(f.drv.read(0x5D, 1) & 1, 1u);
    EXPECT_EQ(int(f.messages.size()), c.messages) << int(c.rintcnt);
  }
}

TEST(HDAudioController, RINTCNTFourFlagsAfterTheFourthAndEighthResponse) {
  HDAFixture f;
  f.drv.reset();
  f.drv.startRings(4);
  // Three verbs stay below the count of 4, so the flag seen next must come from the ring running
  // empty.
  std::vector<uint32_t> verbs(3, HDADriver::verb(0, 0xF00, 0));
  f.drv.commands(verbs);
  EXPECT_EQ(f.drv.read(0x5D, 1) & 1, 1u) << "an emptied CORB flags even below the threshold";
  f.drv.write(0x5D, 1, 1);
  EXPECT_EQ(f.drv.read(0x5D, 1) & 1, 0u);
  // Without DMAEN the responses are dropped: the write pointer stays.
  f.drv.write(0x5C, 0, 1);
  f.drv.commands(verbs);
  // The 3 comes from the first batch; storing the second one as well would have moved the pointer
  // to 6.
  EXPECT_EQ(f.drv.read(0x58, 2), 3u);
}

TEST(HDAudioController, AVerbForAnotherCodecGetsNoResponse) {
  HDAFixture f;
  f.drv.reset();
  f.drv.startRings(0);
  uint32_t v = HDADriver::verb(0, 0xF00, 0, 1);
  EXPECT_TRUE(f.drv.commands(std::span<const uint32_t>(&v, 1)).empty());
  // The entry is consumed even though nobody answers, so an unanswered verb cannot hold up the
  // ring.
  EXPECT_EQ(f.drv.read(0x4A, 2), 1u) << "CORBRP advanced";
}

TEST(HDAudioController, ImmediateCommandCompletesWithinTheWrite) {
  HDAFixture f;
  f.drv.reset();
  // Global, controller and stream interrupts are all enabled, so the empty change list at the end
  // shows that an immediate command raises none of them.
  f.drv.write(0x20, 0xC00000FF);
  // The response gives the first child node in bits 16 to 23 and the number of children in the low
  // byte: four nodes starting at 2.
  EXPECT_EQ(f.drv.immediate(HDADriver::verb(1, 0xF00, 4)), 0x00020004u);
  EXPECT_EQ(f.drv.read(0x68, 2), 0u) << "IRV cleared by the driver";
  EXPECT_TRUE(f.irqChanges.empty());
}

TEST(HDAudioController, CodecTablesThroughTheCORB) {
  HDAFixture f;
  f.drv.reset();
  f.drv.startRings(0);
  EXPECT_EQ(f.drv.command(HDADriver::verb(0, 0xF00, 0x04)), 0x00010001u);
  EXPECT_EQ(f.drv.command(HDADriver::verb(2, 0xF00, 0x09)), 0x00000011u);
  f.drv.command(HDADriver::verb(2, 0x706, 0x10));
  EXPECT_EQ(f.drv.command(HDADriver::verb(2, 0xF06, 0)), 0x10u);
  // The stream tag is the upper nibble of the converter binding, so 0x10 means tag 1, channel 0.
  EXPECT_EQ(f.hda->codec().dacStreamTag(), 1);
}

TEST(HDAudioController, MSISendsAMessagePerBatchWhileINTxFollowsTheLevel) {
  HDAFixture msi(true);
  msi.drv.reset();
  msi.enableMSI();
  msi.drv.write(0x20, 0xC0000000);
  msi.drv.startRings(0);
  msi.drv.command(HDADriver::verb(0, 0xF00, 0));
  msi.drv.command(HDADriver::verb(0, 0xF00, 0));  // level still high: a second message
  ASSERT_EQ(msi.messages.size(), 2u);
  EXPECT_EQ(msi.messages[0], (std::pair<uint64_t, uint32_t>{0x08020040, 0x101}));
  EXPECT_TRUE(msi.irqChanges.empty());

  HDAFixture intx(true);  // capability present but not enabled: INTx
  intx.drv.reset();
  intx.drv.write(0x20, 0xC0000000);
  intx.drv.startRings(0);
  intx.drv.command(HDADriver::verb(0, 0xF00, 0));
  intx.drv.command(HDADriver::verb(0, 0xF00, 0));
  // The response flag is not cleared between the two commands, so the level stays high and just
  // one change is recorded.
  EXPECT_EQ(intx.irqChanges, (std::vector<bool>{true}));
  EXPECT_TRUE(intx.messages.empty());
  // MSI taking over drops the line once.
  intx.enableMSI();
  intx.drv.write(0x5D, 1, 1);  // clear RINTFL: level low
  EXPECT_EQ(intx.irqChanges, (std::vector<bool>{true, false}));
}

TEST(HDAudioController, ControllerResetClearsRegistersCodecAndTheOutputRing) {
  HDAFixture f;
  f.drv.reset();
  f.drv.startRings(0);
  // The binding and the frames written next give the codec and the output ring state to lose;
  // otherwise the checks after the reset would prove nothing.
  f.drv.command(HDADriver::verb(2, 0x706, 0x10));
  int16_t frames[4] = {1, 2, 3, 4};
  f.out->write(frames, 2);
  f.drv.write(0x08, 0);
  EXPECT_EQ(f.drv.read(0x40), 0u);
  // The size byte 0x42 in this dword survives the reset, while the run bit set by starting the
  // rings is gone.
  EXPECT_EQ(f.drv.read(0x4C), 0x00420000u);
  EXPECT_EQ(f.hda->codec(), HDACodec{});
  EXPECT_EQ(f.out->availableFrames(), 0);
  f.drv.write(0x08, 1);
  EXPECT_EQ(f.drv.read(0x0E, 2), 1u) << "codec 0 reported again";
}

TEST(HDAudioController, WallClockCounts24MHz) {
  HDAFixture f;
  auto a = static_cast<uint32_t>(f.drv.read(0x30));
  f.clock.advance(1'000'000);
  // 0x2030 is an alias of the counter at 0x30. One millisecond at 24 MHz is 24000 ticks, and the
  // 32-bit difference stays right if the counter wraps. The controller is never taken out of reset
  // here, so the clock must run without that.
  auto b = static_cast<uint32_t>(f.drv.read(0x2030));
  EXPECT_EQ(b - a, 24000u);
}

TEST(HDAudioController, ARingOutsideRAMSkipsEntriesButAdvancesPointers) {
  HDAFixture f;
  f.drv.reset();
  f.drv.write(0x40, 0x1000);  // CORB outside RAM
  f.drv.write(0x50, 0x2000);
  f.drv.write(0x5C, 2, 1);
  f.drv.write(0x4C, 2, 1);
  // Moving the write pointer is what starts processing, so it comes after the ring addresses and
  // both DMA enables.
  f.drv.write(0x48, 3, 2);
  EXPECT_EQ(f.drv.read(0x4A, 2), 3u);
  EXPECT_EQ(f.drv.read(0x58, 2), 0u) << "skipped entries write no response";
}

}  // namespace
}  // namespace davoz

namespace davoz {
namespace {

// Counts by thread name, so callers compare with a count taken beforehand and do not assume zero.
int workerThreads() { return base::testing::threadsNamed("kelto.hda-dma"); }

// Whether the worker count is back to `before`; a worker that was not joined waits for work and
// stays counted.
bool workerGone(int before) { return base::testing::threadsSettleAt("kelto.hda-dma", before); }

// The worker does not keep its controller alive: releasing the last reference, with or
// without shutdown first, wakes the idle worker and joins it. Over and over in one process.
TEST(HDAudioController, ReleasingTheControllerJoinsItsWorker) {
  testsupport::FakeGuestRAM ram(HDAFixture::kRAMBase, HDAFixture::kRAMSize);
  const int before = workerThreads();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto hda = std::make_shared<HDAudioController>(ram, std::make_shared<AudioRing>(4096, 2), nullptr, false, true);
    hda->startWorker();
    ASSERT_TRUE(hda->workerStarted());
    // The thread names itself once it runs.
    for (int i = 0; i < 500 && workerThreads() != before + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(workerThreads(), before + 1);
    // Odd rounds shut down first and even rounds rely on the release alone. After a shutdown the
    // release must still work and leave the count unchanged.
    if (round % 2) {
      hda->shutdown();
      EXPECT_TRUE(workerGone(before));
    }
    hda.reset();
    EXPECT_TRUE(workerGone(before));
  }
}

}  // namespace
}  // namespace davoz
