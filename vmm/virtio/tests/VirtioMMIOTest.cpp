// The virtio-mmio register file as the guest driver sees it, on the input device's copy.
#include <gtest/gtest.h>

#include "vmm/virtio/tests/VirtioInputRig.h"

namespace davoz {
namespace {

using namespace virtiommio;
using testing::InputRig;

TEST(VirtioMMIO, RegistersReadOnAFreshDevice) {
  // `expected` is the full value returned, so an eight-byte read must have zeros in its upper
  // half. Registers meant for writing and offsets without a register read as 0. The shared memory
  // length reads as all ones, which is how virtio-mmio says that no such region exists.
  struct Case {
    uint64_t offset;
    int size;
    uint64_t expected;
  } cases[] = {
      {MagicValue, 4, 0x74726976},  // "virt"
      {MagicValue, 1, 0x74726976},  // the access size of a register is ignored
      {MagicValue, 8, 0x74726976},
      {Version, 4, 2},
      {DeviceID, 4, 18},
      {VendorID, 4, 0x554D4551},
      {DeviceFeatures, 4, 0},
      {DeviceFeaturesSel, 4, 0},
      {DriverFeatures, 4, 0},
      {QueueNumMax, 4, 64},
      {QueueNum, 4, 0},
      {QueueReady, 4, 0},
      {QueueNotify, 4, 0},
      {InterruptStatus, 4, 0},
      {InterruptACK, 4, 0},
      {Status, 4, 0},
      {QueueDescLow, 4, 0},
      {SHMLenLow, 4, 0xFFFF'FFFF},
      {SHMLenHigh, 4, 0xFFFF'FFFF},
      {0x0B8, 4, 0},
      {ConfigGeneration, 4, 0},
      {0x0F8, 4, 0},
  };
  // One rig serves all rows, so these reads must not disturb each other.
  InputRig rig;
  for (const auto& c : cases) {
    EXPECT_EQ(rig.reg(c.offset, c.size), c.expected) << std::hex << "offset 0x" << c.offset;
  }
}

TEST(VirtioMMIO, WritesToRegistersAndTheirReadBack) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    uint64_t offset;
    uint64_t expected;
  } cases[] = {
      {"feature word 1 is VERSION_1", {{DeviceFeaturesSel, 1}}, DeviceFeatures, 1},
      {"feature word 2", {{DeviceFeaturesSel, 2}}, DeviceFeatures, 0},
      {"selector back to 0", {{DeviceFeaturesSel, 1}, {DeviceFeaturesSel, 0}}, DeviceFeatures, 0},
      {"read-only magic", {{MagicValue, 0}}, MagicValue, 0x74726976},
      {"status stored as written", {{Status, 0x0B}}, Status, 0x0B},
      {"status takes the low 32 bits", {{Status, 0x1'0000'0007}}, Status, 7},
      {"ready bit 0", {{QueueSel, 1}, {QueueReady, 3}}, QueueReady, 1},
      {"ready cleared", {{QueueReady, 1}, {QueueReady, 2}}, QueueReady, 0},
      {"no third queue", {{QueueSel, 2}, {QueueReady, 1}}, QueueReady, 0},
      {"ready is per queue", {{QueueSel, 1}, {QueueReady, 1}, {QueueSel, 0}}, QueueReady, 0},
      {"feature writes ignored", {{DriverFeaturesSel, 1}, {DriverFeatures, 1}}, DriverFeatures, 0},
      {"generation stays 0", {{Config, 0x0101}, {Status, 1}}, ConfigGeneration, 0},
  };
  // Each row starts from a fresh device, so "selector back to 0" and the like depend on their own
  // writes alone.
  for (const auto& c : cases) {
    InputRig rig;
    // Status is written with eight bytes so that 0x1'0000'0007 reaches the device uncut, and the
    // device itself has to drop the upper half. QueueReady looks at bit 0 alone: 3 reads back as
    // 1, and 2 clears it.
    for (auto [offset, value] : c.writes) rig.set(offset, value, offset == Status ? 8 : 4);
    EXPECT_EQ(rig.reg(c.offset), c.expected) << c.what;
  }
}

// Status stops at 0x0B, without the DRIVER_OK bit of value 4, and events still arrive: delivery
// depends on the queue being ready.
TEST(VirtioMMIO, QueueSetUpThroughAddressHalvesCarriesEvents) {
  InputRig rig;
  rig.set(Status, 1 | 2 | 8);
  rig.setUpQueue(0);
  auto chains = rig.post(0, 2);
  rig.device.sendKey(30, true);
  auto used = rig.used(0);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].id, chains[0].head);
  EXPECT_EQ(used[0].length, 8u);
  EXPECT_EQ(rig.event(chains[0]), (InputRig::Event{1, 30, 1}));
  EXPECT_EQ(rig.reg(Status), 1u | 2 | 8);
}

TEST(VirtioMMIO, HighAddressHalfReplacesOnlyItsBits) {
  // A stale high half would put the rings outside guest RAM and no event would arrive.
  InputRig rig;
  // These go to the queue selected on a fresh device. setUpQueue() later writes both halves of
  // each address, and the new high half has to replace these bits instead of being merged with
  // them.
  rig.set(QueueDescHigh, 0xDEAD);
  rig.set(QueueDriverHigh, 0xBEEF);
  rig.set(QueueDeviceHigh, 0x1);
  rig.setUpQueue(0);
  rig.post(0, 2);
  rig.device.sendKey(2, true);
  // Key event and SYN both arrived, so all three ring addresses were right: descriptors, available
  // ring and used ring.
  EXPECT_EQ(rig.used(0).size(), 2u);
}

// A reset clears what belongs to the driver's session, meaning status, queues, interrupt and
// pending events, while DeviceFeaturesSel and QueueSel keep their values.
TEST(VirtioMMIO, StatusZeroResetsQueuesAndInterruptButKeepsSelectors) {
  InputRig rig;
  rig.setUpQueue(0);
  rig.setUpQueue(1);
  rig.set(DeviceFeaturesSel, 1);
  rig.post(0, 1);
  rig.device.sendKey(30, true);  // one event delivered, SYN left pending
  ASSERT_EQ(rig.reg(InterruptStatus), 1u);
  rig.set(Status, 0);
  EXPECT_EQ(rig.reg(Status), 0u);
  EXPECT_EQ(rig.reg(InterruptStatus), 0u);
  // Clearing InterruptStatus is not enough. The line must go low too, or the guest would keep
  // taking an interrupt that has no cause.
  EXPECT_EQ(rig.irq.back(), false);
  EXPECT_EQ(rig.reg(DeviceFeatures), 1u) << "DeviceFeaturesSel kept";
  EXPECT_EQ(rig.reg(QueueReady), 0u) << "queue 1 (QueueSel kept at 1)";
  rig.set(QueueSel, 0);
  EXPECT_EQ(rig.reg(QueueReady), 0u);

  // The pending SYN was dropped and the old rings are forgotten: set the queue up again and
  // only new events arrive.
  rig.setUpQueue(0);
  auto chains = rig.post(0, 2);
  rig.device.sendKey(31, false);
  // A SYN surviving the reset would take the first buffer, and the check below would find {0, 0,
  // 0} in place of the key event.
  auto used = rig.used(0);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(rig.event(chains[0]), (InputRig::Event{1, 31, 0}));
}

// An acknowledge clears the bits it names, so what remains is 1 & ~ack: 2 leaves 1, and 3 leaves
// 0. The line follows the result and not the write itself.
TEST(VirtioMMIO, InterruptAcknowledgeLowersTheLineOnlyWhenNothingIsLeft) {
  struct Case {
    uint32_t ack;
    uint32_t status;
    bool lowered;
  } cases[] = {
      {2, 1, false},  // acknowledging another bit keeps the used-buffer bit and the line
      {1, 0, true},
      {3, 0, true},
      {0, 1, false},
  };
  for (const auto& c : cases) {
    InputRig rig;
    rig.setUpQueue(0);
    // One buffer for two events gives exactly one interrupt, so the recorded levels start with a
    // single high.
    rig.post(0, 1);
    rig.device.sendKey(30, true);
    ASSERT_EQ(rig.irq, std::vector<bool>{true});
    rig.set(InterruptACK, c.ack);
    EXPECT_EQ(rig.reg(InterruptStatus), c.status) << "ack " << c.ack;
    EXPECT_EQ(rig.irq.back(), !c.lowered) << "ack " << c.ack;
  }
}

// The first config byte ends up in the lowest bits: "DAVo" reads as 0x6F564144. The name has 22
// bytes, so a four-byte read at data offset 20 gets "rd" and two zeros.
TEST(VirtioMMIO, ConfigurationReadsAreLittleEndianAndStopAtTheEnd) {
  InputRig rig;
  rig.set(Config, 0x0001, 2);  // select ID_NAME, subsel 0
  struct Case {
    uint64_t offset;
    int size;
    uint64_t expected;
  } cases[] = {
      {Config, 1, 1},
      {Config, 4, 0x00'16'00'01},  // select, subsel, size 22, reserved
      {Config + 2, 1, 22},
      {Config + 8, 4, 0x6F'56'41'44},            // "DAVo"
      {Config + 8, 8, 0x69'56'20'7A'6F'56'41'44},  // "DAVoz Vi"
      {Config + 28, 4, 0x64'72},                  // "rd", the last name bytes, then padding
      {Config + 30, 4, 0},        // padding after the name
      {Config + 390, 4, 0},       // two bytes left, both zero here
      {Config + 392, 4, 0},
      {Config + 0x100, 8, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.reg(c.offset, c.size), c.expected) << std::hex << "offset 0x" << c.offset;
  }
}

// Calls readConfig() directly on a six-byte image. Bytes past its end read as zero: four bytes
// from offset 4 give 0x6655. The huge offsets guard against wrap-around, since ~0 + 8 is 7 in 64
// bits, and a plain sum would seem to lie near the start.
TEST(VirtioMMIO, ConfigurationReadStopsAtTheEndOfTheImage) {
  const std::vector<uint8_t> image{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  struct Case {
    uint64_t offset;
    int size;
    uint64_t expected;
  } cases[] = {
      {0, 4, 0x44332211}, {0, 8, 0x665544332211}, {4, 4, 0x6655}, {5, 1, 0x66},
      {6, 4, 0},          {1ull << 63, 8, 0},     {~0ull, 8, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readConfig(image, c.offset, c.size), c.expected) << c.offset;
  }
}

// Select and subsel can be written together or one at a time, and a write changes just the bytes
// it covers.
TEST(VirtioMMIO, ConfigurationSelectorWrites) {
  InputRig rig;
  rig.set(Config, 0x1103, 2);  // select 3, subsel 0x11
  EXPECT_EQ(rig.reg(Config, 2), 0x1103u);
  rig.set(Config + 1, 0x22, 1);
  EXPECT_EQ(rig.reg(Config, 2), 0x2203u);
  rig.set(Config, 0x44, 1);  // a one-byte write leaves subsel alone
  EXPECT_EQ(rig.reg(Config, 2), 0x2244u);
  rig.set(Config + 2, 0x77, 1);  // size is not writable
  rig.set(Config + 8, 0x77, 1);
  // Select 0x44 has no answer, so size and data must still read 0 after the two writes of 0x77.
  EXPECT_EQ(rig.reg(Config + 2, 1), 0u);
  EXPECT_EQ(rig.reg(Config + 8, 1), 0u);
}

}  // namespace
}  // namespace davoz
