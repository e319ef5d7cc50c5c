// What the NVMe controller does with each admin and I/O command, and how a PRP data pointer
// becomes guest memory segments.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "vmm/machine/GuestAccess.h"
#include "vmm/machine/HVError.h"
#include "vmm/storage/NVMeController.h"

namespace davoz {

namespace {

// The controller's memory page: data pointers are split, and list pages walked, in this unit.
constexpr uint64_t kPage = 4096;
// Force Unit Access, CDW12 bit 30 of Write and Write Zeroes (NVMe 1.4): the data is on stable
// storage when the command completes.
constexpr uint32_t kCDW12ForceUnitAccess = 1u << 30;

// Writes the low `width` bytes of v, least significant first, whatever the host's byte order:
// 0x00010400 in four bytes becomes 00 04 01 00.
void putLE(std::vector<uint8_t>& b, size_t offset, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Fixed-width text field: longer text is cut, shorter text is padded with spaces and gets no
// terminating NUL.
void putText(std::vector<uint8_t>& b, size_t offset, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) b[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0x20;
}

// Each data pointer is 64 bits wide and spans two command dwords, the low half first.
uint64_t prp1(const nvme::Command& c) { return uint64_t{c[7]} << 32 | c[6]; }
uint64_t prp2(const nvme::Command& c) { return uint64_t{c[9]} << 32 | c[8]; }

// Maps a segment when all of it is guest RAM.
std::optional<uint8_t*> mapSegment(GuestMemory& memory, const NVMeController::Segment& s) {
  // The guest chooses the address, so a segment that would wrap past the top of the address space
  // is refused before the lookup.
  if (s.len < 0 || s.gpa > UINT64_MAX - static_cast<uint64_t>(s.len)) return std::nullopt;
  return memory.hostPointer(s.gpa, s.len);
}

// SLBA and NLB of a read, write or write-zeroes command, when the range lies in the namespace.
std::optional<std::pair<uint64_t, uint64_t>> lbaRange(const nvme::Command& c, uint64_t blocks) {
  uint64_t slba = uint64_t{c[11]} << 32 | c[10];
  // The count field is zero-based: 0 means one block and 0xFFFF means 65536.
  uint64_t nlb = uint64_t{c[12] & 0xFFFF} + 1;
  // The first test keeps the sum from wrapping. In a namespace of 100 blocks, slba 99 with one
  // block passes (99 + 1 = 100) and with two is refused.
  if (slba > UINT64_MAX - nlb || slba + nlb > blocks) return std::nullopt;
  return std::pair{slba, nlb};
}

}  // namespace

// ---- Data pointers ----

std::optional<std::vector<NVMeController::Segment>> NVMeController::segments(uint64_t p1,
                                                                             uint64_t p2,
                                                                             uint64_t length) {
  // Segments come out in transfer order. p1 covers the rest of its own page; p2 is then either the
  // one remaining page or the address of a list of page pointers, depending on how much is left.
  std::vector<Segment> out;
  // With p1 at offset 0xE00 and a length of 8192, the first segment holds 4096 - 3584 = 512 bytes,
  // and 7680 remain, which needs a list.
  uint64_t first = std::min(kPage - (p1 & (kPage - 1)), length);
  out.push_back({p1, static_cast<int>(first)});
  uint64_t remaining = length - first;
  if (remaining == 0) return out;
  if (remaining <= kPage) {
    out.push_back({p2, static_cast<int>(remaining)});
    return out;
  }
  // List entries are 8 bytes wide, so the list must start on an 8-byte boundary.
  if (p2 & 7) return std::nullopt;
  uint64_t entry = p2;
  // The list may start inside a page: at offset 0xFF0 two slots are left before the page ends.
  uint64_t left = (kPage - (p2 & 0xFF8)) / 8;
  while (remaining > 0) {
    if (left == 0) return std::nullopt;
    auto p = memory_.hostPointer(entry, 8);
    if (!p) return std::nullopt;
    uint64_t v = loadLE(*p, 8);
    // Data pages and further list pages alike must start on a page boundary; only p1, and p2 when
    // it is used directly, may carry an offset.
    if (v & (kPage - 1)) return std::nullopt;
    // The last slot is a chain only when more than one page of data is still due; otherwise it
    // points to the final data page itself.
    if (left == 1 && remaining > kPage) {
      // The last slot of a list page chains to the next list page.
      entry = v;
      left = kPage / 8;
      continue;
    }
    uint64_t len = std::min(remaining, kPage);
    out.push_back({v, static_cast<int>(len)});
    remaining -= len;
    entry += 8;
    --left;
  }
  return out;
}

// Copies as it maps, so a false return can follow a partial copy into the earlier segments.
// Callers turn false into a data transfer error.
bool NVMeController::copyOut(uint64_t p1, uint64_t p2, std::span<const uint8_t> bytes) {
  auto segs = segments(p1, p2, bytes.size());
  if (!segs) return false;
  size_t at = 0;
  for (const auto& s : *segs) {
    auto p = mapSegment(memory_, s);
    if (!p) return false;
    std::memcpy(*p, bytes.data() + at, static_cast<size_t>(s.len));
    at += static_cast<size_t>(s.len);
  }
  return true;
}

// Gathers the guest's scattered segments into one buffer of its own, so the caller parses a copy
// that the guest can no longer change.
std::optional<std::vector<uint8_t>> NVMeController::readIn(uint64_t p1, uint64_t p2,
                                                           uint64_t length) {
  auto segs = segments(p1, p2, length);
  if (!segs) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(length);
  for (const auto& s : *segs) {
    auto p = mapSegment(memory_, s);
    if (!p) return std::nullopt;
    bytes.insert(bytes.end(), *p, *p + s.len);
  }
  return bytes;
}

// ---- Admin commands ----

std::optional<nvme::Result> NVMeController::executeAdmin(const nvme::Command& cmd) {
  uint8_t opcode = cmd[0] & 0xFF;
  if (trace_) {
    traceLine("nvme admin op=" + hex(opcode) + " cdw10=" + hex(cmd[10]) + " cdw11=" +
              hex(cmd[11]));
  }
  switch (opcode) {
    case 0x00: return deleteIOSQLocked(cmd);
    case 0x01: return createIOSQLocked(cmd);
    case 0x02: {
      // The dword count is split over two command words and is zero-based.
      uint64_t numd = (uint64_t{cmd[11] & 0xFFFF} << 16 | cmd[10] >> 16) & 0xFFFFFFFF;
      // The log page reads as all zeroes, and the reply is capped at one page: a count of 127
      // gives 4 * 127 + 4 = 512 bytes, while 1023 and above give 4096.
      std::vector<uint8_t> zeros(std::min<uint64_t>(4 * numd, 4092) + 4, 0);
      if (!copyOut(prp1(cmd), prp2(cmd), zeros)) return nvme::Result{nvme::status::dataTransferError};
      return nvme::Result{};
    }
    case 0x04: return deleteIOCQLocked(cmd);
    case 0x05: return createIOCQLocked(cmd);
    case 0x06: return identify(cmd);
    // The result value 1 tells the guest that the command was not aborted.
    case 0x08: return nvme::Result{nvme::status::success, 1};
    case 0x09: return features(cmd, true);
    case 0x0A: return features(cmd, false);
    case 0x0C: return std::nullopt;  // no events are ever generated
    default: return nvme::Result{nvme::status::invalidOpcode};
  }
}

nvme::Result NVMeController::deleteIOSQLocked(const nvme::Command& cmd) {
  auto qid = static_cast<uint16_t>(cmd[10] & 0xFFFF);
  // Queue 0 is the admin queue and cannot be deleted through this command.
  if (qid == 0 || !sqs_.count(qid)) return {nvme::status::invalidQueueIdentifier};
  sqs_.erase(qid);
  // The in-flight record goes with the queue, so a later queue with the same identifier does not
  // inherit it.
  sqInflight_.erase(qid);
  return {};
}

nvme::Result NVMeController::createIOSQLocked(const nvme::Command& cmd) {
  auto qid = static_cast<uint16_t>(cmd[10] & 0xFFFF);
  uint32_t qsize = cmd[10] >> 16;
  auto cqid = static_cast<uint16_t>(cmd[11] >> 16);
  if (qid < 1 || qid > kMaxQueueID || sqs_.count(qid)) return {nvme::status::invalidQueueIdentifier};
  // The size field is zero-based: 63 asks for 64 entries. A queue of one entry (field 0) is
  // refused.
  if (qsize < 1 || qsize > kMaxIOQueueEntries - 1) return {nvme::status::invalidQueueSize};
  // Bit 0 says that the queue is physically contiguous, the only layout accepted, since the queue
  // keeps a single base address.
  if (!(cmd[11] & 1)) return {nvme::status::invalidField};
  // The completion queue must exist first. Together with the check in deleteIOCQLocked this keeps
  // every I/O submission queue pointing at a live one.
  if (cqid == 0 || !cqs_.count(cqid)) return {nvme::status::completionQueueInvalid};
  sqs_[qid] = SQ{prp1(cmd) & ~(kPage - 1), static_cast<uint16_t>(qsize + 1), 0, 0, cqid};
  return {};
}

nvme::Result NVMeController::deleteIOCQLocked(const nvme::Command& cmd) {
  auto qid = static_cast<uint16_t>(cmd[10] & 0xFFFF);
  if (qid == 0 || !cqs_.count(qid)) return {nvme::status::invalidQueueIdentifier};
  // The guest must delete the submission queues that post here before their completion queue.
  for (const auto& [id, sq] : sqs_) {
    if (sq.cqid == qid) return {nvme::status::invalidQueueDeletion};
  }
  cqs_.erase(qid);
  cqReserved_.erase(qid);
  // Runs after the erase, so that the update works from the remaining queues.
  interruptUpdateLocked();
  return {};
}

nvme::Result NVMeController::createIOCQLocked(const nvme::Command& cmd) {
  auto qid = static_cast<uint16_t>(cmd[10] & 0xFFFF);
  uint32_t qsize = cmd[10] >> 16;
  bool ien = cmd[11] & 2;
  int iv = static_cast<int>(cmd[11] >> 16);
  if (qid < 1 || qid > kMaxQueueID || cqs_.count(qid)) return {nvme::status::invalidQueueIdentifier};
  if (qsize < 1 || qsize > kMaxIOQueueEntries - 1) return {nvme::status::invalidQueueSize};
  if (!(cmd[11] & 1)) return {nvme::status::invalidField};
  // The vector is checked against the table only while MSI-X is enabled.
  if (msixEnabled() && iv >= msix_->tableSize()) return {nvme::status::invalidInterruptVector};
  cqs_[qid] = CQ{prp1(cmd) & ~(kPage - 1), static_cast<uint16_t>(qsize + 1), 0, 0, true, ien, iv};
  return {};
}

std::vector<uint8_t> NVMeController::identifyController() const {
  // Starts zeroed, so each field not set below reads as 0, which the guest takes as absent or
  // unsupported.
  std::vector<uint8_t> b(4096, 0);
  putLE(b, 0, kVendorID, 2);
  putLE(b, 2, kVendorID, 2);
  putText(b, 4, 20, serial_);
  putText(b, 24, 40, "KELTO Virtual NVMe");
  putText(b, 64, 8, "1.0");
  b[72] = 6;
  b[77] = 5;
  putLE(b, 78, 1, 2);
  putLE(b, 80, 0x00010400, 4);
  b[258] = 3;
  b[259] = 3;
  b[260] = 3;
  b[512] = 0x66;
  b[513] = 0x44;
  putLE(b, 516, 1, 4);
  // The optional commands and the write cache are announced only for a writable image, matching
  // writeZeroes, datasetManagement and features, which refuse a read-only one.
  if (!readOnly()) {
    putLE(b, 520, 0x000C, 2);
    b[525] = 0x07;
  }
  // SUBNQN (NVMe 1.4, 5.15.2.2): NUL-terminated within its 256 bytes.
  std::memcpy(b.data() + 768, subsystemNQN_.data(), std::min<size_t>(subsystemNQN_.size(), 255));
  return b;
}

std::vector<uint8_t> NVMeController::identifyNamespace() const {
  std::vector<uint8_t> b(4096, 0);
  // Size, capacity and use are all the full block count, so the namespace does not appear thinly
  // provisioned.
  putLE(b, 0, blocks(), 8);
  putLE(b, 8, blocks(), 8);
  putLE(b, 16, blocks(), 8);
  // The block size as a power of two: 2^9 = 512 and 2^11 = 2048; any other size is announced as
  // 2^12 = 4096.
  b[130] = blockSize() == 512 ? 9 : blockSize() == 2048 ? 11 : 12;
  // NSATTR (NVMe 1.4, figure 245, byte 99) bit 0: the namespace is write protected. An install
  // image is read-only wherever it is attached; without this a guest takes it for writable
  // (Linux: ro=0) and its writes fail one by one with Attempted Write to Read Only Range.
  if (readOnly()) b[99] = 1;
  return b;
}

nvme::Result NVMeController::identify(const nvme::Command& cmd) {
  uint32_t nsid = cmd[1];
  std::vector<uint8_t> data(4096, 0);
  switch (cmd[10] & 0xFF) {
    case 0x00:
      if (nsid != 1) return {nvme::status::invalidNamespace};
      data = identifyNamespace();
      break;
    case 0x01: data = identifyController(); break;
    case 0x02:
      // Lists active namespaces with an identifier above nsid. Namespace 1 is the only one, so it
      // appears for 0 and the list is empty for anything higher.
      if (nsid == 0) data[0] = 1;
      break;
    case 0x03:
      if (nsid != 1) return {nvme::status::invalidNamespace};
      break;
    default: return {nvme::status::invalidField};
  }
  // Every accepted request ends in a full 4096-byte reply, zero-filled where nothing was set.
  if (!copyOut(prp1(cmd), prp2(cmd), data)) return {nvme::status::dataTransferError};
  return {};
}

// Get and set share this path. Features in the first group are accepted in both directions, but a
// value set is not kept and reads back as 0.
nvme::Result NVMeController::features(const nvme::Command& cmd, bool set) {
  switch (cmd[10] & 0xFF) {
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x05:
    case 0x08:
    case 0x0A:
    case 0x0B: return {};
    case 0x06: {
      if (readOnly()) return {nvme::status::invalidField};
      if (set) {
        const bool on = cmd[11] & 1;
        // Switched off, the cache holds nothing: what earlier writes left in it becomes stable
        // before the guest hears the cache is gone.
        if (!on && writeCacheEnabled_ && io_->syncAll(image_.fd()) != 0) {
          hostErrors_.report("fsync", errno);
          return {nvme::status::internalError};
        }
        writeCacheEnabled_ = on;
      }
      return {nvme::status::success, writeCacheEnabled_ ? 1u : 0u};
    }
    case 0x07: {
      // Both halves are zero-based counts in which 0xFFFF is not allowed. The numbers asked for
      // are otherwise not used.
      if (set && ((cmd[11] & 0xFFFF) == 0xFFFF || (cmd[11] >> 16) == 0xFFFF)) {
        return {nvme::status::invalidField};
      }
      const uint32_t n = grantedQueues_;
      // The same number is granted for submission and completion queues: 3 is returned as
      // 0x00030003, meaning four of each.
      return {nvme::status::success, n | n << 16};
    }
    default: return {nvme::status::invalidField};
  }
}

// ---- I/O commands ----

nvme::Result NVMeController::executeIO(const nvme::Command& cmd) {
  uint8_t opcode = cmd[0] & 0xFF;
  uint32_t nsid = cmd[1];
  // Flush alone may also address all namespaces at once through the broadcast identifier.
  if (nsid != 1 && !(opcode == 0x00 && nsid == 0xFFFFFFFF)) return {nvme::status::invalidNamespace};
  switch (opcode) {
    case 0x00:
      // A read-only image has no writes to make stable, so its flush succeeds without a sync.
      if (!readOnly() && io_->syncAll(image_.fd()) != 0) {
        hostErrors_.report("fsync", errno);
        return {nvme::status::internalError};
      }
      traceLine("nvme flush");
      return {};
    // Dereferencing is sound because readWrite returns an empty result only when noWait is true.
    case 0x01: return *readWrite(cmd, true, false);
    case 0x02: return *readWrite(cmd, false, false);
    case 0x08: return writeZeroes(cmd);
    case 0x09: return datasetManagement(cmd);
    default: return {nvme::status::invalidOpcode};
  }
}

// Tries a read or write without blocking the calling thread. An empty result means that the
// command has not been completed and must go through executeIO; errors found on the way, such as a
// bad range, are final.
std::optional<nvme::Result> NVMeController::executeIOWithoutWaiting(const nvme::Command& cmd) {
  uint8_t opcode = cmd[0] & 0xFF;
  if (cmd[1] != 1 || (opcode != 0x01 && opcode != 0x02)) return std::nullopt;
  bool write = opcode == 0x01;
  // Remembered separately for reads and writes once the image has refused such calls, so later
  // commands skip the attempt.
  if (noWaitUnsupported_[write]) return std::nullopt;
  // A write that must reach the disk waits for it by definition: the worker does that.
  if (write && mustBeStable(cmd)) return std::nullopt;
  return readWrite(cmd, write, true);
}

bool NVMeController::mustBeStable(const nvme::Command& cmd) const {
  // With the cache off every write must be stable on completion, as if it carried the flag itself.
  return (cmd[12] & kCDW12ForceUnitAccess) || !writeCacheEnabled_;
}

bool NVMeController::syncWritten() {
  // fdatasync is enough here: it also covers the metadata needed to read the data back.
  if (io_->syncData(image_.fd()) == 0) return true;
  hostErrors_.report("fdatasync", errno);
  return false;
}

// Checks range, size and write protection before touching guest memory, then builds the vector and
// moves the data directly between guest RAM and the image.
std::optional<nvme::Result> NVMeController::readWrite(const nvme::Command& cmd, bool write,
                                                      bool noWait) {
  auto range = lbaRange(cmd, blocks());
  if (!range) return nvme::Result{nvme::status::lbaOutOfRange};
  auto [slba, nlb] = *range;
  // At most 65536 blocks, so the product cannot overflow.
  uint64_t bytes = nlb * image_.blockSize();
  if (bytes > kMaxTransfer) return nvme::Result{nvme::status::invalidField};
  if (write && readOnly()) return nvme::Result{nvme::status::writeToReadOnly};
  auto segs = segments(prp1(cmd), prp2(cmd), bytes);
  if (!segs) return nvme::Result{nvme::status::dataTransferError};
  // One more element than the pages in the largest transfer, for a start inside a page: 8192 bytes
  // from offset 512 take 3584 + 4096 + 512, three segments for two pages.
  iovec iov[kMaxTransfer / kPage + 1];
  size_t count = 0;
  for (const auto& s : *segs) {
    auto p = mapSegment(memory_, s);
    if (!p || count == std::size(iov)) return nvme::Result{nvme::status::dataTransferError};
    iov[count++] = {*p, static_cast<size_t>(s.len)};
  }
  std::span<const iovec> list(iov, count);
  auto offset = static_cast<int64_t>(slba * image_.blockSize());
  // A short read at a shrunken end sets no errno; a full or failing host disk does.
  auto hostFailure = [&] {
    if (errno != 0) hostErrors_.report(write ? "yazma" : "okuma", errno);
    return nvme::Result{nvme::status::dataTransferError};
  };
  // Cleared so that hostFailure does not report an error left by an earlier call.
  errno = 0;
  if (noWait) {
    switch (BlockIO::transferNoWait(*io_, image_.fd(), list, offset, write)) {
      case BlockIO::Outcome::done: break;
      case BlockIO::Outcome::failed: return hostFailure();
      // Nothing is reported to the guest yet; the command is run again from the start with waiting
      // allowed.
      case BlockIO::Outcome::wouldBlock: return std::nullopt;
      case BlockIO::Outcome::unsupported:
        noWaitUnsupported_[write] = true;
        return std::nullopt;
    }
  } else if (!BlockIO::transfer(*io_, image_.fd(), list, offset, write)) {
    return hostFailure();
  }
  // Reads are never synced, and a write that needs a sync does not arrive with noWait, since
  // executeIOWithoutWaiting turns it away.
  const bool stable = write && mustBeStable(cmd);
  // The data may be in the image and still lost with the host's power: the guest learns that the
  // write failed rather than that it is safe.
  if (stable && !syncWritten()) return nvme::Result{nvme::status::internalError};
  if (trace_) {
    traceLine(std::string(write ? "nvme write" : "nvme read") + " lba=" + std::to_string(slba) +
              " n=" + std::to_string(nlb));
  }
  return nvme::Result{};
}

nvme::Result NVMeController::writeZeroes(const nvme::Command& cmd) {
  if (readOnly()) return {nvme::status::writeToReadOnly};
  auto range = lbaRange(cmd, blocks());
  if (!range) return {nvme::status::lbaOutOfRange};
  auto [slba, nlb] = *range;
  auto bs = image_.blockSize();
  errno = 0;
  // No guest data moves, so kMaxTransfer does not apply: one command may clear 65536 blocks, 32
  // MiB at 512 bytes each.
  if (!BlockDiscard::zeroRange(image_.fd(), slba * bs, nlb * bs, punchGranule_)) {
    if (errno != 0) hostErrors_.report("sıfır yazma", errno);
    return {nvme::status::dataTransferError};
  }
  // Zeroes follow the same stability rule as written data.
  if (mustBeStable(cmd) && !syncWritten()) return {nvme::status::internalError};
  if (trace_) {
    traceLine("nvme write-zeroes lba=" + std::to_string(slba) + " n=" + std::to_string(nlb));
  }
  return {};
}

nvme::Result NVMeController::datasetManagement(const nvme::Command& cmd) {
  if (readOnly()) return {nvme::status::writeToReadOnly};
  // The number of ranges is zero-based: 0 means one and 255 means 256.
  int nr = static_cast<int>(cmd[10] & 0xFF) + 1;
  auto list = readIn(prp1(cmd), prp2(cmd), static_cast<uint64_t>(nr) * BlockDiscard::kNVMeRangeEntryBytes);
  if (!list) return {nvme::status::dataTransferError};
  // Only the deallocate attribute has an effect. Other hints succeed without action, but a bad
  // data pointer has already failed above.
  if (!(cmd[11] & 4)) return {};
  auto ranges = BlockDiscard::parseNVMeRanges(*list, nr);
  // Every range is checked before the first is discarded, so a list with one bad range leaves the
  // image untouched.
  for (const auto& r : ranges) {
    // An empty range is skipped here and below, wherever it starts.
    if (r.nlb == 0) continue;
    if (r.slba > UINT64_MAX - r.nlb || r.slba + r.nlb > blocks()) return {nvme::status::lbaOutOfRange};
  }
  auto bs = image_.blockSize();
  uint64_t released = 0;
  for (const auto& r : ranges) {
    if (r.nlb == 0) continue;
    // Adds what discard reports as released, which is what the statistics and the trace show, not
    // the size the guest asked for.
    released += BlockDiscard::discard(image_.fd(), r.slba * bs, uint64_t{r.nlb} * bs, punchGranule_);
  }
  if (released > 0) {
    // The lock covers only the counter; the discards have finished by then.
    std::lock_guard guard(statsLock_);
    trimmedBytes_ += released;
  }
  traceLine("nvme dsm deallocate aralık=" + std::to_string(nr) + " serbest=" +
            std::to_string(released));
  return {};
}

}  // namespace davoz
