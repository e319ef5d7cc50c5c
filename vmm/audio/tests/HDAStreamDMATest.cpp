/*
 * Drives the controller's stream DMA with a clock the tests move by hand and checks how elapsed
 * time becomes bytes consumed or produced. The fixture leaves one stream running, a first pass
 * sets its time anchor, and later passes move the frames that have fallen due since. Results are
 * read back through LPIB, the status byte, guest RAM, the audio rings and the recorded interrupts.
 * The cyclic buffer is 8192 bytes, so longer runs have to be compared modulo that size.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vmm/audio/tests/HDAFixture.h"

namespace davoz {
namespace {

using testsupport::HDADriver;

constexpr int kOut = 4;  // first output stream
constexpr int kIn = 0;

// A running output stream of two 4096-byte entries (48 kHz stereo 16-bit: 1024 frames each).
struct StreamFixture : HDAFixture {
  // The order matters: the buffers and format are programmed before the run bit, because a running
  // stream ignores writes to its length, last index and format. The stream gets tag 1, which
  // converter bindings must match.
  explicit StreamFixture(int n = kOut, uint16_t fmt = 0x0011, uint32_t extraCtl = 0, bool msi = false)
      : HDAFixture(msi), stream(n) {
    drv.reset();
    buffers = drv.allocBuffers(2, 4096);
    drv.setUpStream(n, buffers, fmt, 1);
    drv.run(n, true, extraCtl);
  }
  int stream;
  std::vector<HDADriver::Buffer> buffers;
};

TEST(HDAStreamDMA, FirstPassAnchorsThenTwoMillisecondsMovePerPass) {
  StreamFixture f;
  f.pass(2);
  EXPECT_EQ(f.drv.lpib(kOut), 0u) << "the first pass only anchors the clock";
  f.pass(2);
  // 2 ms at 48 frames per ms is 96 frames, and a stereo 16-bit frame takes 4 bytes, so LPIB reads
  // 384.
  EXPECT_EQ(f.drv.lpib(kOut), 96u * 4);
  for (int i = 0; i < 20; ++i) f.pass(2);
  EXPECT_EQ(f.drv.lpib(kOut), (21u * 96 * 4) % 8192) << "LPIB wraps modulo CBL";
}

TEST(HDAStreamDMA, AStallMovesAtMost40MillisecondsAndIsNotCaughtUp) {
  StreamFixture f;
  f.pass(0);
  f.pass(100);
  // 40 ms is 1920 frames or 7680 bytes, which is still below the 8192-byte buffer, so no modulo is
  // needed here or after the next pass.
  EXPECT_EQ(f.drv.lpib(kOut), 1920u * 4);
  f.pass(2);
  EXPECT_EQ(f.drv.lpib(kOut), (1920u + 96) * 4) << "the other 60 ms are dropped for good";
}

TEST(HDAStreamDMA, The44100RateIsPacedAt44100FramesPerSecond) {
  StreamFixture f(kOut, 0x4011);
  f.pass(0);
  uint64_t moved = 0;
  uint32_t last = 0;
  for (int i = 0; i < 500; ++i) {  // one second
    f.pass(2);
    uint32_t now = f.drv.lpib(kOut);
    // 2 ms is 88.2 frames at this rate, so the total comes out exact only if the fraction carries
    // over between passes. Adding 8192 undoes a wrap: from 8100 to 264 gives 356 bytes, or 89
    // frames.
    moved += (now + 8192 - last) % 8192;
    last = now;
  }
  EXPECT_EQ(moved, 44100u * 4);
}

TEST(HDAStreamDMA, NonPCMFormatNeverMoves) {
  StreamFixture f(kOut, 0x8011);
  for (int i = 0; i < 10; ++i) f.pass(2);
  EXPECT_EQ(f.drv.lpib(kOut), 0u);
}

TEST(HDAStreamDMA, BufferCompletionSetsBCISPerEntryAndInterruptsWithAnEdge) {
  StreamFixture f(kOut, 0x0011, 0x4 /* IOCE */, true);
  f.enableMSI();
  f.drv.write(0x20, 0x80000000u | (1u << kOut));
  f.pass(0);
  int completions = 0;
  std::vector<int64_t> entries;
  for (int i = 0; i < 60; ++i) {  // 120 ms: 5760 frames, about 5.6 entries
    size_t before = f.messages.size();
    f.pass(2);
    if (f.drv.sts(kOut) & 0x04) {
      ++completions;
      EXPECT_EQ(f.messages.size(), before + 1) << "each completing pass sends a message";
      // The bit stays set until a 1 is written to it, so without this the next pass would be
      // counted as a completion too. The one-byte write leaves the control bits below it alone.
      f.drv.write(HDADriver::sd(kOut) + 3, 0x04, 1);  // BCIS W1C
      // By now the index has moved on to the entry that plays next, which is why the list starts
      // with 1.
      entries.push_back(f.hda->stream(kOut).bdlIndex);
    }
  }
  EXPECT_EQ(completions, 5);
  EXPECT_EQ(entries, (std::vector<int64_t>{1, 0, 1, 0, 1})) << "LVI 1 cycles 0, 1";
}

TEST(HDAStreamDMA, DescriptorOutsideRAMSetsDESE) {
  StreamFixture f;
  f.drv.write(HDADriver::sd(kOut) + 0x18, 0x1000);  // BDPL may move while running
  f.drv.write(HDADriver::sd(kOut) + 0x1C, 0);
  f.drv.write(0x20, 0x80000000u | (1u << kOut));
  f.drv.run(kOut, true, 0x10);  // DEIE
  f.pass(0);
  f.pass(2);
  EXPECT_EQ(f.drv.sts(kOut) & 0x10, 0x10u);
  EXPECT_EQ(f.drv.read(0x24), 0x80000000u | (1u << kOut));
  EXPECT_TRUE(f.irqChanges.empty()) << "the pass itself evaluates nothing";
  // This repeats the value already in the register, so no enable changes; the write serves only to
  // have the interrupt line evaluated.
  f.drv.write(0x20, 0x80000000u | (1u << kOut));
  EXPECT_EQ(f.irqChanges, (std::vector<bool>{true})) << "the next register write does";
}

TEST(HDAStreamDMA, PositionBufferMirrorsEveryLPIB) {
  StreamFixture f;
  uint64_t dpl = f.ram.alloc(64, 128);
  // The 128-byte alignment leaves the low address bits zero, so bit 0 can carry the enable.
  // Entries are 8 bytes apart, which puts stream 4 at offset 32.
  f.drv.write(0x70, static_cast<uint32_t>(dpl) | 1);
  f.pass(0);
  for (int i = 0; i < 5; ++i) {
    f.pass(2);
    EXPECT_EQ(f.ram.read(dpl + 8 * kOut, 4), f.drv.lpib(kOut));
  }
  // Without this the loop would also succeed if both positions had stayed at zero.
  EXPECT_NE(f.drv.lpib(kOut), 0u);
}

TEST(HDAStreamDMA, SSYNCHoldsTheStreamAndReleaseCatchesUpAtMost40ms) {
  StreamFixture f;
  f.pass(0);
  f.pass(2);
  uint32_t before = f.drv.lpib(kOut);
  f.drv.write(0x34, 1u << kOut);
  for (int i = 0; i < 50; ++i) f.pass(2);
  EXPECT_EQ(f.drv.lpib(kOut), before);
  f.drv.write(0x34, 0);
  f.pass(2);
  // The hold leaves the anchor where it was, so 102 ms are due on release and the cap cuts them to
  // 40 ms: 384 + 7680 = 8064.
  EXPECT_EQ(f.drv.lpib(kOut), (before + 1920 * 4) % 8192);
}

TEST(HDAStreamDMA, RunningStreamIgnoresCBLLVIAndFMTWrites) {
  StreamFixture f;
  f.drv.write(HDADriver::sd(kOut) + 0x08, 100);
  f.drv.write(HDADriver::sd(kOut) + 0x0C, 7, 2);
  f.drv.write(HDADriver::sd(kOut) + 0x12, 0x4011, 2);
  auto s = f.hda->stream(kOut);
  EXPECT_EQ(s.cbl, 8192u);
  EXPECT_EQ(s.lvi, 1);
  EXPECT_EQ(s.fmt, 0x0011);
}

TEST(HDAStreamDMA, OutputReachesTheRingOnlyWhenBoundAndEnabled) {
  struct Case {
    uint8_t dacStream;
    uint8_t outPinCtl;
    uint16_t fmt;
    bool reaches;
  } cases[] = {{0x10, 0x40, 0x0011, true},
               {0x20, 0x40, 0x0011, false},   // DAC bound to another tag
               {0x10, 0x00, 0x0011, false},   // OUT_EN clear
               {0x10, 0x40, 0x0021, false}};  // 24-bit samples
  for (const Case& c : cases) {
    StreamFixture f(kOut, c.fmt);
    // The binding verbs travel through the command ring, so it must be running before they are
    // sent.
    f.drv.startRings(0);
    f.drv.command(HDADriver::verb(2, 0x706, c.dacStream));
    f.drv.command(HDADriver::verb(3, 0x707, c.outPinCtl));
    for (const auto& b : f.buffers) {
      for (uint32_t i = 0; i < b.length; i += 2) f.ram.write(b.address + i, 2, 1000);
    }
    f.pass(0);
    f.pass(10);
    EXPECT_EQ(f.out->availableFrames() > 0, c.reaches) << std::hex << int(c.dacStream);
    EXPECT_GT(f.drv.lpib(kOut), 0u) << "guest data is consumed either way";
  }
}

TEST(HDAStreamDMA, InputStreamWritesRingFramesOrZeros) {
  for (bool bound : {true, false}) {
    StreamFixture f(kIn);
    f.drv.startRings(0);
    f.drv.command(HDADriver::verb(4, 0x706, bound ? 0x10 : 0x30));
    for (const auto& b : f.buffers) {
      // A fill value that is neither silence nor the microphone sample tells untouched memory
      // apart from written zeros.
      for (uint32_t i = 0; i < b.length; i += 2) f.ram.write(b.address + i, 2, 0x5555);
    }
    std::vector<int16_t> mic(2 * 480, 1234);
    f.in->write(mic.data(), 480);
    f.pass(0);
    f.pass(2);
    EXPECT_EQ(f.ram.read(f.buffers[0].address, 2), bound ? 1234u : 0u);
    EXPECT_EQ(f.ram.read(f.buffers[0].address + 96 * 4, 2), 0x5555u) << "only 96 frames moved";
  }
}

TEST(HDAStreamDMA, PauseReanchorsWithoutCatchUp) {
  StreamFixture f;
  bool paused = false;
  f.hda->setIsPaused([&] { return paused; });
  f.pass(0);
  f.pass(2);
  uint32_t before = f.drv.lpib(kOut);
  paused = true;
  for (int i = 0; i < 10; ++i) f.pass(50);
  paused = false;
  EXPECT_EQ(f.drv.lpib(kOut), before);
  f.pass(2);
  // A pause moves the anchor along, unlike the SSYNC hold, so the 500 ms spent paused are never
  // owed.
  EXPECT_EQ(f.drv.lpib(kOut), before + 96 * 4);
}

TEST(HDAStreamDMA, FrameClockStaysExactPast64BitProducts) {
  StreamFixture f;
  f.pass(0);
  // 200 hours of uninterrupted running: elapsed ns x 48000 no longer fits 64 bits.
  f.clock.advance(200ull * 3600 * 1'000'000'000);
  f.hda->stepStreams(f.clock.nowNanos());  // drops all but 40 ms
  // 200 hours are 7.2e14 ns, and times 48000 that is about 3.5e19, above the 64-bit limit of about
  // 1.8e19.
  uint32_t before = f.drv.lpib(kOut);
  f.pass(2);
  EXPECT_EQ(f.drv.lpib(kOut), (before + 96 * 4) % 8192)
      << "a wrapped product would compute a due count far in the past and move nothing";
}

}  // namespace
}  // namespace davoz
