/*
 * Saves a controller that has been put to work, restores the payload into another one and checks
 * that state, errors and the first steps after resuming are right. HDATraits plugs the controller
 * into the shared conformance suite, and its exercise() also prepares the sources for the tests
 * here. Restoring and resuming are separate: restore fills in state without running callbacks, and
 * snapshotResumed then signals demand, raises the interrupt or starts the worker.
 */
#include <gtest/gtest.h>

#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/audio/tests/HDAFixture.h"

namespace davoz {
namespace {

using testsupport::HDADriver;

// Devices of the conformance suite share one RAM so that restored pointers stay meaningful.
testsupport::FakeGuestRAM& sharedRAM() {
  // Built on first use and kept until the process ends, so it outlives the devices that refer to
  // it.
  static testsupport::FakeGuestRAM ram(HDAFixture::kRAMBase, HDAFixture::kRAMSize);
  return ram;
}

struct HDATraits {
  using Device = HDAudioController;
  // No rings and no automatic clock: streams move only when a test calls stepStreams, which keeps
  // saved payloads repeatable.
  static std::shared_ptr<HDAudioController> make() {
    return std::make_shared<HDAudioController>(sharedRAM(), nullptr, nullptr, true, false);
  }
  // Touches the command rings, the codec, the immediate command path and a running output stream,
  // so that the payload differs from a fresh device in many fields.
  static void exercise(HDAudioController& hda) {
    testsupport::GuestRAM ram(sharedRAM(), HDAFixture::kRAMBase, HDAFixture::kRAMBase + HDAFixture::kRAMSize);
    HDADriver drv(hda, ram);
    drv.reset();
    // The top two bits enable interrupts globally and for the controller; 0xF0 adds streams 4 to
    // 7, which includes stream 5 used below.
    drv.write(0x20, 0xC00000F0);
    drv.startRings(4);
    drv.command(HDADriver::verb(2, 0x706, 0x10));
    drv.command(HDADriver::verb(3, 0x71E, 0xAB));
    drv.command(HDADriver::verb(1, 0x705, 3));
    drv.immediate(HDADriver::verb(0, 0xF00, 0));
    auto buffers = drv.allocBuffers(2, 4096);
    drv.setUpStream(5, buffers, 0x0011, 1);
    drv.run(5, true, 0x4);
    // The first pass only anchors the stream clock; the second, 10 ms later, moves data.
    hda.stepStreams(1'000'000'000);
    hda.stepStreams(1'010'000'000);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(HDA, SnapshotConformance, HDATraits);

std::vector<uint8_t> save(HDAudioController& hda) {
  StateWriter w;
  hda.snapshotSave(w);
  return w.data;
}

// The label given to the reader is the prefix expected in the corrupt-payload texts below.
void restore(HDAudioController& hda, std::vector<uint8_t> payload) {
  StateReader r(std::move(payload), "dev:0@0:hda");
  hda.snapshotRestore(r, 1);
}

// Offsets in the payload.
constexpr size_t kCorbRPReset = 4 + 2 + 2 + 4 + 4 + 8 + 2 + 2;
// These sums mirror the field sizes in the order they are saved, giving 28 for corbRPReset and 72
// for the stream count. A change to the saved layout must be repeated here, or the damage below
// hits another field.
constexpr size_t kStreamCount = kCorbRPReset + 1 + 1 + 1 + 8 + 2 + 2 + 8 + 1 + 1 + 4 + 4 + 2 + 8 + 1;
constexpr size_t kStream0 = kStreamCount + 4;
constexpr size_t kStreamBytes = 37;
constexpr size_t kBdlIndex = 4 + 1 + 4 + 4 + 2 + 2 + 4 + 4;
constexpr size_t kCodecArrays = kStream0 + 8 * kStreamBytes + 8;

TEST(HDASnapshot, RestoredControllerReadsTheSameRegistersAndContinues) {
  HDAFixture a;
  HDATraits::exercise(*a.hda);
  HDAFixture b;
  restore(*b.hda, save(*a.hda));
  // 0x180 covers the global registers up to 0x80 and eight stream blocks of 0x20 bytes.
  for (uint64_t off = 0; off < 0x180; off += 4) {
    if (off == 0x30) continue;  // WALCLK
    EXPECT_EQ(b.drv.read(off), a.drv.read(off)) << std::hex << off;
  }
  EXPECT_EQ(b.hda->codec(), a.hda->codec());
  auto sa = a.hda->stream(5), sb = b.hda->stream(5);
  EXPECT_EQ(sb.bdlIndex, sa.bdlIndex);
  EXPECT_EQ(sb.bdlOffset, sa.bdlOffset);
  // The clock anchor does not carry over; the first pass after a restore sets a new one.
  EXPECT_FALSE(sb.clockRunning);
}

// Damage sits early and late in the payload, so a restore that applied fields while still reading
// would leave a half-changed controller. Comparing saves from before and after the failure shows
// that nothing was applied.
TEST(HDASnapshot, DamagedPayloadsFailWithTheirTextsAndChangeNothing) {
  HDAFixture src;
  HDATraits::exercise(*src.hda);
  const auto good = save(*src.hda);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    SuspendError error;
  } cases[] = {
      {"stream count 7", [](auto& p) { p[kStreamCount] = 7; },
       SuspendError::mismatch("HDA akış sayısı: kayıtta 7, şimdi 8")},
      {"bdlIndex 256", [](auto& p) { p[kStream0 + kBdlIndex] = 0; p[kStream0 + kBdlIndex + 1] = 1; },
       SuspendError::corrupt("dev:0@0:hda: HDA BDL indeksi 256")},
      {"corbRPReset 2", [](auto& p) { p[kCorbRPReset] = 2; },
       SuspendError::corrupt("dev:0@0:hda: geçersiz mantıksal değer 2")},
      {"digital with 5 entries",
       [](auto& p) {
         // powerState, unsol, eapd: 8 + 6 bytes each; then digital's count.
         size_t digital = kCodecArrays + 3 * 14;
         p[digital] = 5;
         // Removes the sixth two-byte entry, so that the data agrees with the count of 5 and the
         // only thing wrong is the number of nodes.
         p.erase(p.begin() + static_cast<ptrdiff_t>(digital + 8 + 10), p.begin() + static_cast<ptrdiff_t>(digital + 8 + 12));
       },
       SuspendError::mismatch("HDA codec dijital: kayıtta 5, şimdi 6")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HDAFixture dst;
    dst.drv.reset();
    auto before = save(*dst.hda);
    auto bad = good;
    c.damage(bad);
    EXPECT_EQ(errorOf([&] { restore(*dst.hda, bad); }), c.error);
    EXPECT_EQ(save(*dst.hda), before);
  }
}

TEST(HDASnapshot, ResumeWithARunningOutputStreamSignalsDemandAndAnchorsFirst) {
  auto a = HDATraits::make();
  HDATraits::exercise(*a);
  auto b = HDATraits::make();
  std::vector<bool> demand;
  b->setOnOutputDemand([&](bool d) { demand.push_back(d); });
  restore(*b, save(*a));
  b->snapshotResumed();
  EXPECT_EQ(demand, (std::vector<bool>{true}));
  uint32_t lpib = b->stream(5).lpib;
  ASSERT_NE(lpib, 0u);
  b->stepStreams(5'000'000'000);
  EXPECT_EQ(b->stream(5).lpib, lpib) << "the first pass anchors the clock";
  // 2 ms at 48 kHz is 96 frames of 4 bytes, so the position moves 384 bytes, wrapping at the 8192
  // bytes of the two buffers. The jump in time since the save adds nothing.
  b->stepStreams(5'002'000'000);
  EXPECT_EQ(b->stream(5).lpib, (lpib + 96 * 4) % 8192) << "and continues from the saved entry";
}

TEST(HDASnapshot, ResumeWithAutoClockStartsTheWorker) {
  HDAFixture a;
  HDATraits::exercise(*a.hda);
  // The last argument turns on the automatic clock; the worker must still wait for
  // snapshotResumed.
  auto hda = std::make_shared<HDAudioController>(sharedRAM(), nullptr, nullptr, false, true);
  restore(*hda, save(*a.hda));
  EXPECT_FALSE(hda->workerStarted());
  hda->snapshotResumed();
  EXPECT_TRUE(hda->workerStarted());
  hda->shutdown();
}

TEST(HDASnapshot, ResumeReraisesAPendingINTx) {
  HDAFixture a;
  a.drv.reset();
  // Enables interrupts globally and for the controller, so the response to the command below
  // raises the line and leaves it pending.
  a.drv.write(0x20, 0xC0000000);
  a.drv.startRings(0);
  a.drv.command(HDADriver::verb(0, 0xF00, 0));
  ASSERT_EQ(a.irqChanges, (std::vector<bool>{true}));
  HDAFixture b;
  restore(*b.hda, save(*a.hda));
  EXPECT_TRUE(b.irqChanges.empty()) << "restore itself runs no callback";
  b.hda->snapshotResumed();
  EXPECT_EQ(b.irqChanges, (std::vector<bool>{true}));
}

}  // namespace
}  // namespace davoz
