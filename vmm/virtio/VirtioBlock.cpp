#include "vmm/virtio/VirtioBlock.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Log.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/machine/GuestAccess.h"
#include "vmm/storage/BlockIOWorker.h"

namespace davoz {

namespace {

constexpr uint32_t kFeatureReadOnly = 1u << 5;
constexpr uint32_t kFeatureDiscard = 1u << 13;
constexpr size_t kHeaderSize = 16;
constexpr size_t kSegmentSize = 16;
constexpr char kIdentity[20] = "davoz-blk";  // zero-padded to 20 bytes

// Moves exactly `length` bytes between the buffer and the file at `offset`, continuing after
// partial transfers and EINTR. Returns the bytes moved; fewer than `length` means failure.
uint64_t transferAll(int fd, uint8_t* buffer, uint64_t length, uint64_t offset, bool toFile) {
  uint64_t done = 0;
  while (done < length) {
    const size_t chunk = static_cast<size_t>(length - done);
    const off_t at = static_cast<off_t>(offset + done);
    ssize_t n = toFile ? ::pwrite(fd, buffer + done, chunk, at) : ::pread(fd, buffer + done, chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

}  // namespace

VirtioBlk::VirtioBlk(DiskImage image)
    : image_(std::move(image)), punchGranule_(BlockDiscard::granule(image_.fd())),
      hostErrors_("virtio-blk", image_.path()) {}

VirtioDeviceShape VirtioBlk::virtioShape() const {
  return {.lock = &lock_, .deviceType = deviceID, .numQueues = 1, .maxQueueSize = maxQueue,
          .configSize = static_cast<int>(configLength)};
}

VirtioBlk::~VirtioBlk() = default;

uint64_t VirtioBlk::discardedBytes() const {
  std::lock_guard guard(lock_);
  return discardedBytes_;
}

std::array<uint8_t, VirtioBlk::configLength> VirtioBlk::configuration() const {
  std::array<uint8_t, configLength> image{};
  storeLE(&image[0], 8, capacitySectors());
  if (!readOnly()) {
    storeLE(&image[36], 4, maxDiscardSectors);
    storeLE(&image[40], 4, maxDiscardSeg);
    storeLE(&image[44], 4, punchGranule_ >= 512 ? punchGranule_ / 512 : 1);
  }
  return image;
}

uint64_t VirtioBlk::offeredFeatures() const {
  // A read-only image says so (virtio 1.2, 5.2.3: VIRTIO_BLK_F_RO), so the guest mounts it
  // read-only instead of failing on its first superblock write.
  return featureVersion1 | (readOnly() ? kFeatureReadOnly : kFeatureDiscard);
}

std::vector<uint8_t> VirtioBlk::configBytes() {
  auto image = configuration();
  return {image.begin(), image.end()};
}

void VirtioBlk::notifyQueue(int queue) {
  if (queue == 0 && queueState(0)->ready) serveQueueLocked();
}

namespace {

// This queue may have any size from 1 to 256 and its rings are checked entry by entry; an
// over-long chain is cut and served, not refused; a head or next index past the table makes the
// request unusable (answered with no bytes); an available-ring entry outside RAM ends the batch
// without being taken.
constexpr VirtQueue::Options kBlockQueueOptions{.anySize = true,
                                                .cutLongChains = true,
                                                .stopAtUnreadableEntry = true};

}  // namespace

void VirtioBlk::serveQueueLocked() {
  VirtQueueState& q = *queueState(0);
  // Requests complete in order, one used element each, so the used index is the device's own
  // count of served entries; the copy in the ring is the guest's to scribble on.
  q.usedIdx = q.lastAvail;
  auto queue = VirtQueue::open(*memory(), q, kBlockQueueOptions);
  if (!queue) return;
  auto offered = queue->available();
  if (!offered || *offered == 0) return;
  // A driver never offers more than the ring holds (virtio 1.2, 2.7.13); an index beyond that was
  // overwritten, and walking to it would serve thousands of entries that were never offered.
  if (*offered > q.num) {
    if (!reportedBrokenRing_) {
      base::logWarning(base::LogTag::none,
                       base::format("virtio-blk: available ring index %u, expected %u..%u; the queue is broken "
                                    "and no longer served",
                                    unsigned(uint16_t(q.lastAvail + *offered)), unsigned(q.lastAvail),
                                    unsigned(uint16_t(q.lastAvail + q.num))));
      reportedBrokenRing_ = true;
    }
    return;
  }
  // Only what the index showed at the notification: entries the guest adds meanwhile wait for
  // the next one.
  for (uint16_t n = 0; n < *offered; ++n) {
    auto chain = queue->pop();
    if (!chain) break;
    const uint32_t usedLength = serveRequestLocked(*chain);
    queue->push(std::move(*chain), usedLength);
  }
  // The guest takes a completed write as durable (no cache is offered to flush): one host sync
  // for the batch before any of its writes is seen complete, and a failed sync fails them all.
  if (!awaitingSync_.empty()) {
    const int rc = syncData ? syncData(image_.fd()) : ::fdatasync(image_.fd());
    if (rc != 0) {
      hostErrors_.report("fdatasync", errno);
      for (uint8_t* status : awaitingSync_) *status = IOERR;
    }
    awaitingSync_.clear();
  }
  // One index update and one interrupt a batch.
  if (queue->publish()) interrupt()->signalQueue(0);
}

uint32_t VirtioBlk::serveRequestLocked(const DescriptorChain& request) {
  if (!request.usable()) return 0;
  const std::vector<VirtDescriptor>& chain = request.descriptors();
  if (chain.size() < 2) return 0;
  const VirtDescriptor& first = chain.front();
  const VirtDescriptor& last = chain.back();
  if (first.writable || first.length < kHeaderSize) return 0;
  auto header = guestBytes(*memory(), first.address, kHeaderSize);
  if (!header) return 0;
  if (!last.writable || last.length == 0) return 0;
  auto statusByte = guestBytes(*memory(), last.address, 1);
  if (!statusByte) return 0;

  const auto type = static_cast<uint32_t>(loadLE(*header, 4));
  const uint64_t sector = loadLE(*header + 8, 8);
  const std::vector<VirtDescriptor> data(chain.begin() + 1, chain.end() - 1);

  uint8_t status = OK;
  uint32_t usedLength = 1;
  switch (type) {
    case IN:
    case OUT: {
      uint64_t bytesRead = 0;
      status = readWriteLocked(type == OUT, sector, data, bytesRead);
      if (type == OUT && status == OK && !data.empty()) awaitingSync_.push_back(*statusByte);
      // A status-bearing request never exceeds 256 descriptors of 4 GiB, but the used length is
      // 32 bits: saturate rather than wrap.
      usedLength = static_cast<uint32_t>(std::min<uint64_t>(1 + bytesRead, UINT32_MAX));
      break;
    }
    case FLUSH:
      status = ::fsync(image_.fd()) == 0 ? OK : IOERR;
      if (status != OK) hostErrors_.report("fsync", errno);
      break;
    case GET_ID:
      if (!data.empty() && data.front().writable) {
        const uint64_t n = std::min<uint64_t>(data.front().length, sizeof kIdentity);
        if (auto p = guestBytes(*memory(), data.front().address, n)) {
          std::memcpy(*p, kIdentity, n);
          usedLength += static_cast<uint32_t>(n);
        }
      }
      break;
    case DISCARD:
      status = readOnly() ? static_cast<uint8_t>(UNSUPP) : discardLocked(data);
      break;
    default:
      status = UNSUPP;
      break;
  }
  **statusByte = status;
  return usedLength;
}

uint8_t VirtioBlk::readWriteLocked(bool isWrite, uint64_t sector,
                                   const std::vector<VirtDescriptor>& data, uint64_t& bytesRead) {
  if (isWrite && readOnly()) return IOERR;
  uint64_t length = 0;
  for (const auto& d : data) length += d.length;  // at most 256 × 2^32: no overflow
  if (length % sectorSize != 0) return IOERR;
  const uint64_t capacity = capacitySectors();
  if (sector > capacity) return IOERR;
  const uint64_t start = sector * sectorSize;  // no overflow: sector <= capacity
  if (length > capacity * sectorSize - start) return IOERR;
  if (data.empty()) return OK;
  const bool wantWritable = !isWrite;  // IN fills device-writable buffers
  if (data.front().writable != wantWritable) return IOERR;
  uint64_t done = 0;
  for (const auto& d : data) {
    if (d.writable != wantWritable) return IOERR;
    auto p = guestBytes(*memory(), d.address, d.length);
    if (!p) return IOERR;
    errno = 0;
    const uint64_t moved = transferAll(image_.fd(), *p, d.length, start + done, isWrite);
    if (!isWrite) bytesRead += moved;
    if (moved != d.length) {
      // A short read at a shrunken end sets no errno; a full or failing host disk does.
      if (errno != 0) hostErrors_.report(isWrite ? "yazma" : "okuma", errno);
      return IOERR;
    }
    done += d.length;
  }
  return OK;
}

uint8_t VirtioBlk::discardLocked(const std::vector<VirtDescriptor>& data) {
  struct Segment {
    uint64_t sector;
    uint32_t count;
    uint32_t flags;
  };
  std::vector<Segment> segments;
  if (data.empty()) return IOERR;
  for (const auto& d : data) {
    if (d.writable || d.length % kSegmentSize != 0) return IOERR;
    if (segments.size() + d.length / kSegmentSize > maxDiscardSeg) return IOERR;
    auto p = guestBytes(*memory(), d.address, d.length);
    if (!p) return IOERR;
    for (uint64_t at = 0; at < d.length; at += kSegmentSize) {
      segments.push_back({loadLE(*p + at, 8), static_cast<uint32_t>(loadLE(*p + at + 8, 4)),
                          static_cast<uint32_t>(loadLE(*p + at + 12, 4))});
    }
  }
  if (segments.empty()) return IOERR;
  // Every segment is checked before any hole is punched.
  const uint64_t capacity = capacitySectors();
  for (const auto& s : segments) {
    const bool inRange = s.sector + s.count >= s.sector && s.sector + s.count <= capacity;
    if (!inRange || s.count > maxDiscardSectors || s.flags > 1) return static_cast<uint8_t>(s.flags > 1 ? UNSUPP : IOERR);
  }
  for (const auto& s : segments) {
    if (s.count == 0) continue;
    discardedBytes_ += BlockDiscard::discard(image_.fd(), s.sector * sectorSize,
                                             uint64_t{s.count} * sectorSize, punchGranule_);
  }
  return OK;
}

void VirtioBlk::snapshotQuiesce() {
  if (!readOnly()) ::fsync(image_.fd());
}

void VirtioBlk::snapshotSave(StateWriter& writer) {
  std::lock_guard guard(lock_);
  saveRecordPieceLocked(0, writer);
}

void VirtioBlk::snapshotRestore(StateReader& reader, uint32_t) {
  std::lock_guard guard(lock_);
  restoreRecordPieceLocked(0, reader);
}

void VirtioBlk::saveRecordPieceLocked(int, StateWriter& w) { w.u64(capacitySectors()); }

void VirtioBlk::restoreRecordPieceLocked(int, StateReader& r) {
  const uint64_t capacity = r.u64();
  if (capacity != capacitySectors()) {
    throw SuspendError::mismatch("virtio-blk disk boyutu: kayıtta " + std::to_string(capacity) +
                                 ", şimdi " + std::to_string(capacitySectors()) + " sektör");
  }
}

}  // namespace davoz
