/*
 * Translates block numbers of a qcow2 disk into cluster data through its two-level map. The
 * constructor refuses unsupported features, then loads the L1 table whole; L2 tables are fetched
 * as readBlock needs them, with the latest one cached. An entry found there leads to a plain read,
 * to a hole reported as false, or to readCompressed, which inflates into the caller's buffer.
 * Cache, scratch buffers and zlib stream live on between calls.
 */
#include "core/creation/Qcow2Reader.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/creation/DiskImageBytes.h"
#include "core/creation/DiskImportError.h"

namespace kelto {

namespace {

using Kind = DiskImportError::Kind;
using diskbytes::be32;
using diskbytes::be64;

// Keeps bits 9 to 55, the cluster's file offset; the flag bits above and below are dropped.
constexpr uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ull;
constexpr uint64_t kMaxSize = uint64_t{1} << 46;
// 2^25 entries of 8 bytes limit the L1 table to 256 MiB.
constexpr uint64_t kMaxL1Entries = uint64_t{1} << 25;
constexpr uint64_t kCompressedBit = uint64_t{1} << 62;

constexpr uint64_t kIncompatCorrupt = 1u << 1;
constexpr uint64_t kIncompatDataFile = 1u << 2;
constexpr uint64_t kIncompatCompressionType = 1u << 3;
constexpr uint64_t kIncompatExtendedL2 = 1u << 4;

}  // namespace

Qcow2Reader::Qcow2Reader(std::shared_ptr<SourceFile> file) : file_(std::move(file)) {
  if (file_->size() < 72) throw DiskImportError(Kind::corrupt, "qcow2 başlığı kesik.");
  // Zero-filled because a file of 72 to 111 bytes fills only part of it.
  uint8_t header[112] = {};
  auto headerLength = static_cast<int64_t>(std::min<uint64_t>(file_->size(), sizeof header));
  file_->read(0, header, headerLength);

  uint32_t version = be32(header + 4);
  if (version != 2 && version != 3) {
    throw DiskImportError(Kind::unsupported,
                          "qcow2 sürüm " + std::to_string(version) + " desteklenmiyor.");
  }
  if (be64(header + 8) != 0) {
    throw DiskImportError(Kind::unsupported,
                          "Bu qcow2 bir arka dosyaya (backing file) bağlı; önce `qemu-img convert` "
                          "ile tek dosyaya birleştirin.");
  }
  uint32_t clusterBits = be32(header + 20);
  // Clusters of 512 bytes to 2 MiB. The bounds also keep the later shifts by these bits valid.
  if (clusterBits < 9 || clusterBits > 21) {
    throw DiskImportError(Kind::corrupt,
                          "qcow2 küme boyutu geçersiz (2^" + std::to_string(clusterBits) + ").");
  }
  clusterBits_ = clusterBits;
  uint64_t size = be64(header + 24);
  if (size > kMaxSize) {
    throw DiskImportError(Kind::corrupt, "qcow2 disk boyutu geçersiz (" + std::to_string(size) + ").");
  }
  virtualSize_ = size;
  if (be32(header + 32) != 0) throw DiskImportError(Kind::unsupported, "Şifreli qcow2 desteklenmiyor.");

  // Version 2 headers end at 72 bytes and carry no feature bits.
  if (version == 3 && headerLength >= 104) {
    uint64_t features = be64(header + 72);
    if (features & kIncompatCorrupt) {
      throw DiskImportError(Kind::corrupt,
                            "qcow2 'bozuk' olarak işaretli; önce `qemu-img check -r all`.");
    }
    if (features & kIncompatDataFile) {
      throw DiskImportError(Kind::unsupported, "Harici veri dosyalı qcow2 desteklenmiyor.");
    }
    if (features & kIncompatExtendedL2) {
      throw DiskImportError(Kind::unsupported, "Genişletilmiş L2 girdili qcow2 desteklenmiyor.");
    }
    // The compression byte exists only when the header's own length field reaches past 104. Its
    // value 0 means deflate, so the bit alone is no reason to refuse.
    if ((features & kIncompatCompressionType) && be32(header + 100) > 104 && headerLength > 104 &&
        header[104] != 0) {
      throw DiskImportError(Kind::unsupported, "zstd sıkıştırmalı qcow2 desteklenmiyor.");
    }
    // Bits 0 to 4 are known, so 0x20 and above is refused. Bit 0, the dirty mark, passes: it
    // concerns refcounts, which are not used here.
    if (features >= 32) {
      char text[80];
      std::snprintf(text, sizeof text, "qcow2 bilinmeyen uyumsuz özellik (0x%" PRIx64 ").", features);
      throw DiskImportError(Kind::unsupported, text);
    }
  }

  // One L2 table maps (cluster / 8) clusters.
  uint64_t perL1 = (uint64_t{1} << (clusterBits - 3)) << clusterBits;
  // With 64 KiB clusters one L1 entry covers 8192 * 64 KiB = 512 MiB, so a 100 GiB disk needs 200.
  // Adding the remainder test rounds up without risking overflow.
  uint64_t needed = size / perL1 + (size % perL1 != 0);
  uint64_t l1Size = be32(header + 36);
  if (l1Size > kMaxL1Entries || l1Size < needed) {
    throw DiskImportError(Kind::corrupt, "qcow2 L1 tablosu disk boyutuna yetmiyor (" +
                                             std::to_string(l1Size) + " < " +
                                             std::to_string(needed) + ").");
  }
  uint64_t l1Offset = be64(header + 40);
  auto l1Bytes = static_cast<int64_t>(l1Size * 8);
  // A table reaching past the end of the file is refused before memory is allocated for it.
  file_->checkRange(l1Offset, l1Bytes);
  std::vector<uint8_t> raw(static_cast<size_t>(l1Bytes));
  file_->read(l1Offset, raw, l1Bytes);
  l1_.resize(l1Size);
  for (uint64_t i = 0; i < l1Size; ++i) l1_[i] = be64(raw.data() + i * 8);
}

// inflateEnd frees the memory zlib holds inside the stream, which deleting the struct alone would
// leak. Defined here because the header only declares z_stream_s, and the deletion needs the
// complete type.
Qcow2Reader::~Qcow2Reader() {
  if (inflater_) inflateEnd(inflater_.get());
}

bool Qcow2Reader::readBlock(uint64_t index, std::span<uint8_t> into) {
  const auto clusterSize = static_cast<uint64_t>(blockSize());
  if (into.size() < clusterSize) throw std::invalid_argument("qcow2 block buffer too small");
  const uint64_t entriesPerL2 = clusterSize / 8;
  // With 64 KiB clusters an L2 table has 8192 entries, so block 10000 is found under L1 entry 1,
  // at L2 position 1808.
  const uint64_t k = index / entriesPerL2;
  if (k >= l1_.size()) return false;
  const uint64_t l2Offset = l1_[k] & kOffsetMask;
  if (l2Offset == 0) return false;

  // Reading blocks in order loads each table once per 8192 blocks at that size. The offset is
  // stored last, so a failed read leaves the old table and its offset matching.
  if (!l2Cache_ || l2CacheOffset_ != l2Offset) {
    l2Bytes_.resize(clusterSize);
    file_->read(l2Offset, l2Bytes_, static_cast<int64_t>(clusterSize));
    if (!l2Cache_) l2Cache_.emplace();
    l2Cache_->resize(entriesPerL2);
    for (uint64_t i = 0; i < entriesPerL2; ++i) (*l2Cache_)[i] = be64(l2Bytes_.data() + i * 8);
    l2CacheOffset_ = l2Offset;
  }
  const uint64_t entry = (*l2Cache_)[index - k * entriesPerL2];

  // Must be tested first: in a compressed entry the low bits belong to the byte offset, and an odd
  // offset would pass for the zero flag below.
  if (entry & kCompressedBit) return readCompressed(index, entry, into);
  // Bit 0 declares the cluster all zeros, even if the entry also names a place in the file.
  if (entry & 1) return false;
  const uint64_t offset = entry & kOffsetMask;
  if (offset == 0) return false;
  file_->readPadded(offset, into, static_cast<int64_t>(clusterSize),
                    "qcow2 kümesi (blok " + std::to_string(index) + ")");
  return true;
}

bool Qcow2Reader::readCompressed(uint64_t index, uint64_t entry, std::span<uint8_t> into) {
  const auto clusterSize = static_cast<uint64_t>(blockSize());
  // The split depends on the cluster size: for 64 KiB, sectorBits is 8 and x is 54, so the low 54
  // bits are the offset and the next 8 the count of additional sectors.
  const int64_t sectorBits = clusterBits_ - 8;
  const int64_t x = 62 - sectorBits;
  const uint64_t offset = entry & ((uint64_t{1} << x) - 1);
  const uint64_t sectors = (entry >> x) & ((uint64_t{1} << sectorBits) - 1);
  // The first sector counts only from the offset onwards: offset 66816 lies 256 bytes into its
  // sector, so 3 additional sectors give 4 * 512 - 256 = 1792 bytes.
  const uint64_t length = (sectors + 1) * 512 - offset % 512;
  if (offset >= file_->size()) {
    throw DiskImportError(Kind::corrupt, "qcow2 sıkıştırılmış küme dosya dışında.");
  }
  // The rounded-up extent of the last cluster may pass the end of the file, so it is cut there.
  const uint64_t n = std::min(length, file_->size() - offset);
  if (compressedBuf_.size() < n) compressedBuf_.assign(n, 0);
  file_->read(offset, compressedBuf_, static_cast<int64_t>(n));

  if (!inflater_) {
    auto stream = std::make_unique<z_stream_s>();
    std::memset(stream.get(), 0, sizeof(z_stream_s));
    // Negative window bits select raw deflate without a zlib header. The stream becomes a member
    // only after this succeeds, so the destructor never ends an uninitialised one.
    if (inflateInit2(stream.get(), -15) != Z_OK) throw std::bad_alloc();
    inflater_ = std::move(stream);
  } else {
    inflateReset(inflater_.get());
  }
  z_stream_s& z = *inflater_;
  z.next_in = compressedBuf_.data();
  z.avail_in = static_cast<uInt>(n);
  z.next_out = into.data();
  z.avail_out = static_cast<uInt>(clusterSize);
  // The stored extent is rounded up to whole sectors; inflate stops at the end of the stream.
  int status = inflate(&z, Z_FINISH);
  uint64_t produced = clusterSize - z.avail_out;
  // Z_BUF_ERROR is not counted as damage: with Z_FINISH it can just mean that the output is full
  // or the input used up.
  bool damaged = status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_MEM_ERROR ||
                 status == Z_STREAM_ERROR;
  if (damaged || produced == 0) {
    throw DiskImportError(Kind::corrupt,
                          "qcow2 sıkıştırılmış küme açılamadı (blok " + std::to_string(index) + ").");
  }
  // Clears what an earlier block may have left in the reused buffer.
  if (produced < clusterSize) std::memset(into.data() + produced, 0, clusterSize - produced);
  return true;
}

}  // namespace kelto
