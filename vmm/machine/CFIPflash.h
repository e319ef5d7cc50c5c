#pragma once
// NOR flash driven with the Intel/Sharp command set and discovered through the CFI query: an
// in-memory image of the whole flash, the command state machine, the status register and the
// query table. The guest uses it as a 32-bit bank of two 16-bit parts side by side, so 4- and
// 8-byte accesses are handled lane by lane. Every operation completes at once (status bit 7 is
// always set). A read-only flash refuses programming and erasing with error status.
//
// With an array mapper the image is mapped into the guest read-only while the flash is in
// read-array mode, so reads never trap (guests copy out of flash with load-pair instructions,
// which carry no decodable syndrome) and every command arrives as a trapped store. The image is
// mapped in place: leaving read-array mode unmaps it, returning maps it again.
//
// Register accessors run on the trapping vCPU threads; lock serialises them with contents,
// save, the mapper calls and the snapshot calls. save() writes its file outside the lock.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/HostPages.h"
#include "vmm/machine/MMIODevice.h"

namespace davoz {

class CFIPflash : public MMIODevice, public Snapshotable {
 public:
  static constexpr uint64_t blockSize = 0x40000;
  static constexpr uint64_t defaultSize = 0x400'0000;
  static constexpr int64_t maxBufferWords = 1024;

  // The ordinal is what snapshots store.
  enum class Mode : uint8_t {
    readArray = 0,
    readStatus = 1,
    readID = 2,
    query = 3,
    programWord = 4,
    eraseConfirm = 5,
    lockConfirm = 6,
    bufferCount = 7,
    bufferData = 8,
    bufferConfirm = 9,
  };

  // size must be a nonzero multiple of blockSize. The image starts erased (0xFF) with the
  // leading bytes of data, as many as fit, copied over it.
  CFIPflash(uint64_t base, uint64_t size, std::optional<std::span<const uint8_t>> data,
            bool readOnly);
  // Over pages already holding the image (`size` bytes, read in place by the caller): nothing
  // is copied. Throws std::invalid_argument when the pages are not `size` bytes.
  CFIPflash(uint64_t base, uint64_t size, std::shared_ptr<HostPages> pages, bool readOnly);
  // Removes a guest mapping of the image before the image goes away.
  ~CFIPflash() override;

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return size_; }
  bool readOnly() const { return readOnly_; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t offset, int size, uint64_t value) override;

  // A copy of the image.
  std::vector<uint8_t> contents() const;
  // Replaces the image by an erased one with as many leading bytes of data as fit.
  void setContents(std::span<const uint8_t> data);
  // Writes the image to the file atomically (a complete new file or none; an existing file keeps
  // its mode). Throws the file-system error.
  void save(const std::string& path) const;

  Mode mode() const;

  // Maps the image at the flash's base; returns whether the mapping exists afterwards.
  using MapArray = std::function<bool(uint8_t* host, uint64_t base, uint64_t size)>;
  using UnmapArray = std::function<void(uint64_t base, uint64_t size)>;
  // Installs the mapper and maps at once when in read-array mode. Called with the flash's lock
  // held, on the thread that changed the mode.
  void setArrayMapper(MapArray map, UnmapArray unmap);
  // Whether the image is mapped into the guest now (for tests and diagnostics).
  bool arrayMapped() const;

  // Mode, status, erase address, buffer count and the 4 KiB pieces of the image that are not
  // fully erased.
  std::string snapshotKind() const override { return "pflash"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;

 private:
  static constexpr int64_t kChunk = 4096;

  static uint64_t checkedSize(uint64_t size);
  void writeLocked(uint64_t offset, int size, uint64_t value);
  uint16_t answerLocked(uint64_t offset, int size) const;
  uint16_t queryAnswer(uint64_t index) const;
  void commandStepLocked(uint64_t a, uint64_t v, bool byteWide);
  void decodeCommandLocked(uint64_t a, uint8_t command);
  void programLocked(uint64_t a, uint64_t v, bool byteWide);
  void fillErased(std::span<const uint8_t> data);
  // Maps or unmaps to match the mode.
  void updateMappingLocked();

  const uint64_t base_;
  const uint64_t size_;
  const bool readOnly_;
  mutable std::mutex lock_;
  std::shared_ptr<HostPages> pages_;
  uint8_t* const bytes_;  // pages_->data(): never moves, so a guest mapping of it stays valid
  MapArray map_;
  UnmapArray unmap_;
  bool mapped_ = false;
  Mode mode_ = Mode::readArray;
  uint16_t statusBits_ = 0;
  uint64_t eraseAddr_ = 0;
  int64_t bufRemaining_ = 0;
};

}  // namespace davoz
