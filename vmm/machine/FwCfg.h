#pragma once
// The fw_cfg device through which the UEFI firmware takes its host-supplied configuration: a
// 24-byte window with the traditional data register and the DMA interface. The host publishes
// named files; the firmware finds them through the file directory. A writable file calls back
// into the host after each successful DMA write into it.
//
// Register accessors run on whichever vCPU thread trapped; lock serialises them with file
// addition and the snapshot calls. Write callbacks run with lock held and must not call back
// into the same FwCfg (lock order: fw_cfg, then whatever the callback takes).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/VirtMap.h"

namespace davoz {

class FwCfg : public MMIODevice, public Snapshotable {
 public:
  static constexpr uint64_t defaultBase = VirtMap::fwCfg;
  struct Selector {
    static constexpr uint16_t signature = 0x0000, interfaceID = 0x0001, fileDir = 0x0019,
                              fileFirst = 0x0020;
  };
  struct DMAControl {
    static constexpr uint32_t error = 0x01, read = 0x02, skip = 0x04, select = 0x08,
                              write = 0x10;
  };
  using WriteHandler = std::function<void(const std::vector<uint8_t>& contents)>;

  // The memory is the machine, which owns this device: it is held weakly.
  FwCfg(uint64_t base, std::weak_ptr<GuestMemory> memory) : base_(base), mem_(std::move(memory)) {}

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return VirtMap::fwCfgSize; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t offset, int size, uint64_t value) override;

  // Returns the file's selector, 0x20 + its index in order of addition. At most 65,504 files,
  // each shorter than 4 GiB.
  uint16_t addFile(const std::string& name, std::vector<uint8_t> data);
  // A file of size zero bytes whose complete contents go to onWrite after each DMA write.
  uint16_t addWritableFile(const std::string& name, int64_t size, WriteHandler onWrite);
  // "etc/boot-menu-wait": the milliseconds as unsigned 16-bit little-endian.
  uint16_t addBootMenuWait(uint16_t milliseconds);

  // The wait to publish: the setting (the runner's, in milliseconds) when there is one; otherwise nothing when an installation
  // image is attached (the firmware keeps its own timeout), else 0.
  static std::optional<uint16_t> bootMenuWait(std::optional<uint16_t> setting, bool isoAttached);

  // The bytes the guest reads for a selector (tests look at published files through it).
  std::vector<uint8_t> itemBytes(uint16_t selector) const;

  // Register state and the contents of the writable files; read-only files are expected to be
  // published again by the machine assembly.
  std::string snapshotKind() const override { return "fwcfg"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;

 private:
  struct File {
    std::string name;
    std::vector<uint8_t> data;
  };
  // The item of a selector; the directory is built into scratch.
  std::span<const uint8_t> itemLocked(uint16_t selector, std::vector<uint8_t>& scratch) const;
  void runDMALocked(uint64_t address);
  bool dmaWriteLocked(uint32_t length, uint64_t address);
  bool dmaReadLocked(uint32_t length, uint64_t address);
  void advanceLocked(uint64_t by);

  const uint64_t base_;
  const std::weak_ptr<GuestMemory> mem_;
  mutable std::mutex lock_;
  std::vector<File> files_;
  uint16_t current_ = 0;
  int64_t offset_ = 0;
  std::map<uint16_t, WriteHandler> writeHandlers_;
  uint64_t dmaHigh_ = 0;
};

}  // namespace davoz
