#include "vmm/machine/CFIPflash.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "base/AtomicFile.h"

namespace davoz {

namespace {
constexpr uint16_t kReady = 0x80;
constexpr uint16_t kProtected = 0x02, kProgramError = 0x10, kEraseError = 0x20;
}  // namespace

CFIPflash::CFIPflash(uint64_t base, uint64_t size, std::optional<std::span<const uint8_t>> data,
                     bool readOnly)
    : base_(base), size_(checkedSize(size)), readOnly_(readOnly),
      pages_(HostPages::erasedFlash(data.value_or(std::span<const uint8_t>()), size_)), bytes_(pages_->data()) {}

CFIPflash::CFIPflash(uint64_t base, uint64_t size, std::shared_ptr<HostPages> pages, bool readOnly)
    : base_(base), size_(checkedSize(size)), readOnly_(readOnly), pages_(std::move(pages)),
      bytes_(pages_ && pages_->size() == size_ ? pages_->data() : nullptr) {
  if (!bytes_) throw std::invalid_argument("CFIPflash: the pages must hold the whole flash");
}

CFIPflash::~CFIPflash() {
  if (mapped_ && unmap_) unmap_(base_, size_);
}

uint64_t CFIPflash::checkedSize(uint64_t size) {
  if (size == 0 || size % blockSize != 0) {
    throw std::invalid_argument("CFIPflash: size must be a nonzero multiple of the block size");
  }
  return size;
}

void CFIPflash::fillErased(std::span<const uint8_t> data) {
  const size_t n = std::min<size_t>(data.size(), size_);
  std::copy_n(data.begin(), n, bytes_);
  std::memset(bytes_ + n, 0xFF, size_ - n);
}

std::vector<uint8_t> CFIPflash::contents() const {
  std::lock_guard<std::mutex> lock(lock_);
  return std::vector<uint8_t>(bytes_, bytes_ + size_);
}

void CFIPflash::setArrayMapper(MapArray map, UnmapArray unmap) {
  std::lock_guard<std::mutex> lock(lock_);
  if (mapped_ && unmap_) unmap_(base_, size_);
  mapped_ = false;
  map_ = std::move(map);
  unmap_ = std::move(unmap);
  updateMappingLocked();
}

bool CFIPflash::arrayMapped() const {
  std::lock_guard<std::mutex> lock(lock_);
  return mapped_;
}

void CFIPflash::updateMappingLocked() {
  const bool want = mode_ == Mode::readArray && map_;
  if (want == mapped_) return;
  if (want) {
    mapped_ = map_(bytes_, base_, size_);
  } else {
    if (unmap_) unmap_(base_, size_);
    mapped_ = false;
  }
}

void CFIPflash::setContents(std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> lock(lock_);
  fillErased(data);
}

void CFIPflash::save(const std::string& path) const {
  std::vector<uint8_t> copy = contents();
  // Outside the lock: a vCPU is never held up by file I/O.
  base::writeFileAtomically(path, copy);
}

CFIPflash::Mode CFIPflash::mode() const {
  std::lock_guard<std::mutex> lock(lock_);
  return mode_;
}

static bool servedAccess(uint64_t offset, int size, uint64_t limit) {
  if (size != 1 && size != 2 && size != 4 && size != 8) return false;
  return offset <= limit && static_cast<uint64_t>(size) <= limit - offset;
}

uint16_t CFIPflash::queryAnswer(uint64_t index) const {
  switch (index) {
    case 0x10: return 0x51;  // Q
    case 0x11: return 0x52;  // R
    case 0x12: return 0x59;  // Y
    case 0x13: return 0x01;  // Intel/Sharp extended command set
    case 0x15: return 0x31;  // primary extended table address
    case 0x1B: return 0x45;  // Vcc 4.5 V - 5.5 V
    case 0x1C: return 0x55;
    case 0x1F: return 0x07;  // 2^7 us word and buffer write
    case 0x20: return 0x07;
    case 0x21: return 0x0A;  // 2^10 ms block erase
    case 0x23:
    case 0x24:
    case 0x25: return 0x04;  // maxima: 2^4 times typical
    case 0x27: return static_cast<uint16_t>(std::bit_width(size_) - 1);
    case 0x28: return 0x01;  // x16 interface
    case 0x2A: return 0x0B;  // 2^11-byte write buffer
    case 0x2C: return 0x01;  // one erase block region
    case 0x2D: return static_cast<uint16_t>((size_ / blockSize - 1) & 0xFF);
    case 0x2E: return static_cast<uint16_t>(((size_ / blockSize - 1) >> 8) & 0xFF);
    case 0x2F: return 0x00;  // 0x0400 x 256-byte blocks
    case 0x30: return 0x04;
    case 0x31: return 0x50;  // P
    case 0x32: return 0x52;  // R
    case 0x33: return 0x49;  // I
    case 0x34:
    case 0x35: return 0x31;  // version 1.1
    default: return 0;
  }
}

uint16_t CFIPflash::answerLocked(uint64_t offset, int size) const {
  uint64_t index = (size <= 2 ? offset >> 1 : offset >> 2) & 0xFF;
  switch (mode_) {
    case Mode::readID: return index == 0 ? 0x0089 : index == 1 ? 0x0018 : 0;
    case Mode::query: return queryAnswer(index);
    default: return statusBits_ | kReady;
  }
}

uint64_t CFIPflash::read(uint64_t offset, int size) {
  if (!servedAccess(offset, size, size_)) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  if (mode_ == Mode::readArray) {
    uint64_t v = 0;
    for (int k = 0; k < size; ++k) v |= uint64_t{bytes_[offset + k]} << (8 * k);
    return v;
  }
  uint64_t answer = answerLocked(offset, size);
  switch (size) {
    case 1: return (offset & 1) ? answer >> 8 : answer & 0xFF;
    case 2: return answer;
    case 4: return answer * 0x0001'0001ULL;
    default: return answer * 0x0001'0001'0001'0001ULL;
  }
}

void CFIPflash::write(uint64_t offset, int size, uint64_t value) {
  if (!servedAccess(offset, size, size_)) return;
  std::lock_guard<std::mutex> lock(lock_);
  writeLocked(offset, size, value);
  updateMappingLocked();
}

void CFIPflash::writeLocked(uint64_t offset, int size, uint64_t value) {
  if (size == 1) {
    commandStepLocked(offset, value & 0xFF, true);
    return;
  }
  if (size == 2) {
    commandStepLocked(offset, value & 0xFFFF, false);
    return;
  }
  // Wider accesses reach two 16-bit parts per 32-bit lane.
  for (int k = 0; k < size / 4; ++k) {
    uint64_t a = offset + 4 * static_cast<uint64_t>(k);
    uint64_t lane = (value >> (32 * k)) & 0xFFFF'FFFF;
    if (mode_ == Mode::programWord || mode_ == Mode::bufferData) {
      bool buffered = mode_ == Mode::bufferData;
      int64_t noted = bufRemaining_;
      commandStepLocked(a, lane, false);  // the low part
      if (readOnly_) {
        statusBits_ |= kProgramError | kProtected;
      } else {
        bytes_[(a + 2) & ~uint64_t{1}] &= static_cast<uint8_t>(lane >> 16);
        bytes_[(a + 2) | 1] &= static_cast<uint8_t>(lane >> 24);
      }
      if (buffered) {
        // Both parts count as one word of the buffer.
        bufRemaining_ = noted - 1;
        mode_ = bufRemaining_ <= 0 ? Mode::bufferConfirm : Mode::bufferData;
      }
    } else {
      commandStepLocked(a & ~uint64_t{3}, lane, false);
    }
  }
}

void CFIPflash::programLocked(uint64_t a, uint64_t v, bool byteWide) {
  if (readOnly_) {
    statusBits_ |= kProgramError | kProtected;
    return;
  }
  // Programming only clears bits; erasing is the only way back to 0xFF.
  if (byteWide) {
    bytes_[a] &= static_cast<uint8_t>(v);
    return;
  }
  bytes_[a & ~uint64_t{1}] &= static_cast<uint8_t>(v);
  bytes_[a | 1] &= static_cast<uint8_t>(v >> 8);
}

void CFIPflash::commandStepLocked(uint64_t a, uint64_t v, bool byteWide) {
  switch (mode_) {
    case Mode::programWord:
      programLocked(a, v, byteWide);
      mode_ = Mode::readStatus;
      return;
    case Mode::eraseConfirm:
      if ((v & 0xFF) == 0xD0) {
        if (readOnly_) {
          statusBits_ |= kEraseError | kProtected;
        } else {
          // The confirm address picks the block; eraseAddr is only recorded.
          uint64_t start = a & ~(blockSize - 1);
          std::memset(bytes_ + start, 0xFF, blockSize);
        }
      } else {
        statusBits_ |= kProgramError | kEraseError;
      }
      mode_ = Mode::readStatus;
      return;
    case Mode::lockConfirm:
      mode_ = Mode::readStatus;  // block locking is not implemented
      return;
    case Mode::bufferCount: {
      int64_t n = static_cast<int64_t>(v & 0xFFFF);
      if (n < maxBufferWords) {
        bufRemaining_ = n + 1;
        mode_ = Mode::bufferData;
      } else {
        statusBits_ |= kProgramError | kEraseError;
        mode_ = Mode::readStatus;
      }
      return;
    }
    case Mode::bufferData:
      // A single-byte write here programs only its byte.
      programLocked(a, v, byteWide);
      bufRemaining_ -= 1;
      if (bufRemaining_ <= 0) mode_ = Mode::bufferConfirm;
      return;
    case Mode::bufferConfirm:
      // The words are already in the image; a wrong confirm only reports the sequence error.
      if ((v & 0xFF) != 0xD0) statusBits_ |= kProgramError | kEraseError;
      mode_ = Mode::readStatus;
      return;
    case Mode::readArray:
    case Mode::readStatus:
    case Mode::readID:
    case Mode::query:
      decodeCommandLocked(a, static_cast<uint8_t>(v));
      return;
  }
}

void CFIPflash::decodeCommandLocked(uint64_t a, uint8_t command) {
  switch (command) {
    case 0x10:
    case 0x40: mode_ = Mode::programWord; break;
    case 0x20:
      eraseAddr_ = a;
      mode_ = Mode::eraseConfirm;
      break;
    case 0x50:
      statusBits_ = 0;
      mode_ = Mode::readStatus;
      break;
    case 0x60: mode_ = Mode::lockConfirm; break;
    case 0x70: mode_ = Mode::readStatus; break;
    case 0x90: mode_ = Mode::readID; break;
    case 0x98: mode_ = Mode::query; break;
    case 0xE8:
      if (readOnly_) {
        statusBits_ |= kProgramError | kProtected;
        mode_ = Mode::readStatus;
      } else {
        mode_ = Mode::bufferCount;
      }
      break;
    case 0xFF: mode_ = Mode::readArray; break;
    default: break;
  }
}

void CFIPflash::snapshotSave(StateWriter& writer) {
  std::lock_guard<std::mutex> lock(lock_);
  writer.u8(static_cast<uint8_t>(mode_));
  writer.u16(statusBits_);
  writer.u64(eraseAddr_);
  writer.i64(bufRemaining_);
  auto length = static_cast<int64_t>(size_);
  writer.i64(length);
  static const std::vector<uint8_t> erasedChunk(kChunk, 0xFF);
  auto erased = [](std::span<const uint8_t> piece) {
    return std::memcmp(piece.data(), erasedChunk.data(), piece.size()) == 0;
  };
  std::vector<int64_t> chunks;
  for (int64_t off = 0; off < length; off += kChunk) {
    std::span<const uint8_t> piece(bytes_ + off, std::min(kChunk, length - off));
    if (!erased(piece)) chunks.push_back(off);
  }
  writer.u32(static_cast<uint32_t>(chunks.size()));
  for (int64_t off : chunks) {
    writer.i64(off);
    writer.bytes(std::span<const uint8_t>(bytes_ + off, std::min(kChunk, length - off)));
  }
}

void CFIPflash::snapshotRestore(StateReader& reader, uint32_t) {
  uint8_t ordinal = reader.u8();
  uint16_t status = reader.u16();
  uint64_t eraseAddr = reader.u64();
  int64_t remaining = reader.i64();
  int64_t length = reader.i64();
  if (ordinal > static_cast<uint8_t>(Mode::bufferConfirm)) {
    throw SuspendError::corrupt("pflash kipi " + std::to_string(ordinal));
  }
  // The size never changes, so it is checked before an image of the saved length is built.
  StateReader::expect(length, size_, "pflash boyutu");
  uint32_t count = reader.u32();
  std::vector<uint8_t> image(size_, 0xFF);
  for (uint32_t i = 0; i < count; ++i) {
    int64_t off = reader.i64();
    std::vector<uint8_t> chunk = reader.bytes();
    if (off < 0 || chunk.size() > static_cast<uint64_t>(length) ||
        static_cast<uint64_t>(off) > static_cast<uint64_t>(length) - chunk.size()) {
      throw SuspendError::corrupt("pflash blok " + std::to_string(off));
    }
    std::copy(chunk.begin(), chunk.end(), image.begin() + off);
  }
  std::lock_guard<std::mutex> lock(lock_);
  std::copy(image.begin(), image.end(), bytes_);
  mode_ = static_cast<Mode>(ordinal);
  statusBits_ = status;
  eraseAddr_ = eraseAddr;
  bufRemaining_ = remaining;
  updateMappingLocked();
}

}  // namespace davoz
