/*
 * Emulates an MSI-X table and its pending bits, reached through configuration space and BAR
 * accesses. A vector raised while masked is only marked pending; a later configuration or BAR
 * write that lifts the mask releases it. Methods that send gather their messages under lock_ and
 * call the target after releasing it. Helpers whose names end in Locked expect the caller to hold
 * that lock.
 */
#include "vmm/pci/MSIXCapability.h"

#include <algorithm>
#include <optional>

namespace davoz {

namespace {
constexpr uint16_t kEnable = 0x8000;
constexpr uint16_t kFunctionMask = 0x4000;
}  // namespace

MSIXCapability::MSIXCapability(int tableSize, int tableBAR, uint32_t tableOffset, int pbaBAR,
                               uint32_t pbaOffset, MSITarget target)
    : target_(std::move(target)),
      tableSize_(tableSize),
      tableBAR_(tableBAR),
      tableOffset_(tableOffset),
      pbaBAR_(pbaBAR),
      pbaOffset_(pbaOffset) {
  // Offsets must be multiples of 8 because configRead32() puts the BAR number in their low three
  // bits. 2048 is the most the 11-bit size field can express.
  if (tableSize < 1 || tableSize > 2048 || tableOffset % 8 || pbaOffset % 8 || tableBAR < 0 ||
      tableBAR > 5 || pbaBAR < 0 || pbaBAR > 5) {
    pciProgrammingError("MSI-X table definition out of range");
  }
  entries_.resize(static_cast<size_t>(tableSize));
  pending_.resize(static_cast<size_t>(tableSize));
}

uint32_t MSIXCapability::configRead32(int offset) {
  std::lock_guard guard(lock_);
  switch (offset) {
    case 0:
      // The size field holds the count less one: 64 vectors read as 63, or 0x803F in the upper
      // half once enabled.
      return static_cast<uint32_t>(control_) << 16 | static_cast<uint32_t>(tableSize_ - 1) << 16;
    case 4:
      return tableOffset_ | static_cast<uint32_t>(tableBAR_);
    case 8:
      return pbaOffset_ | static_cast<uint32_t>(pbaBAR_);
    default:
      return 0;
  }
}

void MSIXCapability::configWrite32(int offset, uint32_t value) {
  if (offset != 0) return;
  std::vector<Message> out;
  {
    std::lock_guard guard(lock_);
    // Keeps only enable and function mask; the table size in the same word is read-only to the
    // guest.
    control_ = static_cast<uint16_t>((value >> 16) & 0xC000);
    out = collectDeliverableLocked();
  }
  send(out);
}

bool MSIXCapability::inTable(int bar, uint64_t offset) const {
  // The lower bound is tested first because the unsigned subtraction would wrap for an offset
  // below the table.
  return bar == tableBAR_ && offset >= tableOffset_ && offset - tableOffset_ < tableBytes();
}

bool MSIXCapability::inPBA(int bar, uint64_t offset) const {
  return bar == pbaBAR_ && offset >= pbaOffset_ && offset - pbaOffset_ < pbaBytes();
}

bool MSIXCapability::claims(int bar, uint64_t offset) const {
  return inTable(bar, offset) || inPBA(bar, offset);
}

uint32_t MSIXCapability::dwordLocked(int bar, uint64_t offset) const {
  if (inTable(bar, offset)) {
    uint64_t rel = offset - tableOffset_;
    // Entries are 16 bytes: offset 0x2C in the table is entry 2, byte 12, the vector control.
    const Entry& e = entries_[rel / 16];
    // By dword: an unaligned 8-byte access still lands on one field.
    switch (rel % 16 & ~3ull) {
      case 0: return static_cast<uint32_t>(e.address);
      case 4: return static_cast<uint32_t>(e.address >> 32);
      case 8: return e.data;
      default: return e.control;
    }
  }
  if (inPBA(bar, offset)) {
    // One bit per vector, so byte offset 4 starts at vector 32. Bits past the last vector read as
    // zero.
    uint64_t first = (offset - pbaOffset_) * 8;
    uint32_t bits = 0;
    for (uint64_t i = 0; i < 32; ++i) {
      uint64_t v = first + i;
      if (v < pending_.size() && pending_[v]) bits |= 1u << i;
    }
    return bits;
  }
  return 0;
}

uint64_t MSIXCapability::barRead(int bar, uint64_t offset, int size) {
  std::lock_guard guard(lock_);
  // Each half is looked up on its own, so the two may fall in different fields or entries.
  if (size == 8) {
    return dwordLocked(bar, offset) | static_cast<uint64_t>(dwordLocked(bar, offset + 4)) << 32;
  }
  // Reads the containing dword and moves the wanted bytes down: 2 bytes at offset 6 are the dword
  // at 4 shifted right by 16.
  uint64_t v = dwordLocked(bar, offset & ~3ull) >> (8 * (offset & 3));
  if (size <= 3) v &= (1ull << (8 * size)) - 1;
  return v;
}

void MSIXCapability::maskedWriteLocked(int bar, uint64_t offset, uint32_t value, uint32_t mask) {
  if (!inTable(bar, offset)) return;  // the PBA is read-only
  uint64_t rel = offset - tableOffset_;
  Entry& e = entries_[rel / 16];
  // Writable bits of the four entry dwords: address low (bits 0-1 reserved), address high,
  // data, vector control (only the mask bit).
  static constexpr uint32_t kWritable[4] = {0xFFFF'FFFCu, 0xFFFF'FFFFu, 0xFFFF'FFFFu, 0x1u};
  // Bits outside the mask keep their current value, so a narrow write leaves its neighbours alone;
  // the reserved bits are cleared last.
  uint32_t v = ((dwordLocked(bar, offset) & ~mask) | (value & mask)) & kWritable[rel % 16 / 4];
  switch (rel % 16 & ~3ull) {
    case 0: e.address = (e.address & 0xFFFF'FFFF'0000'0000ull) | v; break;
    case 4: e.address = (e.address & 0xFFFF'FFFFull) | static_cast<uint64_t>(v) << 32; break;
    case 8: e.data = v; break;
    default: e.control = v; break;
  }
}

void MSIXCapability::barWrite(int bar, uint64_t offset, int size, uint64_t value) {
  std::vector<Message> out;
  {
    std::lock_guard guard(lock_);
    if (size == 8) {
      maskedWriteLocked(bar, offset, static_cast<uint32_t>(value), 0xFFFF'FFFFu);
      maskedWriteLocked(bar, offset + 4, static_cast<uint32_t>(value >> 32), 0xFFFF'FFFFu);
    } else {
      // Value and mask move to the byte's place in the dword: a 2-byte write at offset 14 has
      // shift 16 and mask 0xFFFF0000.
      unsigned shift = 8 * (offset & 3);
      uint32_t mask = size <= 3 ? static_cast<uint32_t>(((1ull << (8 * size)) - 1) << shift)
                                : 0xFFFF'FFFFu;
      maskedWriteLocked(bar, offset & ~3ull, static_cast<uint32_t>(value << shift), mask);
    }
    // The write may have unmasked a vector that was waiting, so its message is gathered here.
    out = collectDeliverableLocked();
  }
  send(out);
}

std::vector<MSIXCapability::Message> MSIXCapability::collectDeliverableLocked() {
  std::vector<Message> out;
  // Compared as a whole, not by bit: control_ holds only the two top bits, so equality means
  // enabled and not function-masked.
  if (control_ != kEnable) return out;
  for (size_t v = 0; v < entries_.size(); ++v) {
    if (pending_[v] && (entries_[v].control & 1) == 0) {
      // Cleared as the message is gathered, so it goes out once, however often the vector was
      // raised while masked.
      pending_[v] = false;
      out.emplace_back(entries_[v].address, entries_[v].data);
    }
  }
  return out;
}

void MSIXCapability::send(const std::vector<Message>& messages) const {
  for (auto& [address, data] : messages) target_.send(address, data);
}

// Returns whether MSI-X is enabled, not whether a message went out: a masked vector is marked
// pending and one outside the table is ignored, both with true.
bool MSIXCapability::notify(int vector) {
  std::optional<Message> message;
  {
    std::lock_guard guard(lock_);
    if (!(control_ & kEnable)) return false;
    if (vector >= 0 && vector < tableSize_) {
      auto& e = entries_[static_cast<size_t>(vector)];
      if (!(control_ & kFunctionMask) && !(e.control & 1)) {
        message = Message{e.address, e.data};
      } else {
        pending_[static_cast<size_t>(vector)] = true;
      }
    }
  }
  if (message) target_.send(message->first, message->second);
  return true;
}

bool MSIXCapability::enabled() const {
  std::lock_guard guard(lock_);
  return (control_ & kEnable) != 0;
}

bool MSIXCapability::functionMasked() const {
  std::lock_guard guard(lock_);
  return (control_ & kFunctionMask) != 0;
}

// Drops the waiting messages for good; unmasking their vectors afterwards sends nothing.
void MSIXCapability::clearPending() {
  std::lock_guard guard(lock_);
  std::fill(pending_.begin(), pending_.end(), false);
}

void MSIXCapability::snapshotSave(StateWriter& w) {
  std::lock_guard guard(lock_);
  w.u16(control_);
  w.u32(static_cast<uint32_t>(tableSize_));
  for (auto& e : entries_) {
    w.u64(e.address);
    w.u32(e.data);
    w.u32(e.control);
  }
  w.bools(pending_);
}

void MSIXCapability::snapshotRestore(StateReader& r) {
  // Everything is read and the sizes compared before the lock is taken, so the members change only
  // after the last check.
  uint16_t control = r.u16();
  StateReader::expect(r.u32(), tableSize_, "MSI-X tablo boyutu");
  std::vector<Entry> entries(static_cast<size_t>(tableSize_));
  for (auto& e : entries) {
    e.address = r.u64() & ~3ull;
    e.data = r.u32();
    e.control = r.u32() & 1;
  }
  std::vector<bool> pending = r.bools();
  StateReader::expect(pending.size(), tableSize_, "MSI-X PBA");
  std::lock_guard guard(lock_);
  // Applies the same limit as a guest write. Restored pending bits are not sent here; they wait
  // for the next write that gathers messages.
  control_ = control & 0xC000;
  entries_ = std::move(entries);
  pending_ = std::move(pending);
}

}  // namespace davoz
