// The host bridge as firmware sees it: ECAM enumeration, BAR assignment, decoding through the
// memory windows and INTx routing onto the GIC.
#include <gtest/gtest.h>

#include "platform/hypervisor/HypervisorTestControl.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/MMIORouteTable.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/machine/tests/LineLog.h"
#include "vmm/pci/tests/PCITestFunctions.h"
#include "vmm/testsupport/PCIDriver.h"

namespace davoz {
namespace {

using pcitest::BARAccess;
using pcitest::RegisterFunction;
using testsupport::MMIOBus;
using testsupport::PCIDriver;

// Gives each test a host, its two memory windows and a bus to reach them through. `host` must stay
// the first member, because the initializers of `low` and `high` dereference it. The host itself
// is attached for config space, and the windows for BAR accesses.
struct Bus {
  explicit Bus(PCIHost::Options options = {}) : host(std::make_shared<PCIHost>(options)) {
    mmio.attach(host);
    mmio.attach(low);
    mmio.attach(high);
  }
  std::shared_ptr<PCIHost> host;
  std::shared_ptr<PCIMemoryWindow> low =
      std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize);
  std::shared_ptr<PCIMemoryWindow> high =
      std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmio64Base, PCIHost::mmio64Base);
  MMIOBus mmio;
  PCIDriver firmware{mmio};
};

// The host's four INTx SPIs on `machine`.
PCIHost::Options machineINTx(HVMachine& machine) {
  PCIHost::Options options;
  // One line per swizzle result: `intx[i]` drives SPI `firstSPI + i`, so the index must match what
  // `PCIHost::irq` yields minus `firstSPI`.
  for (uint32_t i = 0; i < 4; ++i) options.intx[i] = machine.interrupts().spiLine(PCIHost::firstSPI + i);
  return options;
}

TEST(PCIHost, FirmwareEnumeratesAssignsBARsAndReachesRegisters) {
  Bus bus;
  auto nvme = std::make_shared<RegisterFunction>(0x1B36, 0x0010, PCIBars{0x4000, 0x1000, 0, 0, 0, 0});
  // BAR 2 is the 64-bit one, so its address takes the registers of BAR 2 and BAR 3. That is why
  // the size of BAR 3 is 0 here.
  auto gpu = std::make_shared<RegisterFunction>(0x1AF4, 0x1050,
                                                PCIBars{0x1000, 0, 0x10'0000, 0, 0, 0},
                                                std::set<int>{2});
  bus.host->add(nvme, 1);
  bus.host->add(gpu, 5);

  auto found = bus.firmware.enumerate();
  // Two functions were added, and the bridge at slot 0 makes three. This is an ASSERT because the
  // lines below index `found` up to 2.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].slot, 0);
  EXPECT_EQ(found[0].vendorID, 0x1B36);
  EXPECT_EQ(found[0].deviceID, 0x0008);
  EXPECT_EQ(found[0].classCode, 0x060000u);
  EXPECT_EQ(found[1].slot, 1);
  EXPECT_EQ(found[2].slot, 5);
  EXPECT_EQ(found[2].interruptPin, 1);

  struct Expect {
    // An index into `found`, not a slot: device 2 is the function at slot 5.
    size_t device;
    int bar;
    uint64_t size;
    bool is64;
  };
  for (Expect e : {Expect{1, 0, 0x4000, false}, Expect{1, 1, 0x1000, false},
                   Expect{2, 0, 0x1000, false}, Expect{2, 2, 0x10'0000, true}}) {
    SCOPED_TRACE(testing::Message() << "slot " << found[e.device].slot << " BAR " << e.bar);
    const auto& bar = found[e.device].bars[static_cast<size_t>(e.bar)];
    EXPECT_EQ(bar.size, e.size);
    EXPECT_EQ(bar.is64, e.is64);
    // A BAR is aligned to its own size, since the address bits below the size are not writable.
    // The 0x4000 BAR may sit at 0x1000'4000 but not at 0x1000'1000.
    EXPECT_EQ(bar.address % e.size, 0u);
    // A 64-bit BAR has to land at or above the high window's base, and a 32-bit one at or above
    // the low window's.
    uint64_t windowBase = e.is64 ? PCIHost::mmio64Base : PCIHost::mmioBase;
    EXPECT_GE(bar.address, windowBase);
  }
  // A BAR the function doesn't implement is found with size 0.
  EXPECT_EQ(found[1].bars[2].size, 0u);

  // Registers are reached through the windows with the BAR-relative offset.
  bus.firmware.barWrite(found[1], 1, 0x10, 4, 0xCAFE);
  // 0xFFFF8 + 8 is 0x10'0000, so this access ends exactly at the end of the 1 MiB BAR. The value
  // fills all 64 bits, so a dropped upper half would show.
  bus.firmware.barWrite(found[2], 2, 0xFFFF8, 8, 0x1122334455667788);
  EXPECT_EQ(bus.firmware.barRead(found[1], 1, 0x10, 4), 0xCAFEu);
  EXPECT_EQ(bus.firmware.barRead(found[2], 2, 0xFFFF8, 8), 0x1122334455667788u);
  // The write came before the read, so it is the first access logged. Comparing the whole record
  // proves that BAR number, offset and size arrive unchanged, with the window address already
  // subtracted.
  EXPECT_EQ(nvme->accesses.front(), (BARAccess{1, 0x10, 4, 0xCAFE, true}));
  EXPECT_EQ(gpu->accesses.front(), (BARAccess{2, 0xFFFF8, 8, 0x1122334455667788, true}));
  // Where no BAR decodes, reads give 0 and writes vanish.
  size_t before = nvme->accesses.size() + gpu->accesses.size();
  // The last 4 KiB of the low window. The check relies on the firmware driver placing no BAR
  // there.
  uint64_t nowhere = PCIHost::mmioBase + PCIHost::mmioSize - 0x1000;
  bus.mmio.write(nowhere, 4, 1);
  EXPECT_EQ(bus.mmio.read(nowhere, 4), 0u);
  // The access counts show that neither function was touched, which the value 0 alone couldn't: an
  // unwritten register reads as 0 too.
  EXPECT_EQ(nvme->accesses.size() + gpu->accesses.size(), before);
}

TEST(PCIHost, ECAMAnswersAbsentAndReservedPlacesAsTheBusDoes) {
  Bus bus;
  bus.host->add(std::make_shared<RegisterFunction>(0x1AF4, 0x1041, PCIBars{}), 1);
  struct Case {
    const char* name;
    // An ECAM offset: bus << 20, slot << 15, function << 12, then the register. Slot 1, register
    // 0x0E is therefore 0x800E.
    uint64_t offset;
    int size;
    uint64_t expected;
  };
  // Absent slots, functions and buses read as all ones, cut to the access size: 0xFFFF for 2
  // bytes. A function that exists reads 0 in extended space instead. The identity dword holds the
  // vendor in its low half, so a 2-byte read at offset 2 gives the device ID alone.
  const Case cases[] = {
      {"bridge identity", 0x0, 4, 0x0008'1B36},
      {"empty slot", 2 << 15, 4, 0xFFFF'FFFF},
      {"empty slot, 2 bytes", 2 << 15, 2, 0xFFFF},
      {"function 1", (1 << 15) | (1 << 12), 4, 0xFFFF'FFFF},
      {"bus 1", 1 << 20, 4, 0xFFFF'FFFF},
      {"header type byte", (1 << 15) | 0x0E, 1, 0},
      {"extended space", (1 << 15) | 0x100, 4, 0},
      {"device ID half", (1 << 15) | 0x2, 2, 0x1041},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bus.host->read(c.offset, c.size), c.expected);
  }
  // A byte write to the interrupt line leaves the pin beside it.
  bus.host->write((1 << 15) | 0x3C, 1, 0x0B);
  EXPECT_EQ(bus.host->read((1 << 15) | 0x3C, 1), 0x0Bu);
  // The pin is still the 1 that `interruptPin()` reports, so the host merges a narrow write into
  // its dword rather than replacing the whole dword.
  EXPECT_EQ(bus.host->read((1 << 15) | 0x3D, 1), 0x01u);
}

TEST(PCIHost, DecodingNeedsMemorySpaceUnlessAlwaysOn) {
  Bus bus;
  auto fn = std::make_shared<RegisterFunction>(1, 2, PCIBars{0x1000, 0, 0, 0, 0, 0});
  auto on = std::make_shared<RegisterFunction>(1, 3, PCIBars{0x1000, 0, 0, 0, 0, 0});
  on->alwaysOn = true;
  // BAR 0 of this function is 64 bits wide, so registers 0x10 and 0x14 hold the two halves of one
  // address.
  auto wide = std::make_shared<RegisterFunction>(1, 4, PCIBars{0x1000, 0, 0, 0, 0, 0},
                                                 std::set<int>{0});
  bus.host->add(fn, 1);
  bus.host->add(on, 2);
  bus.host->add(wide, 3);
  PCIDriver& f = bus.firmware;
  f.cfgWrite(1, 0x10, 0x1000'0000);
  f.cfgWrite(2, 0x10, 0x2000'0000);
  f.cfgWrite(3, 0x10, 0);
  // The upper half is 9 and the lower half 0, which places the BAR at 0x9'0000'0000.
  f.cfgWrite(3, 0x14, 0x9);
  // The address bits are 0, and the rest are the read-only flags of the BAR: 0x4 for 64-bit and
  // 0x8 for prefetchable, together 0xC.
  EXPECT_EQ(f.cfgRead(3, 0x10), 0x0000'000Cu);

  // All three BARs hold addresses by now, but no command register has been written. Only the
  // function with `alwaysOn` may be found.
  EXPECT_FALSE(bus.host->lookup(0x1000'0000).has_value());
  ASSERT_TRUE(bus.host->lookup(0x2000'0004).has_value()) << "always-on decodes at once";
  EXPECT_FALSE(bus.host->lookup(0x9'0000'0000).has_value());

  // Bit 1 of the command register is Memory Space Enable. Setting it is enough for the address
  // written earlier to start decoding, with no second BAR write.
  f.cfgWrite(1, 0x04, 0x0002);
  f.cfgWrite(3, 0x04, 0x0002);
  auto hit = bus.host->lookup(0x1000'0000);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->function, fn);
  EXPECT_EQ(hit->bar, 0);
  EXPECT_EQ(hit->offset, 0u);
  auto high = bus.host->lookup(0x9'0000'0010);
  ASSERT_TRUE(high.has_value());
  EXPECT_EQ(high->function, wide);
  // The offset is relative to the full 64-bit base: 0x9'0000'0010 - 0x9'0000'0000 is 0x10.
  EXPECT_EQ(high->offset, 0x10u);

  // Turning decoding off again drops the route.
  f.cfgWrite(1, 0x04, 0x0000);
  EXPECT_FALSE(bus.host->lookup(0x1000'0000).has_value());
}

// The cases fit 32 + (slot + pin - 1) % 4. Slot 5, pin 3 gives 7 % 4 = 3 and so SPI 35, while slot
// 31, pin 2 gives 32 % 4 = 0 and wraps to SPI 32.
TEST(PCIHost, SwizzleTable) {
  struct Case {
    int slot, pin;
    uint32_t spi;
  };
  for (Case c : {Case{0, 1, 32}, Case{1, 1, 33}, Case{2, 1, 34}, Case{3, 1, 35}, Case{4, 1, 32},
                 Case{1, 4, 32}, Case{31, 2, 32}, Case{5, 3, 35}}) {
    EXPECT_EQ(PCIHost::irq(c.slot, c.pin), c.spi) << c.slot << "/" << c.pin;
  }
}

TEST(PCIHost, Mmio64WindowFollowsTheEndOfRAM) {
  struct Case {
    uint64_t ramEnd;
    std::optional<PCIHost::Window> window;
  };
  const uint64_t GiB = 1ull << 30;
  // The window starts no lower than 32 GiB and ends at 64 GiB. RAM ending at 5 or 28 GiB leaves it
  // whole, and one byte past 36 GiB moves the start to 40 GiB and leaves 24 GiB. One byte past 60
  // GiB leaves no room, so there is no window at all.
  const Case cases[] = {
      {0x1'4000'0000, PCIHost::Window{32 * GiB, 32 * GiB}},
      {32 * GiB - 0x1'0000'0000, PCIHost::Window{32 * GiB, 32 * GiB}},
      {36 * GiB + 1, PCIHost::Window{40 * GiB, 24 * GiB}},
      {60 * GiB + 1, std::nullopt},
      {64 * GiB, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PCIHost::mmio64Window(c.ramEnd), c.window) << std::hex << c.ramEnd;
  }
}

// INTx of each slot reaches the stand-in GIC on SPIs 32-35 (interrupt IDs 64-67).
TEST(PCIHost, INTxLinesLandOnTheSwizzledSPIs) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  Bus bus(machineINTx(*machine));
  std::map<int, uint32_t> spiOfSlot;
  for (int slot : {1, 2, 3, 4, 7}) {
    auto fn = std::make_shared<RegisterFunction>(1, static_cast<uint16_t>(slot), PCIBars{});
    // `add` returns the SPI that the slot's interrupt pin was routed to.
    spiOfSlot[slot] = bus.host->add(fn, slot);
  }
  // The functions all use pin 1, so only the slot decides: 7 % 4 is 3, which gives SPI 35, the
  // same as slot 3.
  const std::map<int, uint32_t> expected{{1, 33}, {2, 34}, {3, 35}, {4, 32}, {7, 35}};
  EXPECT_EQ(spiOfSlot, expected);

  for (auto [slot, spi] : expected) {
    SCOPED_TRACE(slot);
    hvtest::clearGicLog();
    const IRQLine line = bus.host->intxLine(slot);
    line.set(true);
    line.set(true);  // no second edge
    line.set(false);
    auto log = hvtest::gicLog();
    // Three calls give two entries, one for the rise and one for the fall, since repeating a level
    // is not forwarded.
    ASSERT_EQ(log.size(), 2u);
    // The GIC numbers shared interrupts from ID 32, so SPI 33 appears as ID 65.
    EXPECT_EQ(log[0].intid, 32 + spi);
    EXPECT_TRUE(log[0].level);
    EXPECT_EQ(log[1].intid, 32 + spi);
    EXPECT_FALSE(log[1].level);
  }
  // INTx disabled in the command register keeps the line low; an empty slot does nothing.
  hvtest::clearGicLog();
  // Bit 10 of the command register is Interrupt Disable.
  bus.firmware.cfgWrite(3, 0x04, 0x0400);
  bus.host->intxLine(3).set(true);
  bus.host->intxLine(9).set(true);
  EXPECT_TRUE(hvtest::gicLog().empty());
  // The command dword carries the status register in its upper half, where bit 3 is Interrupt
  // Status. The assertion stays visible there while the line is held low.
  EXPECT_NE(bus.firmware.cfgRead(3, 0x04) & 0x0008'0000u, 0u);
  // Slot 3 is still asserting, so clearing the disable bit raises the line without another
  // `set(true)`. That is the single log entry, with ID 32 + 35 = 67.
  bus.firmware.cfgWrite(3, 0x04, 0x0000);
  auto log = hvtest::gicLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].intid, 67u);
}

// Slots 3 and 7 share SPI 35: it is driven on every change of either, high while either asserts.
TEST(PCIHost, ASharedSPIStaysHighWhileAnySlotAsserts) {
  auto spis = machinetest::LineLog::make();
  PCIHost::Options options;
  for (uint32_t i = 0; i < 4; ++i) options.intx[i] = spis->line(PCIHost::firstSPI + i);
  Bus bus(options);
  for (int slot : {3, 7}) bus.host->add(std::make_shared<RegisterFunction>(1, static_cast<uint16_t>(slot), PCIBars{}), slot);
  bus.host->intxLine(7).set(true);
  bus.host->intxLine(3).set(true);
  bus.host->intxLine(7).set(false);
  bus.host->intxLine(3).set(false);
  // After slot 7 drops, slot 3 still asserts, so the third write is high again. Only the last
  // release drives the line low.
  EXPECT_EQ(spis->levels(), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(spis->lines(), (std::vector<uint32_t>{35, 35, 35, 35}));
}

// A slot's line outlives the host harmlessly.
TEST(PCIHost, ALineOfAGoneHostDoesNothing) {
  auto spis = machinetest::LineLog::make();
  PCIHost::Options options;
  for (uint32_t i = 0; i < 4; ++i) options.intx[i] = spis->line(PCIHost::firstSPI + i);
  // Declared outside the block so that it is still there when the host is destroyed.
  IRQLine line;
  {
    auto host = std::make_shared<PCIHost>(options);
    host->add(std::make_shared<RegisterFunction>(1, 2, PCIBars{}), 2);
    line = host->intxLine(2);
    line.set(true);
  }
  line.set(false);
  // The log holds only the assertion made while the host existed. A `false` after it would mean
  // the line still drove the SPI.
  EXPECT_EQ(spis->levels(), (std::vector<bool>{true}));
}

// The memory windows publish the decoding BARs into the machine's route table: one lookup finds
// the BAR, and every command or BAR write makes the table stale so a vCPU rebuilds it.
TEST(PCIHost, BARRoutesReachTheMachinesTableAndFollowDecodeChanges) {
  Bus bus;
  auto fn = std::make_shared<RegisterFunction>(1, 2, PCIBars{0x1000, 0x4000, 0, 0, 0, 0});
  bus.host->add(fn, 1);
  // The registers are filled directly, so a value read later proves which BAR and offset the route
  // led to.
  fn->regs[{0, 0x10}] = 0xAB;
  fn->regs[{1, 0x8}] = 0xCD;
  const std::vector<std::shared_ptr<MMIODevice>> list{bus.host, bus.low, bus.high};
  auto table = MMIORouteTable::build(list);
  ASSERT_TRUE(table);
  PCIDriver& f = bus.firmware;
  struct Expect {
    uint64_t address;
    MMIODevice* window;  // the window serves it, or null when a BAR route does
    uint64_t offset;     // into the window or the BAR
    uint64_t value;      // a read through what the table found
  };
  // Looks up each address and then reads through the device and offset found, so a wrong route
  // shows even where the offset is right. It captures `table` by reference and so uses the latest
  // one.
  auto check = [&](const std::vector<Expect>& cases) {
    for (const Expect& e : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << e.address);
      uint64_t offset = 0;
      MMIODevice* dev = table->find(e.address, &offset);
      ASSERT_NE(dev, nullptr);
      if (e.window) EXPECT_EQ(dev, e.window);
      else EXPECT_TRUE(dev != bus.low.get() && dev != bus.high.get()) << "a BAR route";
      EXPECT_EQ(offset, e.offset);
      EXPECT_EQ(dev->read(offset, 4), e.value);
    }
  };
  // Requires the table to be stale before building a new one, so each call also checks that the
  // config writes just before it were noticed. Call it only after a change of decoding.
  auto rebuild = [&] {
    EXPECT_TRUE(table->stale());
    table = MMIORouteTable::build(list);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->stale());
  };

  f.cfgWrite(1, 0x10, 0x1000'0000);
  f.cfgWrite(1, 0x14, 0x1000'4000);
  rebuild();
  check({{0x1000'0010, bus.low.get(), 0x10, 0}});  // decode still off: the window's miss
  f.cfgWrite(1, 0x04, 0x0002);
  rebuild();
  // BAR 1 covers 0x1000'4000 to 0x1000'7FFF, so 0x1000'8000 is the first address past it and goes
  // back to the window. The last case is the final byte of the window.
  check({{0x1000'0010, nullptr, 0x10, 0xAB},
         {0x1000'4008, nullptr, 0x8, 0xCD},
         {0x1000'8000, bus.low.get(), 0x8000, 0},
         {PCIHost::mmioBase + PCIHost::mmioSize - 1, bus.low.get(), PCIHost::mmioSize - 1, 0}});

  // Another command bit, or a BAR written with what it holds, changes no route.
  f.cfgWrite(1, 0x04, 0x0402);
  f.cfgWrite(1, 0x14, 0x1000'4000);
  // 0x0402 adds Interrupt Disable but keeps the memory bit. Staleness follows the resulting
  // routes, not the mere fact of a write.
  EXPECT_FALSE(table->stale());

  // A moved BAR: the old table still reaches the function until the vCPU rebuilds.
  uint64_t offset = 0;
  MMIODevice* before = table->find(0x1000'0010, &offset);
  f.cfgWrite(1, 0x10, 0x2000'0000);
  // The route leads to the BAR rather than to an address, so offset 0x10 still finds the register
  // after the move. `before` belongs to the old table, so it is used ahead of `rebuild()`, which
  // replaces that table.
  EXPECT_EQ(before->read(offset, 4), 0xABu);
  rebuild();
  check({{0x1000'0010, bus.low.get(), 0x10, 0}, {0x2000'0010, nullptr, 0x10, 0xAB}});

  // Decoding off again: the window answers, as a miss.
  f.cfgWrite(1, 0x04, 0x0000);
  rebuild();
  // The window's offset counts from its own base: 0x2000'0010 - 0x1000'0000 is 0x1000'0010.
  check({{0x2000'0010, bus.low.get(), 0x1000'0010, 0}});
}

// Overlapping BARs are left to the window, which serves them in lookup order (lowest slot
// first); a function replaced at its slot lives on while a table still routes to it.
TEST(PCIHost, OverlappingBARsStayWithTheWindowAndRoutesKeepTheirFunction) {
  Bus bus;
  auto first = std::make_shared<RegisterFunction>(1, 2, PCIBars{0x2000, 0, 0, 0, 0, 0});
  auto second = std::make_shared<RegisterFunction>(1, 3, PCIBars{0x1000, 0, 0, 0, 0, 0});
  bus.host->add(first, 1);
  bus.host->add(second, 2);
  // Both registers sit at address 0x1000'1010, as offset 0x1010 of the first BAR and offset 0x10
  // of the second. The values 1 and 2 tell which function answered.
  first->regs[{0, 0x1010}] = 1;
  second->regs[{0, 0x10}] = 2;
  PCIDriver& f = bus.firmware;
  for (int slot : {1, 2}) {
    f.cfgWrite(slot, 0x10, slot == 1 ? 0x1000'0000 : 0x1000'1000);
    f.cfgWrite(slot, 0x04, 0x0002);
  }
  const std::vector<std::shared_ptr<MMIODevice>> list{bus.host, bus.low, bus.high};
  auto table = MMIORouteTable::build(list);
  ASSERT_TRUE(table);
  uint64_t offset = 0;
  EXPECT_EQ(table->find(0x1000'1010, &offset), bus.low.get());
  EXPECT_EQ(bus.low->read(offset, 4), 1u);

  // Moves the second BAR clear of the first, which ends at 0x1000'1FFF, so it now gets a route of
  // its own.
  f.cfgWrite(2, 0x10, 0x1000'4000);
  table = MMIORouteTable::build(list);
  MMIODevice* route = table->find(0x1000'4010, &offset);
  ASSERT_NE(route, bus.low.get());
  // A weak pointer, so that watching the function doesn't keep it alive.
  std::weak_ptr<RegisterFunction> gone = second;
  bus.host->add(std::make_shared<RegisterFunction>(1, 4, PCIBars{}), 2);
  // The host let go of the function when its slot was filled again, and this drops the test's own
  // reference. Only the table can still hold it.
  second.reset();
  EXPECT_TRUE(table->stale());
  ASSERT_FALSE(gone.expired()) << "the table keeps the function it routes to";
  EXPECT_EQ(route->read(offset, 4), 2u);
  // `route` belongs to the table and must not be used after this.
  table.reset();
  EXPECT_TRUE(gone.expired());
}

TEST(PCIHost, MissTracingWritesPCILinesOnlyWhenSwitchedOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "traced" : "quiet");
    PCIHost::Options options;
    options.traceMisses = on;
    auto host = std::make_shared<PCIHost>(options);
    host->add(std::make_shared<RegisterFunction>(0x1AF4, 0x1041, PCIBars{}), 1);
    PCIMemoryWindow low(*host, PCIHost::mmioBase, PCIHost::mmioSize);
    ::testing::internal::CaptureStderr();
    // Tracing only adds output: a miss still reads as 0.
    EXPECT_EQ(low.read(0x40, 4), 0u);
    low.write(0x48, 4, 7);
    host->write((1 << 15) | 0x3C, 1, 0x0B);
    // Ends the capture before any check or `continue`, so each pass of the loop starts a fresh
    // one.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!on) {
      EXPECT_EQ(err, "");
      continue;
    }
    // The line names the absolute address, not the offset into the window.
    const std::string readLine = "[pci] eşleşmeyen okuma 0x" + hex(PCIHost::mmioBase + 0x40) + " — ";
    // `rfind` with position 0 matches only at the start, so this is a prefix test.
    ASSERT_EQ(err.rfind(readLine, 0), 0u) << err;
    const size_t end = err.find('\n');
    ASSERT_NE(end, std::string::npos);
    // The read line goes on with the state of the functions, of which only the command register's
    // label is checked.
    EXPECT_NE(err.substr(readLine.size(), end - readLine.size()).find(": cmd=0x"), std::string::npos) << err;
    // The write line has no such tail. The config line splits the ECAM offset: (1 << 15) | 0x3C
    // becomes device 1, register 0x3c.
    EXPECT_EQ(err.substr(end + 1), "[pci] eşleşmeyen yazma 0x" + hex(PCIHost::mmioBase + 0x48) + "\n" +
                                      "[pci] cfg W dev=1 reg=0x3c sz=1 v=0xb\n");
  }
}

}  // namespace
}  // namespace davoz
