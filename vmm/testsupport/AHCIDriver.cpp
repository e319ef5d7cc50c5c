/*
 * Plays the guest driver for port 0 of an AHCI controller, with its structures in guest RAM and
 * its registers reached through the ABAR. start() has to run first, since it allocates the command
 * list and FIS area that prepare() and collect() address. ata() and packet() chain prepare(),
 * issue() and collect() with no wait between them, so they need the command to be complete when
 * the P0CI write returns. A test that has to wait, or to issue several slots at once, calls the
 * three steps itself.
 */
#include "vmm/testsupport/AHCIDriver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "vmm/storage/AHCIDefs.h"

namespace davoz::testsupport {

using namespace ahci;

std::vector<uint8_t> AHCIDriver::Completion::data() const {
  std::vector<uint8_t> out;
  for (const auto& b : buffers) out.insert(out.end(), b.begin(), b.end());
  // The minimum keeps resize() from padding with zeros when PRDBC is larger than the buffers. With
  // one 512-byte buffer and a PRDBC of 36, the first 36 bytes remain.
  out.resize(std::min<size_t>(out.size(), prdbc));
  return out;
}

AHCIDriver::AHCIDriver(PCIDriver& pci, PCIDeviceInfo device, GuestRAM& ram)
    : pci_(&pci), device_(device), ram_(&ram) {
  EXPECT_NE(device_.bars[kABARIndex].address, 0u) << "ABAR not assigned";
}

uint32_t AHCIDriver::reg(uint64_t offset, int size) {
  return static_cast<uint32_t>(pci_->barRead(device_, kABARIndex, offset, size));
}

void AHCIDriver::setReg(uint64_t offset, uint64_t value, int size) {
  pci_->barWrite(device_, kABARIndex, offset, size, value);
}

void AHCIDriver::start(bool interrupts) {
  // AHCI sets these alignments: 1 KiB for the command list, with 32 bytes per slot, and 256 bytes
  // for the received-FIS area.
  clb_ = ram_->alloc(32 * kSlots, 1024, true);
  fb_ = ram_->alloc(256, 256, true);
  setReg(P0CLB, static_cast<uint32_t>(clb_));
  setReg(P0CLBU, clb_ >> 32);
  setReg(P0FB, static_cast<uint32_t>(fb_));
  setReg(P0FBU, fb_ >> 32);
  // FRE goes on in a write of its own because AHCI requires it to be set before ST.
  setReg(P0CMD, PxCMD_FRE);
  setReg(P0CMD, PxCMD_FRE | PxCMD_ST);
  if (interrupts) {
    setReg(P0IE, 0xFFFFFFFF);
    setReg(GHC, GHC_IE);
  }
}

AHCIDriver::Prepared AHCIDriver::prepare(int slot, uint8_t ataCommand, std::span<const uint8_t> cdb,
                                         const std::vector<uint32_t>& prdSizes) {
  Prepared p;
  p.slot = slot;
  p.sizes = prdSizes;
  p.header = clb_ + 32 * static_cast<uint64_t>(slot);
  // A command without data still gets room for one PRD entry, though its header announces none.
  uint64_t tableBytes = kPRDTOffset + 16 * std::max<uint64_t>(prdSizes.size(), 1);
  p.table = ram_->alloc(tableBytes, 128, true);
  std::vector<uint8_t> table(tableBytes, 0);
  table[0] = kFISRegH2D;
  table[1] = kFISCommandBit;
  table[2] = ataCommand;
  std::copy_n(cdb.begin(), std::min<size_t>(cdb.size(), kCDBLength), table.begin() + kCDBOffset);
  for (size_t i = 0; i < prdSizes.size(); ++i) {
    uint64_t buffer = ram_->alloc(prdSizes[i], 2, true);
    ram_->writeBytes(buffer, std::vector<uint8_t>(prdSizes[i], kMarker));
    p.buffers.push_back(buffer);
    uint8_t* e = table.data() + kPRDTOffset + 16 * i;
    for (int b = 0; b < 8; ++b) e[b] = static_cast<uint8_t>(buffer >> (8 * b));
    // The byte count is stored less one, so 512 is written as 511. Sizes must be at least 1, as 0
    // would wrap.
    uint32_t dbc = (prdSizes[i] - 1) | 0x80000000;  // interrupt on completion, as drivers set it
    for (int b = 0; b < 4; ++b) e[12 + b] = static_cast<uint8_t>(dbc >> (8 * b));
  }
  ram_->writeBytes(p.table, table);
  // The number of PRD entries sits in the upper half: two buffers give 0x00020005.
  ram_->write(p.header, 4, static_cast<uint32_t>(prdSizes.size()) << 16 | 5);  // CFL = 5 dwords
  ram_->write(p.header + 4, 4, 0xDEADBEEF);  // PRDBC must be written by the device
  ram_->write(p.header + 8, 8, p.table);
  return p;
}

void AHCIDriver::issue(uint32_t mask) { setReg(P0CI, mask); }

AHCIDriver::Completion AHCIDriver::collect(const Prepared& command) {
  Completion c;
  c.prdbc = static_cast<uint32_t>(ram_->read(command.header + 4, 4));
  c.tfd = reg(P0TFD);
  c.portIS = reg(P0IS);
  for (size_t i = 0; i < command.buffers.size(); ++i) {
    c.buffers.push_back(ram_->readBytes(command.buffers[i], command.sizes[i]));
  }
  c.d2h = ram_->readBytes(fb_ + kReceivedD2HOffset, 20);
  // P0IS bits are cleared by writing 1, so writing back the value read clears just the bits
  // recorded in portIS.
  setReg(P0IS, c.portIS);
  return c;
}

AHCIDriver::Completion AHCIDriver::ata(uint8_t command, const std::vector<uint32_t>& prdSizes, int slot) {
  auto p = prepare(slot, command, {}, prdSizes);
  issue(1u << slot);
  return collect(p);
}

AHCIDriver::Completion AHCIDriver::packet(std::span<const uint8_t> cdb,
                                          const std::vector<uint32_t>& prdSizes, int slot) {
  auto p = prepare(slot, kATAPacket, cdb, prdSizes);
  issue(1u << slot);
  return collect(p);
}

// SCSI fields are big-endian: lba 0x10 with count 2 gives 28 00 00 00 00 10 00 00 02 00, then two
// bytes of padding up to the 12-byte packet.
std::array<uint8_t, 12> AHCIDriver::read10(uint32_t lba, uint16_t count) {
  return {0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
          static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0, 0};
}

std::array<uint8_t, 12> AHCIDriver::read12(uint32_t lba, uint32_t count) {
  return {0xA8, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
          static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), static_cast<uint8_t>(count >> 24),
          static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count),
          0, 0};
}

}  // namespace davoz::testsupport
