#pragma once
// The guest side of an AHCI port for tests: lays out the command list, the received-FIS area,
// command tables and PRD buffers in guest RAM (buffers with random gaps between them, prefilled
// with a marker byte so untouched bytes show), starts the port and issues ATA and ATAPI
// commands through the ABAR.
//
//   AHCIDriver ahci(pci, pci.setUp(slot), ram);
//   ahci.start();
//   auto done = ahci.packet(inquiry, {512});
//   EXPECT_EQ(done.prdbc, 36u);
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/PCIDriver.h"

namespace davoz::testsupport {

class AHCIDriver {
 public:
  static constexpr uint8_t kMarker = 0xCC;

  // A command laid out in guest RAM and not yet issued.
  struct Prepared {
    int slot = 0;
    uint64_t header = 0;
    uint64_t table = 0;
    std::vector<uint64_t> buffers;
    std::vector<uint32_t> sizes;
  };

  struct Completion {
    uint32_t prdbc = 0;
    uint32_t tfd = 0;
    uint32_t portIS = 0;
    // Every PRD buffer, whole (bytes the device did not write still hold kMarker).
    std::vector<std::vector<uint8_t>> buffers;
    // The received D2H Register FIS area (20 bytes at FB + 0x40).
    std::vector<uint8_t> d2h;
    bool ok() const { return tfd == 0x50; }
    // The buffers joined and cut to PRDBC.
    std::vector<uint8_t> data() const;
  };

  AHCIDriver(PCIDriver& pci, PCIDeviceInfo device, GuestRAM& ram);

  uint32_t reg(uint64_t offset, int size = 4);
  void setReg(uint64_t offset, uint64_t value, int size = 4);

  // Command list and FIS area, then FRE and ST; with `interrupts`, every port interrupt and
  // GHC.IE enabled.
  void start(bool interrupts = true);
  uint64_t commandList() const { return clb_; }
  uint64_t fisArea() const { return fb_; }

  // Writes header and table for `slot`: a Register H2D FIS with the command bit set, the packet
  // (zero-padded to 12 bytes) and one PRD per size.
  Prepared prepare(int slot, uint8_t ataCommand, std::span<const uint8_t> cdb,
                   const std::vector<uint32_t>& prdSizes);
  // Writes `mask` to P0CI.
  void issue(uint32_t mask);
  // Reads back what the device left for a prepared command, then clears the port's interrupt
  // status.
  Completion collect(const Prepared& command);

  Completion ata(uint8_t command, const std::vector<uint32_t>& prdSizes = {}, int slot = 0);
  Completion packet(std::span<const uint8_t> cdb, const std::vector<uint32_t>& prdSizes,
                    int slot = 0);
  Completion packet(std::initializer_list<uint8_t> cdb, const std::vector<uint32_t>& prdSizes,
                    int slot = 0) {
    std::vector<uint8_t> bytes(cdb);
    return packet(bytes, prdSizes, slot);
  }

  // READ(10) / READ(12) packets.
  static std::array<uint8_t, 12> read10(uint32_t lba, uint16_t count);
  static std::array<uint8_t, 12> read12(uint32_t lba, uint32_t count);

  GuestRAM& ram() { return *ram_; }

 private:
  PCIDriver* pci_;
  PCIDeviceInfo device_;
  GuestRAM* ram_;
  uint64_t clb_ = 0;
  uint64_t fb_ = 0;
};

}  // namespace davoz::testsupport
