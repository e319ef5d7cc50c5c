#pragma once
// The firmware's code flash as seen by guest stores. The firmware runs from the code flash and
// stores into its own globals there while it still executes in place (its first module does,
// early on). Read-only flash ignores such stores, so this region claims them and drops them;
// reads normally never reach it, the region is mapped memory.
//
// Its only state is the image it shows. A suspend records which image that was, and a resume
// refuses a different one: the guest's RAM holds runtime code and tables copied out of the
// image it booted from.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vmm/machine/MMIODevice.h"
#include "vmm/snapshot/Snapshotable.h"

namespace davoz {

class CodeFlashWrites : public MMIODevice, public Snapshotable {
 public:
  // `image` is `size` bytes of flash mapped at `base`; it never changes. `imageOwner`, when
  // given, keeps it alive as long as the device; otherwise the image must outlive the device.
  CodeFlashWrites(uint64_t base, uint64_t size, const uint8_t* image,
                  std::shared_ptr<const void> imageOwner = nullptr);

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return size_; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t, int, uint64_t) override {}

  std::string snapshotKind() const override { return "codeflash"; }
  void snapshotSave(StateWriter& writer) override;
  // Throws SuspendError::mismatch when the image is not the one the state was saved with.
  void snapshotRestore(StateReader& reader, uint32_t version) override;

 private:
  uint64_t base_;
  uint64_t size_;
  std::shared_ptr<const void> imageOwner_;
  const uint8_t* image_;
  // XXH64 of the whole image, taken when a suspend or resume first asks: hashing 64 MiB at
  // start would delay the firmware's first instruction and touch every page of the image.
  uint64_t digest();
  std::once_flag digestOnce_;
  uint64_t digest_ = 0;
};

}  // namespace davoz
