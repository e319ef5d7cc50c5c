#pragma once
// Disk-image fuzz inputs are sparse files in a compact form, so that a multi-MiB image whose
// structures lie far apart still fits in a small input:
//   u64 LE file length, then records of (u64 LE offset, u32 LE length, bytes).
// The file is built in a memory file; records past its end are cut off.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/creation/BlockReader.h"
#include "core/creation/DiskImportError.h"
#include "core/creation/SourceFile.h"

namespace kelto::diskfuzz {

constexpr uint64_t kMaxFileLength = uint64_t{64} << 20;
// Bytes of blocks read per input, and the largest block buffer worth filling.
constexpr uint64_t kReadBudget = uint64_t{4} << 20;
constexpr int64_t kMaxBlockBuffer = int64_t{32} << 20;

inline uint64_t le(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// Bit 62 of the length field asks to keep the structures' checksums as they are; without it
// the harness that checks checksums recomputes them first, so mutations reach the code behind.
inline bool keepChecksums(const uint8_t* data, size_t size) {
  return size >= 8 && (le(data, 8) >> 62 & 1) != 0;
}

inline std::shared_ptr<SourceFile> materialize(const uint8_t* data, size_t size) {
  if (size < 8) return nullptr;
  const uint64_t length = le(data, 8) % (kMaxFileLength + 1);
  int fd = ::memfd_create("disk-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  size_t at = 8;
  while (at + 12 <= size) {
    const uint64_t offset = le(data + at, 8);
    const uint64_t count = std::min<uint64_t>(le(data + at + 8, 4), size - at - 12);
    at += 12;
    if (offset < length) {
      const uint64_t n = std::min(count, length - offset);
      if (::pwrite(fd, data + at, n, static_cast<off_t>(offset)) < 0) break;
    }
    at += count;
  }
  return SourceFile::adopt(fd, "fuzz");
}

// Reads blocks in conversion order within the budget; errors are the expected outcome of most
// inputs.
inline void readBlocks(BlockReader& reader) {
  const int64_t blockSize = reader.blockSize();
  if (blockSize <= 0 || blockSize > kMaxBlockBuffer) return;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(blockSize)]);
  uint64_t spent = 0;
  uint64_t offset = 0;
  for (uint64_t index = 0; offset < reader.virtualSize(); ++index) {
    const uint64_t n = std::min<uint64_t>(reader.virtualSize() - offset, blockSize);
    if (reader.readBlock(index, {buffer.get(), static_cast<size_t>(blockSize)})) {
      spent += n;
      if (spent > kReadBudget) return;
    }
    offset += n;
    if (index > 65536) return;
  }
}

template <typename Reader>
int run(const uint8_t* data, size_t size, void (*prepare)(SourceFile&) = nullptr) {
  auto file = materialize(data, size);
  if (!file) return 0;
  if (prepare && !keepChecksums(data, size)) prepare(*file);
  try {
    Reader reader(file);
    readBlocks(reader);
  } catch (const DiskImportError&) {
  }
  return 0;
}

}  // namespace kelto::diskfuzz
