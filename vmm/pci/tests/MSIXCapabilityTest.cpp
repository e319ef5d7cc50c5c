// MSI-X: the capability image, the vector table and PBA, masking, and delivery to the GIC.
#include <gtest/gtest.h>

#include "platform/hypervisor/HypervisorTestControl.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/tests/LineLog.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/pci/tests/PCITestFunctions.h"
#include "vmm/testsupport/PCIDriver.h"

namespace davoz {
namespace {

using Message = std::pair<uint64_t, uint32_t>;

// A three-vector capability with the table at 0x2000 and the PBA at 0x3000, both in BAR 0. Every
// vector starts unmasked with data 300 + v, so a message in `sent` tells which vector sent it. The
// callback holds `this`, so a Fixture must not be copied or moved.
struct Fixture {
  std::shared_ptr<machinetest::LineLog> target = machinetest::LineLog::make();
  std::shared_ptr<MSIXCapability> msix = std::make_shared<MSIXCapability>(3, 0, 0x2000, 0, 0x3000, target->msi());
  std::vector<Message> sent;
  Fixture() {
    target->onMSI = [this](uint64_t a, uint32_t d) { sent.emplace_back(a, d); };
    for (int v = 0; v < 3; ++v) program(v, 0x0802'0040, 300 + static_cast<uint32_t>(v), false);
  }
  // Writes one 16-byte table entry the way a driver would: address at +0, data at +8, vector
  // control at +12 with bit 0 as the mask. Vector 1 therefore starts at 0x2010. The mask goes
  // last, after the message is complete.
  void program(int v, uint64_t address, uint32_t data, bool masked) {
    uint64_t e = 0x2000 + 16 * static_cast<uint64_t>(v);
    msix->barWrite(0, e, 8, address);
    msix->barWrite(0, e + 8, 4, data);
    msix->barWrite(0, e + 12, 4, masked ? 1 : 0);
  }
  uint32_t pba() { return static_cast<uint32_t>(msix->barRead(0, 0x3000, 4)); }
};

TEST(MSIXCapability, ConfigurationImage) {
  MSIXCapability msix(3, 1, 0x0, 1, 0x800);
  // Sixteen bytes per entry give 3 * 16 = 48. The PBA has one bit per vector rounded up to whole
  // 8-byte words, so 3 vectors need 8 bytes and 65 need 16.
  EXPECT_EQ(msix.tableBytes(), 48u);
  EXPECT_EQ(msix.pbaBytes(), 8u);
  // The control half holds the table size minus one, hence 2 for three vectors. The next two
  // dwords join an 8-byte-aligned offset with the BAR index in the low three bits: 0x800 in BAR 1
  // reads 0x801.
  EXPECT_EQ(msix.configRead32(0), 0x0002'0000u);
  EXPECT_EQ(msix.configRead32(4), 0x0000'0001u);
  EXPECT_EQ(msix.configRead32(8), 0x0000'0801u);
  msix.configWrite32(0, 0xC000'0000);
  EXPECT_EQ(msix.configRead32(0), 0xC002'0000u);
  EXPECT_TRUE(msix.enabled());
  EXPECT_TRUE(msix.functionMasked());
  // Only enable (bit 15) and function mask (bit 14) are writable, so all ones leaves the size
  // field at 2.
  msix.configWrite32(0, 0xFFFF'FFFF);
  EXPECT_EQ(msix.configRead32(0), 0xC002'0000u);
  EXPECT_EQ(MSIXCapability(65, 0, 0, 0, 0x800).pbaBytes(), 16u);
}

TEST(MSIXCapability, ClaimsOnlyTableAndPBA) {
  MSIXCapability msix(3, 0, 0x2000, 2, 0x3000);
  struct Case {
    int bar;
    uint64_t offset;
    bool claimed;
  };
  // The cases sit on both sides of each edge: the table covers 0x2000-0x202F and the PBA
  // 0x3000-0x3007. An offset counts only in its own BAR, so 0x3000 in BAR 0 is not claimed
  // although the PBA has that offset in BAR 2.
  for (Case c : {Case{0, 0x2000, true}, Case{0, 0x202F, true}, Case{0, 0x2030, false},
                 Case{0, 0x1FFF, false}, Case{2, 0x3000, true}, Case{2, 0x3007, true},
                 Case{2, 0x3008, false}, Case{0, 0x3000, false}, Case{1, 0x2000, false}}) {
    EXPECT_EQ(msix.claims(c.bar, c.offset), c.claimed) << c.bar << " 0x" << std::hex << c.offset;
  }
}

TEST(MSIXCapability, TableFieldsKeepTheirWritableBits) {
  Fixture f;
  struct Case {
    const char* name;
    uint64_t offset;
    int size;
    uint64_t value;
    uint64_t readOffset;
    int readSize;
    uint64_t expected;
  };
  // Expected values build on what the fixture programmed. For the byte of data, 0x2028 is vector
  // 2's data, 302 or 0x012E; writing 0x77 to its second byte gives 0x772E.
  const Case cases[] = {
      {"address low drops bits 0-1", 0x2000, 4, 0x1003, 0x2000, 4, 0x1000},
      {"address high", 0x2004, 4, 0xABCD, 0x2000, 8, 0xABCD'0802'0040},
      {"vector control keeps bit 0", 0x2010 + 12, 4, 0xFFFF'FFFF, 0x2010 + 12, 4, 1},
      {"byte of data", 0x2028 + 1, 1, 0x77, 0x2028, 4, 0x772E},
      {"PBA is read-only", 0x3000, 4, 0xFFFF'FFFF, 0x3000, 4, 0},
      {"outside reads 0", 0x2030, 4, 5, 0x2030, 4, 0},
      // A guest may issue an unaligned 8-byte access: each half lands on the field of its dword.
      {"unaligned 8-byte write leaves the vector control", 0x2001, 8, ~0ull, 0x200C, 4, 0},
      {"unaligned 8-byte write reaches the address", 0x2001, 8, ~0ull, 0x2000, 8,
       0xFFFF'FFFF'FFFF'FFFC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capability for each case, since the expected values assume the programmed entries: the
    // address-high case still needs the low half 0x0802'0040 that the case before it overwrites.
    Fixture g;
    g.msix->barWrite(0, c.offset, c.size, c.value);
    EXPECT_EQ(g.msix->barRead(0, c.readOffset, c.readSize), c.expected);
  }
}

TEST(MSIXCapability, NotifyDeliversOrHoldsPending) {
  Fixture f;
  EXPECT_FALSE(f.msix->notify(0)) << "disabled";
  // A notify on a disabled capability is refused and leaves no pending bit, so enabling it
  // afterwards does not send a late message.
  EXPECT_EQ(f.pba(), 0u);
  f.msix->configWrite32(0, 0x8000'0000);
  EXPECT_TRUE(f.msix->notify(1));
  EXPECT_EQ(f.sent, (std::vector<Message>{{0x0802'0040, 301}}));
  EXPECT_TRUE(f.msix->notify(3)) << "outside the table: ignored";
  EXPECT_EQ(f.sent.size(), 1u);

  // A masked vector pends until unmasked; a 1-byte write at 14 does not touch the mask.
  f.sent.clear();
  f.msix->barWrite(0, 0x2000 + 12, 4, 1);
  f.msix->notify(0);
  EXPECT_EQ(f.pba(), 1u);
  f.msix->barWrite(0, 0x2000 + 14, 1, 0);
  EXPECT_TRUE(f.sent.empty());
  // Two bytes at 12 do cover mask bit 0, so this write unmasks the vector and sends the held
  // message within the write itself, clearing the PBA bit.
  f.msix->barWrite(0, 0x2000 + 12, 2, 0);
  EXPECT_EQ(f.sent, (std::vector<Message>{{0x0802'0040, 300}}));
  EXPECT_EQ(f.pba(), 0u);

  // The function mask holds all vectors; clearing it sends them in ascending order.
  f.sent.clear();
  f.msix->configWrite32(0, 0xC000'0000);
  // Notified as 2 then 0, so sending in arrival order would be told apart from the ascending order
  // expected below.
  f.msix->notify(2);
  f.msix->notify(0);
  EXPECT_EQ(f.pba(), 0b101u);
  f.msix->configWrite32(0, 0x8000'0000);
  EXPECT_EQ(f.sent, (std::vector<Message>{{0x0802'0040, 300}, {0x0802'0040, 302}}));

  // Device reset drops what is pending.
  f.sent.clear();
  f.msix->barWrite(0, 0x2010 + 12, 4, 1);
  f.msix->notify(1);
  // The pending bit must go while the vector is still masked; otherwise the unmasking write that
  // follows would send data 301.
  f.msix->clearPending();
  f.msix->barWrite(0, 0x2010 + 12, 4, 0);
  EXPECT_TRUE(f.sent.empty());
}

TEST(MSIXCapability, TargetMayReenterNotify) {
  auto target = machinetest::LineLog::make();
  MSIXCapability msix(2, 0, 0, 0, 0x800, target->msi());
  int calls = 0;
  // The first message calls notify again from inside the outer notify, for the vector its data
  // names. A capability that kept a non-recursive lock during delivery would hang here. The
  // counter ends the recursion at the second message.
  target->onMSI = [&](uint64_t, uint32_t data) {
    if (++calls == 1) msix.notify(static_cast<int>(data));
  };
  msix.configWrite32(0, 0x8000'0000);
  msix.barWrite(0, 12, 4, 0);
  msix.barWrite(0, 16 + 8, 4, 1);
  msix.barWrite(0, 16 + 12, 4, 0);
  msix.notify(0);
  EXPECT_EQ(calls, 2);
}

TEST(MSIXCapability, RestoreChecksTableAndPBASizes) {
  Fixture f;
  f.msix->configWrite32(0, 0x8000'0000);
  // Masking vector 0 before the notify leaves a pending bit in the saved state, so the round trip
  // covers control, table and PBA together.
  f.msix->barWrite(0, 0x2000 + 12, 4, 1);
  f.msix->notify(0);
  StateWriter w;
  f.msix->snapshotSave(w);

  MSIXCapability same(3, 0, 0x2000, 0, 0x3000);
  StateReader r(w.data, "ctx");
  same.snapshotRestore(r);
  EXPECT_TRUE(r.atEnd());
  StateWriter again;
  same.snapshotSave(again);
  EXPECT_EQ(again.data, w.data);
  EXPECT_EQ(same.barRead(0, 0x3000, 4), 1u);

  MSIXCapability bigger(4, 0, 0x2000, 0, 0x3000);
  StateReader r2(w.data, "ctx");
  try {
    bigger.snapshotRestore(r2);
    ADD_FAILURE() << "restored a table of another size";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e, SuspendError::mismatch("MSI-X tablo boyutu: kayıtta 3, şimdi 4"));
  }
  // The size is compared before the control word is taken over, so a refused restore does not
  // leave the capability enabled.
  EXPECT_FALSE(bigger.enabled());

  // A PBA of another length (same table size) is refused too.
  StateWriter bad;
  // Built by hand: control with enable set, the vector count, then address, data and vector
  // control for each entry. The table is right for three vectors and only the list of pending
  // flags is one short.
  bad.u16(0x8000);
  bad.u32(3);
  for (int i = 0; i < 3; ++i) {
    bad.u64(0);
    bad.u32(0);
    bad.u32(1);
  }
  bad.bools({true, false});
  MSIXCapability fresh(3, 0, 0x2000, 0, 0x3000);
  StateReader r3(bad.data, "ctx");
  try {
    fresh.snapshotRestore(r3);
    ADD_FAILURE() << "restored a short PBA";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e, SuspendError::mismatch("MSI-X PBA: kayıtta 2, şimdi 3"));
  }
  EXPECT_FALSE(fresh.enabled());
}

// The guest driver programs the table through the memory window; the message reaches the
// stand-in's GIC through sendMSI, and a masked vector stays pending until unmasked.
TEST(MSIXCapability, GuestProgrammedVectorReachesTheGIC) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  ASSERT_TRUE(machine->hasMSI());
  auto host = std::make_shared<PCIHost>();
  auto window = std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize);
  // Messages go to the machine's own MSI target, while the driver's register accesses go through
  // the separate bus below; no guest code runs.
  auto msix = std::make_shared<MSIXCapability>(4, 0, 0x2000, 0, 0x3000, machine->interrupts().msiTarget());

  auto fn = std::make_shared<pcitest::RegisterFunction>(
      0x1B36, 0x0010, PCIBars{0x4000, 0, 0, 0, 0, 0}, std::set<int>{},
      std::vector<std::shared_ptr<PCICapability>>{msix});
  host->add(fn, 2);
  testsupport::MMIOBus bus;
  bus.attach(host);
  bus.attach(window);
  testsupport::PCIDriver firmware(bus);
  auto dev = firmware.setUp(2);

  // Each pending register covers 32 interrupts: INTID 300 is bit 12 of register 9, at byte offset
  // 36 from the first.
  auto pendingInGIC = [](uint32_t intid) {
    uint64_t v = 0;
    EXPECT_EQ(hv_gic_get_distributor_reg(HV_GIC_DISTRIBUTOR_REG_GICD_ISPENDR0 + 4 * (intid / 32), &v),
              HV_SUCCESS);
    return (v >> (intid % 32)) & 1;
  };
  // Cleared right before the vector is programmed, because the checks below count exactly one GIC
  // event.
  hvtest::clearGicLog();
  firmware.msixProgram(dev, 3, VirtMap::gicMSIDoorbell, 300, true);
  firmware.msixControl(dev, true, false);
  // A held message still counts as accepted, so notify returns true although nothing reaches the
  // GIC until the unmask.
  EXPECT_TRUE(msix->notify(3));
  EXPECT_TRUE(firmware.msixPending(dev, 3));
  EXPECT_TRUE(hvtest::gicLog().empty());
  EXPECT_FALSE(pendingInGIC(300));

  firmware.msixMaskVector(dev, 3, false);
  EXPECT_FALSE(firmware.msixPending(dev, 3));
  auto log = hvtest::gicLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, hvtest::GicEvent::Kind::msi);
  EXPECT_EQ(log[0].intid, 300u);
  EXPECT_EQ(log[0].address, VirtMap::gicMSIDoorbell);
  EXPECT_EQ(log[0].result, HV_SUCCESS);
  EXPECT_TRUE(pendingInGIC(300));
}

}  // namespace
}  // namespace davoz
