/*
 * Drives a PCIMSICapability through its dword registers and checks what reads back, what notify
 * sends to a logging target, and what a snapshot stores. Control sits in the upper half of dword
 * 0, hence the shifts by 16. The address halves are dwords 4 and 8, the data is dword 12.
 */
#include <gtest/gtest.h>

#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/machine/tests/LineLog.h"
#include "vmm/pci/MSICapability.h"

namespace davoz {
namespace {

TEST(PCIMSICapability, FreshCapabilityIs64BitCapableAndSendsNothing) {
  auto target = machinetest::LineLog::make();
  PCIMSICapability msi(target->msi());
  EXPECT_EQ(msi.configRead32(0), 0x00800000u);
  EXPECT_FALSE(msi.notify()) << "disabled";
  EXPECT_TRUE(target->messages().empty());
}

TEST(PCIMSICapability, RegisterLayout) {
  PCIMSICapability msi;
  msi.configWrite32(0, 0x0071u << 16);
  // Bit 7 (64-bit capable) is read-only and stays set, so writing 0x0071 reads back 0x00F1;
  // writing all ones adds nothing more.
  EXPECT_EQ(msi.configRead32(0), 0x00F10000u);
  msi.configWrite32(0, 0xFFFFFFFF);
  EXPECT_EQ(msi.configRead32(0), 0x00F10000u);
  msi.configWrite32(8, 0x12345678);
  msi.configWrite32(4, 0xFEE00003);
  EXPECT_EQ(msi.configRead32(4), 0xFEE00000u);
  EXPECT_EQ(msi.configRead32(8), 0x12345678u) << "the high half stays";
  msi.configWrite32(12, 0xABCD1234);
  EXPECT_EQ(msi.configRead32(12), 0x1234u);
  EXPECT_EQ(msi.configRead32(2), 0u);
  msi.configWrite32(16, 0xFFFFFFFF);
  EXPECT_EQ(msi.configRead32(16), 0u);
}

TEST(PCIMSICapability, EnabledNotifySendsAddressAndData) {
  PCIMSICapability unconnected;
  unconnected.configWrite32(0, 1u << 16);
  EXPECT_FALSE(unconnected.notify()) << "no target";
  auto target = machinetest::LineLog::make();
  PCIMSICapability msi(target->msi());
  msi.configWrite32(4, 0x08020040);
  msi.configWrite32(12, 0x0101);
  msi.configWrite32(0, 0x0071u << 16);  // multiple message enable does not change the data
  EXPECT_TRUE(msi.notify());
  EXPECT_EQ(target->messages(), (std::vector<std::pair<uint64_t, uint32_t>>{{0x08020040, 0x101}}));
}

TEST(PCIMSICapability, SnapshotRoundTripMasksControlAndRejectsShortPayloads) {
  PCIMSICapability a;
  a.configWrite32(0, 1u << 16);
  a.configWrite32(4, 0x1000);
  a.configWrite32(8, 0x2);
  a.configWrite32(12, 0x55);
  StateWriter w;
  a.snapshotSave(w);
  ASSERT_EQ(w.data.size(), 12u);
  PCIMSICapability b;
  StateReader r(w.data, "msi");
  b.snapshotRestore(r);
  for (int off : {0, 4, 8, 12}) EXPECT_EQ(b.configRead32(off), a.configRead32(off)) << off;

  StateWriter all;
  // A hand-made payload in the saved layout: control (2 bytes), address (8), data (2). Restore has
  // to mask control just as a register write does.
  all.u16(0xFFFF);
  all.u64(0);
  all.u16(0);
  StateReader r2(all.data, "msi");
  b.snapshotRestore(r2);
  EXPECT_EQ(b.configRead32(0), 0x00F10000u);

  // One byte short, so only the last field fails to read. The saved control differs from the
  // current 0x00F1, so a restore that stored fields as it read them would show.
  std::vector<uint8_t> shortPayload(w.data.begin(), w.data.begin() + 11);
  StateReader r3(shortPayload, "msi");
  EXPECT_EQ(errorOf([&] { b.snapshotRestore(r3); }).errorCase(), SuspendError::Case::truncated);
  EXPECT_EQ(b.configRead32(0), 0x00F10000u) << "unchanged";
}

}  // namespace
}  // namespace davoz
