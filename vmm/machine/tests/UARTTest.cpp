/*
 * Drives two emulated serial ports through their register offsets and checks the bytes sent, the
 * bytes received and the interrupt line. Transmitted bytes go to a sink callback and to a readable
 * output buffer, while received bytes wait in a queue until the guest reads the data register. For
 * the PL011, a LineLog records each level the device reports, so the tests see repeated reports as
 * well as changes. Saved state is restored into a second device, which reports its line only when
 * told that the machine has resumed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/machine/PL011.h"
#include "vmm/machine/SimpleUART.h"
#include "vmm/machine/tests/LineLog.h"

namespace davoz {
namespace {

using machinetest::LineLog;

TEST(SimpleUARTTest, KeepsAndForwardsBytesWrittenAtOffsetZero) {
  std::vector<uint8_t> sunk;
  SimpleUART uart(0x0900'0000, [&](uint8_t b) { sunk.push_back(b); });
  // 0x148 is cut to 0x48, the letter H.
  uart.write(0, 1, 0x148);  // only the low byte counts
  uart.write(4, 1, 'x');    // ignored
  uart.write(0, 4, 'i');
  EXPECT_EQ(uart.output(), (std::vector<uint8_t>{'H', 'i'}));
  EXPECT_EQ(sunk, uart.output());
  EXPECT_EQ(uart.read(0, 4), 0u);
  EXPECT_EQ(uart.size(), 4096u);
}

TEST(PL011Test, ResetValuesAndIdentification) {
  PL011 uart(0x0B00'0000);
  struct Case {
    uint64_t offset, value;
  };
  // The flag register's 0x90 combines bit 7, transmit empty, with bit 4, receive empty; with bytes
  // queued it reads 0x80. The last row is an offset without a register, which reads as 0.
  const Case cases[] = {{0x018, 0x90},  {0x030, 0x300}, {0x03C, 0x20}, {0x040, 0},
                        {0x044, 0},     {0x004, 0},     {0x000, 0},    {0xFE0, 0x11},
                        {0xFE4, 0x10},  {0xFE8, 0x14},  {0xFEC, 0x00}, {0xFF0, 0x0D},
                        {0xFF4, 0xF0},  {0xFF8, 0x05},  {0xFFC, 0xB1}, {0x800, 0}};
  for (const auto& c : cases) EXPECT_EQ(uart.read(c.offset, 4), c.value) << std::hex << c.offset;
}

TEST(PL011Test, RegistersKeepWhatIsWritten) {
  PL011 uart(0);
  for (uint64_t off : {0x024u, 0x028u, 0x02Cu, 0x030u, 0x038u}) {
    // The value needs 33 bits, so a register that kept only 32 would fail, and adding the offset
    // gives each register its own value.
    uart.write(off, 4, 0x1'2345'0000 + off);
    EXPECT_EQ(uart.read(off, 4), 0x1'2345'0000 + off) << std::hex << off;
  }
}

TEST(PL011Test, TransmitGoesToSinkAndOutput) {
  std::vector<uint8_t> sunk;
  auto line = LineLog::make();
  PL011 uart(0, [&](uint8_t b) { sunk.push_back(b); }, false, line->line());
  uart.write(0, 4, 0x141);
  EXPECT_EQ(uart.output(), (std::vector<uint8_t>{0x41}));
  EXPECT_EQ(sunk, uart.output());
  EXPECT_TRUE(line->levels().empty());  // transmitting never touches the line
}

TEST(PL011Test, OutputKeepsOnlyTheMostRecentBytes) {
  size_t sunk = 0;
  PL011 uart(0, [&](uint8_t) { ++sunk; });
  // Goes past the limit several times and ends 123 bytes beyond a multiple of it, so the kept tail
  // does not start where a round of the limit does.
  const size_t total = 3 * PL011::outputTailLimit + 123;
  for (size_t i = 0; i < total; ++i) uart.write(0, 4, i % 251);
  EXPECT_EQ(sunk, total);  // the sink still sees every byte
  auto out = uart.output();
  ASSERT_EQ(out.size(), PL011::outputTailLimit);
  // The first kept byte was written at index total minus the limit. As 251 is prime, the pattern
  // does not line up with a power-of-two size, and a tail shifted by such an amount would be seen.
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], (total - PL011::outputTailLimit + i) % 251) << i;
}

TEST(PL011Test, ReceiveRaisesTheLineUntilTheFIFOIsDrained) {
  auto line = LineLog::make();
  PL011 uart(0, nullptr, false, line->line());
  uart.write(0x038, 4, 0x10);  // RXIM
  uart.receive('a');
  uart.receive('b');
  // Three reports so far: false when the mask is written with nothing received, then true for each
  // byte, although the second changes nothing.
  EXPECT_EQ(line->levels(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(uart.read(0x018, 4), 0x80u);
  EXPECT_EQ(uart.read(0x040, 4), 0x10u);
  EXPECT_EQ(uart.read(0x000, 1), uint64_t{'a'});
  EXPECT_EQ(line->levels().size(), 3u);  // still queued: no update
  EXPECT_EQ(uart.read(0x000, 1), uint64_t{'b'});
  // Taking the last byte clears the receive interrupt and lowers the line. The status registers
  // below return to their reset values, and reading an empty queue gives 0 instead of blocking.
  EXPECT_EQ(line->levels().back(), false);
  EXPECT_EQ(uart.read(0x03C, 4), 0x20u);
  EXPECT_EQ(uart.read(0x018, 4), 0x90u);
  EXPECT_EQ(uart.read(0x000, 1), 0u);
}

TEST(PL011Test, TracedReadsLogTheQueueAndEachByte) {
  PL011 uart(0, nullptr, true);
  uart.receive('A');
  uart.receive('B');
  ::testing::internal::CaptureStderr();
  uart.read(0x018, 4);
  uart.read(0x000, 1);
  uart.read(0x000, 1);
  uart.read(0x018, 4);  // empty: nothing to say
  uart.read(0x000, 1);
  // The flag read logs the queue length and each data read logs its byte in decimal. Bytes
  // arriving are not logged, and the last two reads find an empty queue and add no line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "uart FR rx=2\nuart RX 65\nuart RX 66\n");
}

TEST(PL011Test, TransmitMaskAloneNeverAssertsTheLine) {
  auto line = LineLog::make();
  PL011 uart(0, nullptr, false, line->line());
  uart.write(0x038, 4, 0x20);
  // The transmit interrupt is pending from reset, so the masked status shows it as soon as it is
  // enabled. The line still stays low, because only receive interrupts drive it.
  EXPECT_EQ(uart.read(0x040, 4), 0x20u);
  EXPECT_EQ(line->levels(), (std::vector<bool>{false}));
}

TEST(PL011Test, ClearingRXRISDeassertsWhileBytesRemain) {
  auto line = LineLog::make();
  PL011 uart(0, nullptr, false, line->line());
  uart.write(0x038, 4, 0x10);
  uart.receive('a');
  uart.receive('b');
  // Clearing the interrupt lowers the line but does not empty the queue; it takes the next
  // received byte to raise the line again.
  uart.write(0x044, 4, 0x10);
  EXPECT_EQ(line->levels().back(), false);
  EXPECT_EQ(uart.read(0x018, 4), 0x80u);  // the bytes are still there
  uart.receive('c');
  EXPECT_EQ(line->levels().back(), true);
}

TEST(PL011Test, SnapshotRoundTripAndTruncatedPayload) {
  PL011 a(0);
  a.write(0x024, 4, 26);
  a.write(0x02C, 4, 0x70);
  a.write(0x038, 4, 0x10);
  a.receive('x');
  a.receive('y');
  StateWriter w;
  a.snapshotSave(w);
  // Six registers of 8 bytes, an 8-byte count and the two queued bytes: 58 in all.
  EXPECT_EQ(w.data.size(), 6 * 8 + 8 + 2u);

  auto line = LineLog::make();
  PL011 b(0, nullptr, false, line->line());
  StateReader r(w.data, "dev:0@b000000:pl011");
  b.snapshotRestore(r, 1);
  EXPECT_TRUE(r.atEnd());
  EXPECT_TRUE(line->levels().empty());  // restore leaves the line alone
  // Reporting the line is a separate step after restoring. The saved state has a pending, enabled
  // receive interrupt, so one true report is expected.
  b.snapshotResumed();
  EXPECT_EQ(line->levels(), (std::vector<bool>{true}));
  for (uint64_t off : {0x024u, 0x02Cu, 0x030u, 0x038u, 0x03Cu}) {
    EXPECT_EQ(b.read(off, 4), a.read(off, 4)) << std::hex << off;
  }
  EXPECT_EQ(b.read(0, 1), uint64_t{'x'});
  EXPECT_EQ(b.read(0, 1), uint64_t{'y'});

  PL011 c(0);
  // Differs from the 26 in the saved state, so a restore that applied registers while still
  // reading could be noticed.
  c.write(0x024, 4, 99);
  // Twenty bytes hold two whole registers and 4 bytes of the next, hence the "8 wanted, 4 left" in
  // the message. The whole payload must be read before the device is changed.
  std::vector<uint8_t> cut(w.data.begin(), w.data.begin() + 20);  // inside the third register
  StateReader shortReader(cut, "dev:0@b000000:pl011");
  try {
    c.snapshotRestore(shortReader, 1);
    FAIL() << "a truncated payload was accepted";
  } catch (const SuspendError& e) {
    EXPECT_EQ(std::string(e.what()), "askı durumu kesik: dev:0@b000000:pl011: 8 bayt istendi, 4 kaldı");
  }
  EXPECT_EQ(c.read(0x024, 4), 99u);  // unchanged
}

// The adapter the shared conformance suite needs: how to build a fresh device, and how to move it
// away from its reset state.
struct PL011Traits {
  using Device = PL011;
  static std::shared_ptr<PL011> make() { return std::make_shared<PL011>(0x0B00'0000); }
  static void exercise(PL011& uart) {
    uart.write(0x024, 4, 26);
    uart.write(0x028, 4, 3);
    uart.write(0x02C, 4, 0x70);
    // 0x301 is one bit away from the reset value 0x300, so a restore that left this register at
    // its default would differ. The two bytes received below put the queue into the saved state as
    // well.
    uart.write(0x030, 4, 0x301);
    uart.write(0x038, 4, 0x50);
    uart.receive('q');
    uart.receive('r');
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(PL011, SnapshotConformance, PL011Traits);

}  // namespace davoz
