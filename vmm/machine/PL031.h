#pragma once
// An Arm PrimeCell PL031 real-time clock. The counter is never stored: each read of the data
// register derives it from the injected wall clock plus the offset the guest set through the load
// register, so it keeps running while the machine is paused or suspended. The match interrupt is
// latched in RIS; the line follows RIS AND IMSC only at IMSC and ICR writes and after a resume.
// Register accessors run on the trapping vCPU thread; the interrupt line is set with the lock held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/IRQLine.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/VirtMap.h"

namespace davoz {

class PL031 : public MMIODevice, public Snapshotable {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  static constexpr uint64_t defaultBase = VirtMap::rtc;

  static constexpr uint64_t DR = 0x000, MR = 0x004, LR = 0x008, CR = 0x00C, IMSC = 0x010,
                            RIS = 0x014, MIS = 0x018, ICR = 0x01C;

  // `line` is the alarm interrupt (true = asserted); none by default.
  PL031(uint64_t base, Now now, IRQLine line = {}) : base_(base), now_(std::move(now)), line_(std::move(line)) {}

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return 4096; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t offset, int size, uint64_t value) override;

  // loadOffset, LR, MR, CR, IMSC and RIS; 28 bytes.
  std::string snapshotKind() const override { return "pl031"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

 private:
  int64_t hostSeconds() const;
  void updateLineLocked();

  const uint64_t base_;
  const Now now_;
  const IRQLine line_;
  std::mutex lock_;
  int64_t loadOffset_ = 0;  // guest counter minus host seconds
  uint32_t lr_ = 0;
  uint32_t mr_ = 0;
  uint32_t cr_ = 1;  // clock enabled
  uint32_t imsc_ = 0;
  uint32_t ris_ = 0;
};

}  // namespace davoz
