#include "vmm/machine/PL031.h"

namespace davoz {

int64_t PL031::hostSeconds() const {
  // duration_cast truncates toward zero.
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

void PL031::updateLineLocked() {
  line_.set((ris_ & imsc_ & 1) != 0);
}

uint64_t PL031::read(uint64_t offset, int) {
  std::lock_guard<std::mutex> lock(lock_);
  switch (offset) {
    case DR: {
      // Wrapping arithmetic: only a restored offset of extreme size can leave the 64-bit range,
      // and the guest sees the low 32 bits either way.
      auto count = static_cast<uint32_t>(static_cast<uint64_t>(hostSeconds()) +
                                         static_cast<uint64_t>(loadOffset_));
      if (mr_ != 0 && count >= mr_) ris_ = 1;
      return count;
    }
    case MR: return mr_;
    case LR: return lr_;
    case CR: return cr_ & 1;
    case IMSC: return imsc_ & 1;
    case RIS: return ris_ & 1;
    case MIS: return ris_ & imsc_ & 1;
    case 0xFE0: return 0x31;
    case 0xFE4: return 0x10;
    case 0xFE8: return 0x14;
    case 0xFEC: return 0x00;
    case 0xFF0: return 0x0D;
    case 0xFF4: return 0xF0;
    case 0xFF8: return 0x05;
    case 0xFFC: return 0xB1;
    default: return 0;
  }
}

void PL031::write(uint64_t offset, int, uint64_t value) {
  std::lock_guard<std::mutex> lock(lock_);
  auto v = static_cast<uint32_t>(value);
  switch (offset) {
    case MR: mr_ = v; break;
    case LR:
      lr_ = v;
      loadOffset_ = int64_t{v} - hostSeconds();
      break;
    case CR: cr_ = v & 1; break;  // stored only: the counter never stops
    case IMSC:
      imsc_ = v & 1;
      updateLineLocked();
      break;
    case ICR:
      if (v & 1) {
        ris_ = 0;
        line_.set(false);
      }
      break;
    default: break;
  }
}

void PL031::snapshotSave(StateWriter& writer) {
  std::lock_guard<std::mutex> lock(lock_);
  writer.i64(loadOffset_);
  for (uint32_t v : {lr_, mr_, cr_, imsc_, ris_}) writer.u32(v);
}

void PL031::snapshotRestore(StateReader& reader, uint32_t) {
  // Read the whole payload first so that a short one leaves the device as it was.
  int64_t offset = reader.i64();
  uint32_t regs[5];
  for (auto& r : regs) r = reader.u32();
  std::lock_guard<std::mutex> lock(lock_);
  loadOffset_ = offset;
  lr_ = regs[0];
  mr_ = regs[1];
  cr_ = regs[2];
  imsc_ = regs[3];
  ris_ = regs[4];
}

void PL031::snapshotResumed() {
  std::lock_guard<std::mutex> lock(lock_);
  updateLineLocked();
}

}  // namespace davoz
