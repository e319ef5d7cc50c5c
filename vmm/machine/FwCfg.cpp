/*
 * Implements the fw_cfg device, through which a guest reads numbered items and writes back to
 * selected files. A selector write picks the current item and rewinds the position; data register
 * reads and DMA requests then share that position and move it on. DMA goes through a descriptor in
 * guest memory, whose first word receives the result. One mutex guards the files, handlers and
 * transfer state, and the methods ending in Locked expect it to be held.
 */
#include "vmm/machine/FwCfg.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace davoz {

namespace {

constexpr uint8_t kSignature[] = {'Q', 'E', 'M', 'U'};
constexpr uint8_t kInterfaceID[] = {3, 0, 0, 0};  // traditional and DMA interfaces
// Selectors are 16 bits wide, so files can use the numbers from fileFirst to 0xFFFF.
constexpr size_t kMaxFiles = 0x10000 - FwCfg::Selector::fileFirst;
// An entry is size (4), selector (2), reserved (2) and name (56), 64 bytes in all.
constexpr size_t kDirEntry = 64, kDirName = 56;

uint32_t loadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t loadBE64(const uint8_t* p) { return uint64_t{loadBE32(p)} << 32 | loadBE32(p + 4); }
void storeBE(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The big-endian value a store put in memory: the byte at the lowest address is the most
// significant.
uint64_t swapped(uint64_t value, int width) {
  uint64_t out = 0;
  // With width 4, 0x44332211 becomes 0x11223344.
  for (int i = 0; i < width; ++i) out = (out << 8) | ((value >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

// Files are numbered in the order they are added, so the same setup order gives the same
// selectors, which a suspend image relies on.
uint16_t FwCfg::addFile(const std::string& name, std::vector<uint8_t> data) {
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("fw_cfg: file too large for the directory");
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (files_.size() >= kMaxFiles) throw std::length_error("fw_cfg: no selector left");
  files_.push_back({name, std::move(data)});
  return static_cast<uint16_t>(Selector::fileFirst + files_.size() - 1);
}

uint16_t FwCfg::addWritableFile(const std::string& name, int64_t size, WriteHandler onWrite) {
  if (size < 0) throw std::invalid_argument("fw_cfg: negative file size");
  // addFile takes the lock itself, so it must run before the lock below; the mutex is not
  // recursive.
  uint16_t selector = addFile(name, std::vector<uint8_t>(static_cast<size_t>(size), 0));
  std::lock_guard<std::mutex> lock(lock_);
  writeHandlers_[selector] = std::move(onWrite);
  return selector;
}

uint16_t FwCfg::addBootMenuWait(uint16_t milliseconds) {
  // The value is stored low byte first: 1000 ms (0x03E8) becomes E8 03.
  return addFile("etc/boot-menu-wait", {static_cast<uint8_t>(milliseconds),
                                        static_cast<uint8_t>(milliseconds >> 8)});
}

// An explicit setting wins; without one, an attached ISO yields no value and otherwise the wait is
// zero.
std::optional<uint16_t> FwCfg::bootMenuWait(std::optional<uint16_t> setting, bool isoAttached) {
  if (setting) return setting;
  if (isoAttached) return std::nullopt;
  return 0;
}

// The returned span may point into scratch or into a file's own data, so it is valid only while
// the caller keeps scratch alive and holds the lock. An unknown selector gives an empty item,
// which reads as zeros.
std::span<const uint8_t> FwCfg::itemLocked(uint16_t selector,
                                           std::vector<uint8_t>& scratch) const {
  switch (selector) {
    case Selector::signature: return kSignature;
    case Selector::interfaceID: return kInterfaceID;
    case Selector::fileDir: {
      // The directory is rebuilt at each request, so it reflects files added since the last one.
      scratch.clear();
      scratch.reserve(4 + files_.size() * kDirEntry);
      storeBE(scratch, files_.size(), 4);
      for (size_t i = 0; i < files_.size(); ++i) {
        storeBE(scratch, files_[i].data.size(), 4);
        storeBE(scratch, Selector::fileFirst + i, 2);
        storeBE(scratch, 0, 2);
        // At most 55 name bytes, so at least one terminating zero.
        size_t n = std::min(files_[i].name.size(), kDirName - 1);
        scratch.insert(scratch.end(), files_[i].name.begin(), files_[i].name.begin() + n);
        scratch.insert(scratch.end(), kDirName - n, 0);
      }
      return scratch;
    }
    default:
      if (selector >= Selector::fileFirst &&
          size_t{selector} - Selector::fileFirst < files_.size()) {
        return files_[selector - Selector::fileFirst].data;
      }
      return {};
  }
}

std::vector<uint8_t> FwCfg::itemBytes(uint16_t selector) const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<uint8_t> scratch;
  auto item = itemLocked(selector, scratch);
  return {item.begin(), item.end()};
}

void FwCfg::advanceLocked(uint64_t by) {
  // Saturates instead of wrapping: past the end of any item every position reads as zero.
  uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset_);
  offset_ += static_cast<int64_t>(std::min(by, room));
}

uint64_t FwCfg::read(uint64_t offset, int size) {
  if (offset != 0) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  // The clamp keeps every shift below 64 bits.
  int w = std::clamp(size, 1, 8);
  std::vector<uint8_t> scratch;
  auto item = itemLocked(current_, scratch);
  auto pos = static_cast<uint64_t>(offset_);
  uint64_t v = 0;
  for (int k = 0; k < w; ++k) {
    // Comparing k with the remaining size avoids an overflow in pos + k. The item's first byte
    // lands in the lowest bits, so a little-endian guest that stores the value gets the item's
    // byte order.
    if (pos < item.size() && static_cast<uint64_t>(k) < item.size() - pos) {
      v |= uint64_t{item[pos + k]} << (8 * k);
    }
  }
  advanceLocked(static_cast<uint64_t>(w));
  return v;
}

void FwCfg::write(uint64_t offset, int size, uint64_t value) {
  std::lock_guard<std::mutex> lock(lock_);
  switch (offset) {
    case 0x08:
      // The selector register is big-endian: a written value of 0x1900 selects 0x0019.
      current_ = static_cast<uint16_t>(((value & 0xFF) << 8) | ((value >> 8) & 0xFF));
      offset_ = 0;
      break;
    case 0x10:
      if (size == 8) {
        runDMALocked(swapped(value, 8));
      } else if (size == 4) {
        // The high half is only remembered; writing the low half at 0x14 starts the transfer.
        dmaHigh_ = swapped(value, 4) << 32;
      }
      break;
    case 0x14:
      if (size == 4) runDMALocked(dmaHigh_ | swapped(value, 4));
      break;
    default: break;
  }
}

void FwCfg::runDMALocked(uint64_t address) {
  auto memory = mem_.lock();
  if (!memory) return;
  auto descriptor = memory->hostPointer(address, 16);
  if (!descriptor) return;  // nothing to report the failure in
  // One copy of the guest's descriptor, so that it cannot change under us.
  uint8_t d[16];
  std::memcpy(d, *descriptor, sizeof d);
  uint32_t control = loadBE32(d);
  uint32_t length = loadBE32(d + 4);
  uint64_t data = loadBE64(d + 8);

  // Selection comes first, so one descriptor can select an item and transfer from its start. Of
  // the transfer bits, write takes precedence over read, and read over skip.
  if (control & DMAControl::select) {
    current_ = static_cast<uint16_t>(control >> 16);
    offset_ = 0;
  }
  bool ok = true;
  if (control & DMAControl::write) {
    ok = dmaWriteLocked(length, data);
  } else if (control & DMAControl::read) {
    ok = dmaReadLocked(length, data);
  } else if (control & DMAControl::skip) {
    advanceLocked(length);
  }
  // The status replaces the control word, big-endian, after the transfer has finished: zero for
  // success, otherwise the error bit.
  uint8_t status[4] = {0, 0, 0, static_cast<uint8_t>(ok ? 0 : DMAControl::error)};
  std::memcpy(*descriptor, status, sizeof status);
}

// Only files registered with a handler accept writes. A refused write leaves both the contents and
// the position unchanged.
bool FwCfg::dmaWriteLocked(uint32_t length, uint64_t address) {
  auto handler = writeHandlers_.find(current_);
  if (handler == writeHandlers_.end() || current_ < Selector::fileFirst ||
      size_t{current_} - Selector::fileFirst >= files_.size()) {
    return false;
  }
  auto& contents = files_[current_ - Selector::fileFirst].data;
  auto pos = static_cast<uint64_t>(offset_);
  // Written as a subtraction so that no sum can overflow; a write must fit entirely, as the file
  // never grows.
  if (pos > contents.size() || length > contents.size() - pos) return false;
  auto memory = mem_.lock();
  auto src = memory ? memory->hostPointer(address, length) : std::nullopt;
  if (!src) return false;
  std::memcpy(contents.data() + pos, *src, length);
  advanceLocked(length);
  // The handler receives the whole file after each write, even a partial one. It runs under the
  // lock and so must not call back into this object.
  handler->second(contents);
  return true;
}

bool FwCfg::dmaReadLocked(uint32_t length, uint64_t address) {
  if (length == 0) return true;
  auto memory = mem_.lock();
  auto dst = memory ? memory->hostPointer(address, length) : std::nullopt;
  bool ok = false;
  if (dst) {
    std::vector<uint8_t> scratch;
    auto item = itemLocked(current_, scratch);
    auto pos = static_cast<uint64_t>(offset_);
    uint64_t n = pos < item.size() ? std::min<uint64_t>(length, item.size() - pos) : 0;
    if (n > 0) std::memcpy(*dst, item.data() + pos, n);
    // Bytes beyond the item's end are zeroed: reading 16 bytes with 10 left copies 10 and clears
    // 6, and still succeeds.
    std::memset(*dst + n, 0, length - n);
    ok = true;
  }
  // The position moves on even when the guest address was not usable.
  advanceLocked(length);
  return ok;
}

// Contents are saved for writable files only; the name goes along so that restoring can check that
// the selector still means the same file.
void FwCfg::snapshotSave(StateWriter& writer) {
  std::lock_guard<std::mutex> lock(lock_);
  writer.u16(current_);
  writer.i64(offset_);
  writer.u64(dmaHigh_);
  writer.u32(static_cast<uint32_t>(writeHandlers_.size()));
  for (const auto& [selector, handler] : writeHandlers_) {
    const File& file = files_[selector - Selector::fileFirst];
    writer.u16(selector);
    writer.string(file.name);
    writer.bytes(file.data);
  }
}

void FwCfg::snapshotRestore(StateReader& reader, uint32_t) {
  uint16_t current = reader.u16();
  int64_t offset = reader.i64();
  uint64_t dmaHigh = reader.u64();
  // advanceLocked and the reads rely on a position that is never negative.
  if (offset < 0) throw SuspendError::corrupt("fw_cfg ofseti " + std::to_string(offset));
  struct Record {
    uint16_t selector;
    std::string name;
    std::vector<uint8_t> data;
  };
  uint32_t count = reader.u32();
  std::vector<Record> records;
  for (uint32_t i = 0; i < count; ++i) {
    Record r;
    r.selector = reader.u16();
    r.name = reader.string();
    r.data = reader.bytes();
    records.push_back(std::move(r));
  }
  std::lock_guard<std::mutex> lock(lock_);
  for (const Record& r : records) {
    // This wraps for a selector below fileFirst, so the condition tests the selector and the range
    // before it uses the index.
    size_t index = r.selector - Selector::fileFirst;
    auto handler = writeHandlers_.find(r.selector);
    if (r.selector < Selector::fileFirst || index >= files_.size() ||
        files_[index].name != r.name || files_[index].data.size() != r.data.size() ||
        handler == writeHandlers_.end()) {
      throw SuspendError::mismatch("fw_cfg dosyası " + r.name);
    }
    files_[index].data = r.data;
    // All zeros is the state addWritableFile creates, so the handler is run only for contents that
    // differ from it.
    if (std::any_of(r.data.begin(), r.data.end(), [](uint8_t b) { return b != 0; })) {
      handler->second(files_[index].data);
    }
  }
  current_ = current;
  offset_ = offset;
  dmaHigh_ = dmaHigh;
}

}  // namespace davoz
