#pragma once
// A single-port AHCI host bus adapter whose port holds an ATAPI DVD-ROM drive with an ISO image
// always inserted (read-only, 2048-byte sectors). Interrupts go out on INTx only.
//
// Threads: BAR accesses come from the trapping vCPU thread; every register access and the
// commands a P0CI write starts (including the blocking reads of the image) run there under
// `lock_`. The INTx line is set with `lock_` held, so it must not call back into the
// controller. Snapshot calls come from the suspend/resume thread while no vCPU runs.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/storage/AHCIATAPI.h"
#include "vmm/storage/BlockIOWorker.h"
#include "vmm/storage/DiskImage.h"

namespace davoz {

class AHCIController : public PCIFunction, public Snapshotable {
 public:
  struct Config {
    bool trace = false;  // HV_TRACE: log commands and register accesses
  };
  // Serves `iso` (DiskImage::openISO, or the NVMe drive's open of the same ISO, shared), which
  // stays open and locked for the controller's life. `intx` is the controller's INTx line (its
  // PCI slot's).
  AHCIController(DiskImage iso, GuestMemory& memory, Config config, IRQLine intx = {});
  AHCIController(DiskImage iso, GuestMemory& memory) : AHCIController(std::move(iso), memory, Config{}) {}
  ~AHCIController() override;
  AHCIController(const AHCIController&) = delete;
  AHCIController& operator=(const AHCIController&) = delete;

  uint16_t vendorID() const override { return 0x8086; }
  uint16_t deviceID() const override { return 0x2922; }
  uint32_t classCode() const override { return 0x010601; }  // SATA, AHCI 1.0
  uint32_t subsystem() const override { return 0x11001AF4; }
  uint8_t interruptPin() const override { return 1; }
  PCIBars barSizes() const override { return {0, 0, 0, 0, 0, 0x1000}; }
  uint64_t barRead(int bar, uint64_t offset, int size) override;
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override;

  // Whole 2048-byte sectors of the image (a partial last sector is not part of the medium).
  uint64_t sectors() const { return image_.bytes() / ahci::kSectorSize; }

  std::string snapshotKind() const override { return "ahci"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

 private:
  struct Registers {
    uint32_t ghc = 0;
    uint32_t isGlobal = 0;
    uint64_t clb = 0;
    uint64_t fb = 0;
    uint32_t pxIS = 0;
    uint32_t pxIE = 0;
    uint32_t pxCMD = 0;
    uint32_t pxTFD = 0x50;
    uint32_t pxSCTL = 0;
    uint32_t pxSERR = 0;
    uint32_t pxCI = 0;
    uint32_t pxSACT = 0;
  };

  // The PRD table inside a mapped command table. Entries are decoded one at a time as they are
  // used, so a long table costs no host memory; the guest may change them meanwhile.
  struct PRDTable {
    const uint8_t* entries = nullptr;
    uint32_t count = 0;
    struct PRD {
      uint64_t address;
      uint64_t length;
    };
    PRD at(uint32_t index) const;
  };

  uint32_t readRegisterLocked(uint64_t offset) const;
  void writeRegisterLocked(uint64_t offset, uint32_t value);
  void hbaResetLocked();
  void issueLocked();
  void processSlotLocked(int slot);
  void updateInterruptLocked();
  // Copies into the PRD buffers in order; the byte count, or nothing when a buffer that should
  // receive data is not guest RAM.
  std::optional<uint64_t> copyToPRDsLocked(const PRDTable& prds, std::span<const uint8_t> data);
  // Reads sectors from the image straight into the PRD buffers, no more than they hold.
  std::optional<uint64_t> readToPRDsLocked(const PRDTable& prds, uint64_t sector, uint64_t count);
  // [gpa, gpa + length) as host memory, or nothing when any of it is not guest RAM.
  uint8_t* guest(uint64_t gpa, uint64_t length) const;

  const DiskImage image_;
  GuestMemory& memory_;
  bool trace_ = false;
  HostIOErrorLog hostErrors_;

  mutable std::mutex lock_;
  Registers regs_;
  bool irqLevel_ = false;
  const IRQLine intx_;
};

}  // namespace davoz
