/*
 * Holds the guest-programmed MSI registers and sends the message they describe. Configuration
 * writes set the control word, address and data, and notify() turns them into one call on the
 * target. Saving and restoring use the same field order, which has to stay in step between the
 * two.
 */
#include "vmm/pci/MSICapability.h"

namespace davoz {

namespace {
// Message control bit 7: the function can use a 64-bit message address.
constexpr uint32_t k64BitCapable = 0x0080;
}  // namespace

uint32_t PCIMSICapability::configRead32(int offset) {
  std::lock_guard<std::mutex> g(lock_);
  switch (offset) {
    // The 64-bit flag is added on reading and never stored, so the guest cannot clear it: with
    // only enable set, the dword reads 0x00810000.
    case 0x00: return (static_cast<uint32_t>(control_) | k64BitCapable) << 16;
    case 0x04: return static_cast<uint32_t>(address_) & ~3u;
    case 0x08: return static_cast<uint32_t>(address_ >> 32);
    case 0x0C: return data_;
    default: return 0;
  }
}

void PCIMSICapability::configWrite32(int offset, uint32_t value) {
  std::lock_guard<std::mutex> g(lock_);
  switch (offset) {
    case 0x00: control_ = static_cast<uint16_t>(value >> 16) & kWritableControl; break;
    case 0x04: address_ = (address_ & 0xFFFFFFFF00000000ull) | (value & ~3u); break;
    case 0x08: address_ = (address_ & 0xFFFFFFFFull) | (static_cast<uint64_t>(value) << 32); break;
    case 0x0C: data_ = static_cast<uint16_t>(value); break;
    default: break;
  }
}

bool PCIMSICapability::enabled() const {
  std::lock_guard<std::mutex> g(lock_);
  return (control_ & 1) != 0;
}

bool PCIMSICapability::notify() {
  // Copied together under the lock, so a message never pairs an old address with new data.
  uint16_t control;
  uint64_t address;
  uint16_t data;
  {
    std::lock_guard<std::mutex> g(lock_);
    control = control_;
    address = address_;
    data = data_;
  }
  if ((control & 1) == 0 || !target_.connected()) return false;
  // One message only: the data is never altered by a vector number.
  target_.send(address, data);
  return true;
}

void PCIMSICapability::snapshotSave(StateWriter& writer) {
  std::lock_guard<std::mutex> g(lock_);
  writer.u16(control_);
  writer.u64(address_);
  writer.u16(data_);
}

void PCIMSICapability::snapshotRestore(StateReader& reader) {
  // Read before the lock is taken, and assigned only once all three values are there.
  uint16_t control = reader.u16();
  uint64_t address = reader.u64();
  uint16_t data = reader.u16();
  std::lock_guard<std::mutex> g(lock_);
  control_ = control & kWritableControl;
  address_ = address;
  data_ = data;
}

}  // namespace davoz
