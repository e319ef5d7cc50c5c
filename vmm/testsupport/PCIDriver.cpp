/*
 * Brings up PCI functions for tests by turning config and BAR accesses into reads and writes on
 * one bus. enumerate() passes each slot that answers to setUp(), which sizes the BARs and draws
 * addresses from two cursors that move only forward, so a second setUp() of a slot gives it new
 * addresses. The returned PCIDeviceInfo carries those addresses to the BAR and MSI-X helpers, so
 * it has to come from the latest setUp().
 */
#include "vmm/testsupport/PCIDriver.h"

#include <gtest/gtest.h>

namespace davoz::testsupport {

uint32_t PCIDriver::cfgRead(int slot, int reg, int size) {
  return static_cast<uint32_t>(bus_->read(configAddress(slot, reg), size));
}

void PCIDriver::cfgWrite(int slot, int reg, uint32_t value, int size) {
  bus_->write(configAddress(slot, reg), size, value);
}

uint64_t PCIDriver::take(uint64_t& next, uint64_t end, uint64_t size) {
  // With next at 0x10001000 and a size of 0x4000 this gives 0x10004000, and the cursor then moves
  // to 0x10008000. The size is the divisor, so it must not be zero.
  uint64_t at = (next + size - 1) / size * size;  // natural alignment
  if (at + size > end) {
    ADD_FAILURE() << "PCI window exhausted";
    return 0;
  }
  next = at + size;
  return at;
}

PCIDeviceInfo PCIDriver::setUp(int slot) {
  PCIDeviceInfo info;
  info.slot = slot;
  uint32_t id = cfgRead(slot, 0x00);
  info.vendorID = static_cast<uint16_t>(id);
  info.deviceID = static_cast<uint16_t>(id >> 16);
  info.classCode = cfgRead(slot, 0x08) >> 8;
  info.interruptPin = static_cast<uint8_t>(cfgRead(slot, 0x3D, 1));
  // Decoding off while the BARs are sized.
  cfgWrite(slot, 0x04, cfgRead(slot, 0x04, 2) & ~0x0006u, 2);
  for (int n = 0; n < 6; ++n) {
    int reg = 0x10 + 4 * n;
    cfgWrite(slot, reg, 0xFFFF'FFFF);
    uint32_t low = cfgRead(slot, reg);
    bool is64 = (low & 0x6) == 0x4;
    uint64_t mask = low & ~0xFull;
    if (is64) {
      cfgWrite(slot, reg + 4, 0xFFFF'FFFF);
      mask |= static_cast<uint64_t>(cfgRead(slot, reg + 4)) << 32;
    } else if (mask != 0) {
      // A 32-bit BAR gets ones in its upper half so that the negation below works in 64 bits:
      // 0xFFFFC000 becomes 0xFFFFFFFFFFFFC000 and yields a size of 0x4000.
      mask |= 0xFFFF'FFFF'0000'0000ull;
    }
    // Tested only after both halves are merged, since a 64-bit BAR of 4 GiB or more has no address
    // bits in its low half.
    if (mask == 0) {
      cfgWrite(slot, reg, 0);
      continue;
    }
    uint64_t size = ~mask + 1;
    uint64_t address = is64 ? take(next64_, end64_, size) : take(next32_, end32_, size);
    cfgWrite(slot, reg, static_cast<uint32_t>(address));
    if (is64) cfgWrite(slot, reg + 4, static_cast<uint32_t>(address >> 32));
    info.bars[static_cast<size_t>(n)] = {address, size, is64};
    // The next register holds this BAR's upper half, so it must not be sized as a BAR of its own.
    if (is64) ++n;
  }
  cfgWrite(slot, 0x04, cfgRead(slot, 0x04, 2) | 0x0006u, 2);
  return info;
}

std::vector<PCIDeviceInfo> PCIDriver::enumerate() {
  std::vector<PCIDeviceInfo> found;
  for (int slot = 0; slot < 32; ++slot) {
    if (cfgRead(slot, 0x00, 2) == 0xFFFF) continue;
    found.push_back(setUp(slot));
  }
  return found;
}

std::vector<std::pair<uint8_t, int>> PCIDriver::capabilities(int slot) {
  std::vector<std::pair<uint8_t, int>> out;
  if (!(cfgRead(slot, 0x06, 2) & 0x10)) return out;
  int at = static_cast<int>(cfgRead(slot, 0x34, 1));
  // The count limit ends the walk on a list that loops back on itself.
  while (at != 0 && out.size() < 48) {
    out.emplace_back(static_cast<uint8_t>(cfgRead(slot, at, 1)), at);
    at = static_cast<int>(cfgRead(slot, at + 1, 1));
  }
  return out;
}

std::optional<int> PCIDriver::findCapability(int slot, uint8_t id) {
  for (auto& [capID, offset] : capabilities(slot)) {
    if (capID == id) return offset;
  }
  return std::nullopt;
}

uint64_t PCIDriver::barRead(const PCIDeviceInfo& dev, int bar, uint64_t offset, int size) {
  return bus_->read(dev.bars[static_cast<size_t>(bar)].address + offset, size);
}

void PCIDriver::barWrite(const PCIDeviceInfo& dev, int bar, uint64_t offset, int size,
                         uint64_t value) {
  bus_->write(dev.bars[static_cast<size_t>(bar)].address + offset, size, value);
}

PCIDriver::MSIXLayout PCIDriver::msixLayout(const PCIDeviceInfo& dev) {
  auto cap = findCapability(dev.slot, 0x11);
  EXPECT_TRUE(cap.has_value()) << "no MSI-X capability at slot " << dev.slot;
  if (!cap) return {0, 0, 0, 0};
  uint32_t table = cfgRead(dev.slot, *cap + 4);
  uint32_t pba = cfgRead(dev.slot, *cap + 8);
  // The low three bits select the BAR and the rest is the offset: 0x2003 means BAR 3, offset
  // 0x2000.
  return {static_cast<int>(table & 7), table & ~7u, static_cast<int>(pba & 7), pba & ~7u};
}

void PCIDriver::msixProgram(const PCIDeviceInfo& dev, int vector, uint64_t address,
                            uint32_t data, bool masked) {
  MSIXLayout l = msixLayout(dev);
  uint64_t entry = l.tableOffset + 16 * static_cast<uint64_t>(vector);
  barWrite(dev, l.tableBAR, entry + 0, 4, static_cast<uint32_t>(address));
  barWrite(dev, l.tableBAR, entry + 4, 4, static_cast<uint32_t>(address >> 32));
  barWrite(dev, l.tableBAR, entry + 8, 4, data);
  // Vector control goes last, so an entry that was masked before is unmasked only once its address
  // and data are complete.
  barWrite(dev, l.tableBAR, entry + 12, 4, masked ? 1 : 0);
}

void PCIDriver::msixMaskVector(const PCIDeviceInfo& dev, int vector, bool masked) {
  MSIXLayout l = msixLayout(dev);
  barWrite(dev, l.tableBAR, l.tableOffset + 16 * static_cast<uint64_t>(vector) + 12, 4,
           masked ? 1 : 0);
}

void PCIDriver::msixControl(const PCIDeviceInfo& dev, bool enable, bool functionMask) {
  auto cap = findCapability(dev.slot, 0x11);
  ASSERT_TRUE(cap.has_value());
  uint32_t control = (enable ? 0x8000u : 0) | (functionMask ? 0x4000u : 0);
  cfgWrite(dev.slot, *cap + 2, control, 2);
}

bool PCIDriver::msixPending(const PCIDeviceInfo& dev, int vector) {
  MSIXLayout l = msixLayout(dev);
  // Pending bits are packed 64 to a word: vector 70 is bit 6 of the word at byte 8.
  uint64_t word = barRead(dev, l.pbaBAR, l.pbaOffset + 8 * static_cast<uint64_t>(vector / 64), 8);
  return (word >> (vector % 64)) & 1;
}

}  // namespace davoz::testsupport
