/*
 * Emulates the register, queue, interrupt and snapshot side of an NVMe controller for a guest. A
 * guest register write enters through barWrite, which takes lock_; a doorbell among them leads to
 * processLocked, which fetches 64-byte commands, runs admin ones on the spot and hands I/O ones to
 * submitIOLocked, and postLocked then writes the completion and signals the guest. I/O may finish
 * later on the worker, so sqInflight_, cqReserved_ and epoch_ tie a late completion to its queues
 * and to the reset period it was issued in. Methods ending in Locked expect lock_ to be held. For
 * a snapshot, snapshotQuiesce must come before snapshotSave, which throws while commands are in
 * flight, and snapshotResumed comes after snapshotRestore.
 */
#include "vmm/storage/NVMeController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "base/Log.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/machine/GuestAccess.h"
#include "vmm/machine/HVError.h"
#include "vmm/storage/ActivityCounters.h"

namespace davoz {

namespace {

// MQES is zero-based, so 63 announces queues of 64 entries and has to agree with
// kMaxIOQueueEntries.
constexpr uint32_t kCAPLow = 0x2001003F;  // MQES 63, CQR, TO 0x20
constexpr uint32_t kCAPHigh = 0x00000020;  // CSS: NVM command set; MPSMIN = MPSMAX = 4 KiB
constexpr uint32_t kVersion = 0x00010400;
constexpr uint32_t kCSTS_RDY = 1u << 0;
constexpr uint32_t kCSTS_CFS = 1u << 1;
constexpr uint32_t kCSTS_SHST = 3u << 2;

std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// 64-bit FNV-1a; the default h is the standard offset basis. Serial numbers and subsystem names
// are derived from it, so changing either constant renames existing disks for their guests.
uint64_t fnv1a(std::string_view bytes, uint64_t h = 0xcbf29ce484222325ull) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The same image gives the same name on every start; two images give two names.
std::string subsystemNQNFor(const std::string& path) {
  // Sixteen hex digits plus the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(path)));
  return std::string("nqn.2014-08.com.kelto:nvme:") + hex;
}

}  // namespace

// Five letters and fifteen hex digits make up the 20 characters. The NUL between path and slot
// keeps the pairs apart: without it "disk1" at slot 2 and "disk" at slot 12 would both hash
// "disk12".
std::string NVMeController::serialFor(const std::string& imagePath, int slot) {
  // A hash of our own, not std::hash: the serial must not change with the build.
  const std::string identity = imagePath + '\0' + std::to_string(slot);
  char hex[16];
  // Dropping the low 4 bits leaves 60 bits, which is what fifteen hex digits can hold; a full
  // 64-bit value could need sixteen and would be cut off by the buffer.
  std::snprintf(hex, sizeof hex, "%015llX", static_cast<unsigned long long>(fnv1a(identity) >> 4));
  return std::string("KELTO") + hex;
}

// Members initialise in declaration order, so image_ is already in place when serial_ and
// hostErrors_ ask it for its path. The worker is created last, once everything its commands use
// exists.
NVMeController::NVMeController(DiskImage image, GuestMemory& memory, Config config, PCIInterrupts interrupts)
    : image_(std::move(image)),
      intx_(std::move(interrupts.intx)),
      memory_(memory),
      serial_(config.serial.empty() ? serialFor(image_.path(), 0) : std::move(config.serial)),
      io_(config.io ? std::move(config.io) : std::make_shared<ImageIO>()),
      hostErrors_("nvme", image_.path()) {
  if (const int bs = blockSize(); bs != 512 && bs != 2048 && bs != 4096) {
    pciProgrammingError("NVMe block size must be 512, 2048 or 4096");
  }
  trace_ = config.trace;
  subsystemNQN_ = subsystemNQNFor(image_.path());
  if (config.msix) {
    msix_ = std::make_shared<MSIXCapability>(kMSIXVectors, 0, nvme::reg::msixTable, 0, nvme::reg::msixPBA,
                                             std::move(interrupts.msi));
  }
  punchGranule_ = BlockDiscard::granule(image_.fd());
  worker_ = std::make_unique<IOWorker>("nvme-io." + lastComponent(image_.path()), !config.asyncIO,
                                       base::QoS::userInitiated);
}

NVMeController::~NVMeController() {
  // Queued commands still use the descriptor: let them finish before it is closed, so that a
  // late write never lands in whatever file reuses the number.
  worker_.reset();
}

std::vector<std::shared_ptr<PCICapability>> NVMeController::capabilities() const {
  if (msix_) return {msix_};
  return {};
}

uint64_t NVMeController::trimmedBytes() const {
  std::lock_guard guard(statsLock_);
  return trimmedBytes_;
}

// Returns a copy made under the lock, so the caller can walk it while the guest keeps moving the
// real queues.
std::map<uint16_t, NVMeController::SQ> NVMeController::submissionQueues() const {
  std::lock_guard guard(lock_);
  return sqs_;
}

std::map<uint16_t, NVMeController::CQ> NVMeController::completionQueues() const {
  std::lock_guard guard(lock_);
  return cqs_;
}

void NVMeController::traceLine(const std::string& line) const {
  if (trace_) base::logDebug(base::LogTag::none, line);
}

bool NVMeController::msixEnabled() const {
  if (!msix_) return false;
  // enabled() reads the control word under the capability's lock.
  return msix_->enabled();
}

// ---- BAR access ----

uint64_t NVMeController::barRead(int bar, uint64_t offset, int size) {
  // The MSI-X table and pending bits lie inside BAR 0 at 0x2000 and 0x3000, so the capability has
  // to be asked before the register decoding. This happens before lock_ is taken.
  if (msix_ && msix_->claims(bar, offset)) return msix_->barRead(bar, offset, size);
  if (bar != 0 || offset >= kBAR0Size) return 0;
  std::lock_guard guard(lock_);
  // Registers are kept as dwords, so an 8-byte read joins two of them, low half first: offset 0
  // gives 0x000000202001003F, the whole of CAP.
  if (size == 8) {
    uint64_t low = readRegisterLocked(offset & ~uint64_t{3});
    uint64_t high = readRegisterLocked((offset + 4) & ~uint64_t{3});
    return high << 32 | low;
  }
  // A narrow read takes the enclosing dword and shifts the wanted bytes down. Two bytes at 0x0A
  // read VS (0x00010400), shift by 16 and return 0x0001.
  uint64_t v = readRegisterLocked(offset & ~uint64_t{3}) >> (8 * (offset & 3));
  if (size >= 1 && size <= 3) v &= (uint64_t{1} << (8 * size)) - 1;
  return v;
}

void NVMeController::barWrite(int bar, uint64_t offset, int size, uint64_t value) {
  if (msix_ && msix_->claims(bar, offset)) {
    msix_->barWrite(bar, offset, size, value);
    return;
  }
  if (bar != 0 || offset >= kBAR0Size) return;
  // A unique_lock rather than a guard, because drainLocked has to release it and take it again.
  std::unique_lock held(lock_);
  if (size == 8) {
    writeRegisterLocked(offset & ~uint64_t{3}, static_cast<uint32_t>(value));
    writeRegisterLocked((offset + 4) & ~uint64_t{3}, static_cast<uint32_t>(value >> 32));
  } else {
    writeRegisterLocked(offset & ~uint64_t{3}, static_cast<uint32_t>(value));
  }
  // Runs before the guest's write returns. After a reset the vCPU therefore waits here until
  // commands already on the worker have stopped touching guest memory.
  drainLocked(held);
}

void NVMeController::setInlineWhenIdle(bool on) {
  std::lock_guard guard(lock_);
  inlineWhenIdle_ = on;
}

// Loops because processLocked(0) can stall again on the next queue deletion, and because another
// vCPU can set either flag while the lock is released. The lock is held again on return.
void NVMeController::drainLocked(std::unique_lock<std::mutex>& held) {
  // A finishing work item needs the lock to post, so wait for the worker without it.
  while (drainNeeded_ || adminStalled_) {
    // Both flags are dealt with before unlocking: stalled remembers this round's reason, and
    // clearing drainNeeded_ now keeps a request made during the wait from being lost.
    bool stalled = adminStalled_;
    drainNeeded_ = false;
    held.unlock();
    worker_->drain();
    held.lock();
    if (stalled) {
      adminStalled_ = false;
      processLocked(0);
    }
  }
}

uint32_t NVMeController::readRegisterLocked(uint64_t offset) {
  switch (offset) {
    case nvme::reg::CAP: return kCAPLow;
    case nvme::reg::CAP + 4: return kCAPHigh;
    case nvme::reg::VS: return kVersion;
    case nvme::reg::INTMS:
    // Both mask registers read back the same current mask; they differ only in what a write does.
    case nvme::reg::INTMC: return intms_;
    case nvme::reg::CC: return cc_;
    case nvme::reg::CSTS: return csts_;
    case nvme::reg::AQA: return aqa_;
    case nvme::reg::ASQ: return static_cast<uint32_t>(asq_);
    case nvme::reg::ASQ + 4: return static_cast<uint32_t>(asq_ >> 32);
    case nvme::reg::ACQ: return static_cast<uint32_t>(acq_);
    case nvme::reg::ACQ + 4: return static_cast<uint32_t>(acq_ >> 32);
    default: return 0;
  }
}

void NVMeController::writeRegisterLocked(uint64_t offset, uint32_t value) {
  // The doorbell page is an array of dwords. Offset 0x100C gives index 3, the completion head
  // doorbell of queue 1.
  if (offset >= nvme::reg::doorbells && offset < nvme::reg::doorbells + 0x1000) {
    doorbellLocked(static_cast<uint32_t>((offset - nvme::reg::doorbells) / 4),
                   static_cast<uint16_t>(value));
    return;
  }
  switch (offset) {
    case nvme::reg::INTMS:
      // Writing ones here sets mask bits and writing ones to INTMC clears them; zeros change
      // nothing. The line is worked out again because masking can lower it and unmasking can raise
      // it.
      intms_ |= value;
      interruptUpdateLocked();
      break;
    case nvme::reg::INTMC:
      intms_ &= ~value;
      interruptUpdateLocked();
      break;
    case nvme::reg::CC: writeCCLocked(value); break;
    case nvme::reg::AQA: aqa_ = value & 0x0FFF0FFF; break;
    // Each half of the 64-bit base is replaced on its own, since the guest may write it as two
    // dwords. The low 12 bits are dropped, which keeps the queue base aligned to 4 KiB.
    case nvme::reg::ASQ: asq_ = (asq_ & 0xFFFFFFFF00000000ull) | (value & 0xFFFFF000u); break;
    case nvme::reg::ASQ + 4: asq_ = (asq_ & 0xFFFFFFFFull) | uint64_t{value} << 32; break;
    case nvme::reg::ACQ: acq_ = (acq_ & 0xFFFFFFFF00000000ull) | (value & 0xFFFFF000u); break;
    case nvme::reg::ACQ + 4: acq_ = (acq_ & 0xFFFFFFFFull) | uint64_t{value} << 32; break;
    default: break;  // read-only and reserved registers
  }
}

// Only a change of the enable bit resets or starts the controller; rewriting CC with the bit
// unchanged leaves the queues alone. cc_ is stored first, so even after a refused enable, clearing
// the bit counts as a falling edge and resetLocked clears the fatal status.
void NVMeController::writeCCLocked(uint32_t v) {
  uint32_t p = cc_;
  cc_ = v;
  bool wasOn = p & 1, on = v & 1;
  if (wasOn && !on) resetLocked();
  if (!wasOn && on) {
    // Bits 7 to 10 select the memory page size, and zero means 4 KiB, the only size CAP offers. On
    // refusal RDY stays clear, so doorbellLocked ignores the guest.
    if (((v >> 7) & 0xF) != 0 || asq_ == 0 || acq_ == 0) {
      csts_ |= kCSTS_CFS;
      traceLine("nvme CC.EN reddedildi (CFS)");
      return;
    }
    // AQA holds zero-based sizes: 0x001F001F gives two queues of 32 entries. The added one also
    // means a size is never zero, which the modulo arithmetic on the rings relies on. The phase
    // starts at true so that the first entries differ from zeroed guest memory.
    cqs_[0] = CQ{acq_, static_cast<uint16_t>(((aqa_ >> 16) & 0xFFF) + 1), 0, 0, true, true, 0};
    sqs_[0] = SQ{asq_, static_cast<uint16_t>((aqa_ & 0xFFF) + 1), 0, 0, 0};
    csts_ |= kCSTS_RDY;
    traceLine("nvme etkin: asq=" + hex(asq_) + " acq=" + hex(acq_) + " aqa=" + hex(aqa_));
  }
  csts_ &= ~kCSTS_SHST;
  // Either kind of shutdown request is reported as complete (SHST 2) at once, within the same
  // register write.
  if (((v >> 14) & 3) != 0) csts_ |= 2u << 2;
}

// Drops all queues and cuts off commands still on the worker. The admin queue registers aqa_, asq_
// and acq_ keep their values, so the guest can enable again without rewriting them.
void NVMeController::resetLocked() {
  sqs_.clear();
  cqs_.clear();
  // Work items remember the epoch they were submitted in. The new value makes them discard their
  // completions and leave the counters cleared below alone.
  ++epoch_;
  sqInflight_.clear();
  cqReserved_.clear();
  adminStalled_ = false;
  if (worker_->inFlight() != 0) drainNeeded_ = true;
  csts_ = 0;
  intms_ = 0;
  if (irqLevel_) {
    irqLevel_ = false;
    intx_.set(false);
  }
  traceLine("nvme sıfırlandı");
}

// ---- Queues ----

void NVMeController::doorbellLocked(uint32_t index, uint16_t value) {
  // Before a successful enable there are no queues to ring, and after a refused one RDY is still
  // clear.
  if (!(csts_ & kCSTS_RDY)) return;
  auto q = static_cast<uint16_t>(index / 2);
  // Even indexes are submission tails, odd ones completion heads. A value at or past the queue
  // size is ignored, which keeps head and tail valid ring positions.
  if (index % 2 == 0) {
    auto it = sqs_.find(q);
    if (it == sqs_.end() || value >= it->second.size) return;
    it->second.tail = value;
    if (q >= 1) {
      if (trace_) traceLine("nvme SQ" + std::to_string(q) + " tail=" + std::to_string(value));
      HVActivity::disk().bump();
    }
    processLocked(q);
    return;
  }
  auto it = cqs_.find(q);
  if (it == cqs_.end() || value >= it->second.size) return;
  it->second.head = value;
  // Queues held back by a full completion queue may go on now.
  std::vector<uint16_t> bound;
  // The ids are collected first because processing the admin queue can create or delete queues,
  // which would disturb a walk over sqs_.
  for (const auto& [id, sq] : sqs_) {
    if (sq.cqid == q) bound.push_back(id);
  }
  for (uint16_t id : bound) processLocked(id);
  // Moving the head may have emptied the queue, and then the INTx level has to fall.
  interruptUpdateLocked();
}

// Runs commands until the queue is empty or has to wait. The queue is looked up afresh on every
// round, since an admin command may have changed sqs_; for the same reason c, head and cid are
// copied out before a command runs.
void NVMeController::processLocked(uint16_t q) {
  for (;;) {
    auto it = sqs_.find(q);
    if (it == sqs_.end() || it->second.head == it->second.tail) return;
    SQ& sq = it->second;
    uint16_t c = sq.cqid;
    if (auto cit = cqs_.find(c); cit != cqs_.end()) {
      const CQ& cq = cit->second;
      // Entries the guest has not consumed yet, counted around the ring: size 4, head 3, tail 1
      // gives (1 + 4 - 3) % 4 = 2.
      uint32_t used = (uint32_t{cq.tail} + cq.size - cq.head) % cq.size;
      auto r = cqReserved_.find(c);
      uint32_t reserved = r == cqReserved_.end() ? 0 : r->second;
      // One slot stays free so that a full ring differs from an empty one. Commands on the worker
      // count as used, as each will need an entry: with size 4, one used and two reserved hold the
      // queue back. The head has not moved, so the command is fetched again when the guest rings
      // the completion doorbell.
      if (used + reserved >= uint32_t{cq.size} - 1) {
        traceLine("nvme CQ" + std::to_string(c) + " dolu, SQ" + std::to_string(q) +
                  " bekliyor");
        return;
      }
    }
    // The queue base and head are guest-controlled.
    uint64_t offset = uint64_t{sq.head} * 64;
    std::optional<uint8_t*> entry;
    // The check keeps the address from wrapping past 2^64 to low guest memory.
    if (sq.base <= UINT64_MAX - offset) entry = memory_.hostPointer(sq.base + offset, 64);
    if (!entry) {
      sq.head = static_cast<uint16_t>((sq.head + 1) % sq.size);
      traceLine("nvme SQ" + std::to_string(q) + " erişilemez");
      return;
    }
    nvme::Command cmd;
    // The command is copied once, and everything after works on the copy, so the guest cannot
    // change a field between its check and its use.
    for (size_t i = 0; i < cmd.size(); ++i) cmd[i] = static_cast<uint32_t>(loadLE(*entry + 4 * i, 4));
    uint8_t opcode = cmd[0] & 0xFF;
    // Opcode 0 on the admin queue deletes an I/O submission queue, named in the low half of dword
    // 10. While that queue has commands on the worker, the deletion stays unfetched at the head;
    // drainLocked waits for them and then processes the queue again.
    if (q == 0 && opcode == 0x00) {
      auto inflight = sqInflight_.find(static_cast<uint16_t>(cmd[10] & 0xFFFF));
      if (inflight != sqInflight_.end() && inflight->second > 0) {
        adminStalled_ = true;
        return;
      }
    }
    sq.head = static_cast<uint16_t>((sq.head + 1) % sq.size);
    uint16_t head = sq.head;
    auto cid = static_cast<uint16_t>(cmd[0] >> 16);
    if (q == 0) {
      // Without a result nothing is posted and the command stays outstanding for the guest.
      if (auto r = executeAdmin(cmd)) postLocked(0, 0, head, cid, r->status, r->result);
    } else {
      submitIOLocked(q, c, head, cmd);
    }
  }
}

// Completes an I/O command in one of three ways: at once with a synchronous worker, inline when
// the worker is idle and no waiting is needed, or later from a work item.
void NVMeController::submitIOLocked(uint16_t q, uint16_t c, uint16_t head,
                                    const nvme::Command& cmd) {
  auto cid = static_cast<uint16_t>(cmd[0] >> 16);
  if (worker_->synchronous()) {
    auto r = executeIO(cmd);
    postLocked(c, q, head, cid, r.status, r.result);
    return;
  }
  if (inlineWhenIdle_ && worker_->inFlight() == 0) {
    // An empty result means the command would have had to wait; it then goes to the worker, which
    // executes it from the start.
    if (auto r = executeIOWithoutWaiting(cmd)) {
      postLocked(c, q, head, cid, r->status, r->result);
      return;
    }
  }
  // Counted before the hand-over, so that processLocked sees the pending completion when it checks
  // for room and a queue deletion knows to wait.
  ++sqInflight_[q];
  ++cqReserved_[c];
  uint64_t epoch = epoch_;
  worker_->submit([this, cmd, q, c, head, cid, epoch] {
    auto r = executeIO(cmd);
    std::lock_guard guard(lock_);
    // Queues with the same numbers may exist again after a reset, and the guest must not find an
    // old command's completion in them. The counters are left alone too, because the reset already
    // cleared them.
    if (epoch_ != epoch) {
      traceLine("nvme sıfırlama sonrası tamamlama düşürüldü cid=" + std::to_string(cid));
      return;
    }
    if (auto it = sqInflight_.find(q); it != sqInflight_.end() && --it->second == 0) {
      sqInflight_.erase(it);
    }
    // The reservation is released and the entry posted under one hold of the lock, so used plus
    // reserved stays the same: 1 + 2 becomes 2 + 1. No room appears here, which is why queues held
    // back are not processed again at this point.
    if (auto it = cqReserved_.find(c); it != cqReserved_.end() && --it->second == 0) {
      cqReserved_.erase(it);
    }
    postLocked(c, q, head, cid, r.status, r.result);
  });
}

// Writes one 16-byte completion entry at the tail and signals it. The tail and phase move only
// after the entry is written; if the queue is gone or its memory cannot be reached, nothing
// changes.
void NVMeController::postLocked(uint16_t c, uint16_t sqid, uint16_t sqHead, uint16_t cid,
                                uint16_t status, uint32_t result) {
  auto it = cqs_.find(c);
  if (it == cqs_.end()) return;
  CQ& cq = it->second;
  auto next = static_cast<uint16_t>((cq.tail + 1) % cq.size);
  if (next == cq.head) {
    traceLine("nvme CQ" + std::to_string(c) +
              " dolu, tamamlama düştü (olmamalı: process() önceden denetler)");
    return;
  }
  uint64_t offset = uint64_t{cq.tail} * 16;
  if (cq.base > UINT64_MAX - offset) return;
  auto entry = memory_.hostPointer(cq.base + offset, 16);
  if (!entry) return;
  uint8_t* p = *entry;
  storeLE(p, 4, result);
  storeLE(p + 4, 4, 0);
  storeLE(p + 8, 4, uint32_t{sqHead} | uint32_t{sqid} << 16);
  // The guest polls the phase tag: everything else must be visible before it flips.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The last dword holds the command id, the phase in bit 16 and the status from bit 17. Id 5 with
  // phase 1 and status 0x080 gives 0x01010005.
  storeLERelease(p + 12, 4, uint32_t{cid} | uint32_t{cq.phase} << 16 | uint32_t{status} << 17);
  cq.tail = next;
  // The phase flips on each wrap, so the guest can tell a new entry from the one left in the same
  // slot a round earlier.
  if (next == 0) cq.phase = !cq.phase;
  if (msixEnabled()) {
    if (cq.ien) msix_->notify(cq.iv);
    // A level raised before MSI-X was switched on must still come down.
    if (irqLevel_) interruptUpdateLocked();
  } else {
    interruptUpdateLocked();
  }
}

// Derives the INTx level from the queues instead of counting events: it is high while a queue with
// interrupts enabled holds unconsumed entries. With tail 3 and head 2 the line is up, and a head
// doorbell of 3 lowers it. Bit 0 of the mask covers the line, and enabling MSI-X keeps it low.
void NVMeController::interruptUpdateLocked() {
  bool pending = false;
  for (const auto& [id, cq] : cqs_) {
    if (cq.ien && cq.tail != cq.head) pending = true;
  }
  bool level = pending && !(intms_ & 1) && !msixEnabled();
  // The line is driven only on a change, so irqLevel_ must match what was last set on it.
  if (level == irqLevel_) return;
  irqLevel_ = level;
  if (trace_) {
    std::vector<std::string> items;
    for (const auto& [id, cq] : cqs_) {
      items.push_back(std::to_string(id) + ":" + std::to_string(cq.head) + "/" +
                      std::to_string(cq.tail));
    }
    std::sort(items.begin(), items.end());
    std::string list;
    for (const auto& item : items) list += (list.empty() ? "\"" : ", \"") + item + "\"";
    traceLine(std::string("nvme irq=") + (level ? "true" : "false") +
              " intms=" + std::to_string(intms_) + " q=[" + list + "]");
  }
  intx_.set(level);
}

// ---- Snapshot ----

void NVMeController::snapshotQuiesce() {
  // Waits without lock_, which finishing commands need to post their completions. The sync
  // follows, so that it covers the writes those commands made.
  worker_->drain();
  if (!readOnly()) io_->syncAll(image_.fd());
}

void NVMeController::snapshotSave(StateWriter& w) {
  std::lock_guard guard(lock_);
  bool inflight = adminStalled_;
  for (const auto& [q, n] : sqInflight_) inflight = inflight || n > 0;
  // Commands on the worker and a stalled deletion have no place in the saved state, so saving
  // refuses instead of losing them.
  if (inflight) throw SuspendError::refused("NVMe: boşaltma sonrası uçuşta komut kaldı");
  // The order and width of these fields are the snapshot format, and snapshotRestore reads them in
  // the same order. Submission queues store head before tail, completion queues tail before head.
  w.u64(blocks());
  w.u32(static_cast<uint32_t>(blockSize()));
  w.u32(intms_);
  w.u32(cc_);
  w.u32(csts_);
  w.u32(aqa_);
  w.u64(asq_);
  w.u64(acq_);
  w.boolean(irqLevel_);
  w.boolean(writeCacheEnabled_.load());
  w.u32(static_cast<uint32_t>(sqs_.size()));
  for (const auto& [id, sq] : sqs_) {
    w.u16(id);
    w.u64(sq.base);
    w.u16(sq.size);
    w.u16(sq.head);
    w.u16(sq.tail);
    w.u16(sq.cqid);
  }
  w.u32(static_cast<uint32_t>(cqs_.size()));
  for (const auto& [id, cq] : cqs_) {
    w.u16(id);
    w.u64(cq.base);
    w.u16(cq.size);
    w.u16(cq.tail);
    w.u16(cq.head);
    w.boolean(cq.phase);
    w.boolean(cq.ien);
    w.u32(static_cast<uint32_t>(cq.iv));
  }
}

namespace {

// Queue geometry the controller itself can produce; anything else would divide by zero or
// index past a ring at the next doorbell.
bool validQueueSize(uint16_t id, uint16_t size) {
  if (id == 0) return size >= 1 && size <= NVMeController::kMaxAdminQueueEntries;
  return size >= NVMeController::kMinIOQueueEntries && size <= NVMeController::kMaxIOQueueEntries;
}

}  // namespace

// Reads and checks everything into locals first and takes over the state only at the end, so a
// corrupt snapshot throws without leaving the controller half restored.
void NVMeController::snapshotRestore(StateReader& r, uint32_t /*version*/) {
  auto corrupt = [&](const std::string& what) {
    return SuspendError::corrupt(r.context() + ": " + what);
  };
  // The image must have the geometry the guest saw when the state was saved.
  StateReader::expect(r.u64(), blocks(), "NVMe blok sayısı");
  StateReader::expect(r.u32(), blockSize(), "NVMe blok boyutu");
  uint32_t intms = r.u32();
  uint32_t cc = r.u32();
  uint32_t csts = r.u32();
  uint32_t aqa = r.u32();
  uint64_t asq = r.u64();
  uint64_t acq = r.u64();
  bool irqLevel = r.boolean();
  bool writeCache = r.boolean();

  std::map<uint16_t, SQ> sqs;
  uint32_t sqCount = r.u32();
  // Ids run from 0 to kMaxQueueID, so 16 queues are the most there can be; a larger count is
  // rejected before the loop.
  if (sqCount > kMaxQueueID + 1) throw corrupt("NVMe SQ sayısı " + std::to_string(sqCount));
  for (uint32_t i = 0; i < sqCount; ++i) {
    uint16_t id = r.u16();
    SQ sq;
    sq.base = r.u64();
    sq.size = r.u16();
    sq.head = r.u16();
    sq.tail = r.u16();
    sq.cqid = r.u16();
    // The admin queue completes only to completion queue 0, and I/O queues only to 1 through 15.
    bool cqidOK = id == 0 ? sq.cqid == 0 : (sq.cqid >= 1 && sq.cqid <= kMaxQueueID);
    if (id > kMaxQueueID || sqs.count(id) || !validQueueSize(id, sq.size) ||
        sq.head >= sq.size || sq.tail >= sq.size || !cqidOK) {
      throw corrupt("NVMe SQ" + std::to_string(id) + " geçersiz (boyut " +
                    std::to_string(sq.size) + ", baş " + std::to_string(sq.head) + ", kuyruk " +
                    std::to_string(sq.tail) + ", CQ " + std::to_string(sq.cqid) + ")");
    }
    sqs[id] = sq;
  }
  std::map<uint16_t, CQ> cqs;
  uint32_t cqCount = r.u32();
  if (cqCount > kMaxQueueID + 1) throw corrupt("NVMe CQ sayısı " + std::to_string(cqCount));
  for (uint32_t i = 0; i < cqCount; ++i) {
    uint16_t id = r.u16();
    CQ cq;
    cq.base = r.u64();
    cq.size = r.u16();
    cq.tail = r.u16();
    cq.head = r.u16();
    cq.phase = r.boolean();
    cq.ien = r.boolean();
    uint32_t iv = r.u32();
    if (id > kMaxQueueID || cqs.count(id) || !validQueueSize(id, cq.size) ||
        cq.head >= cq.size || cq.tail >= cq.size || iv > 0xFFFF) {
      throw corrupt("NVMe CQ" + std::to_string(id) + " geçersiz (boyut " +
                    std::to_string(cq.size) + ", baş " + std::to_string(cq.head) + ", kuyruk " +
                    std::to_string(cq.tail) + ", vektör " + std::to_string(iv) + ")");
    }
    cq.iv = static_cast<int>(iv);
    cqs[id] = cq;
  }
  // Can be checked only now, because the submission queues come first in the stream. Each must
  // complete to a queue that exists.
  for (const auto& [id, sq] : sqs) {
    if (!cqs.count(sq.cqid)) {
      throw corrupt("NVMe SQ" + std::to_string(id) + " olmayan CQ" + std::to_string(sq.cqid) +
                    " kuyruğuna bağlı");
    }
  }

  std::lock_guard guard(lock_);
  intms_ = intms;
  cc_ = cc;
  csts_ = csts;
  aqa_ = aqa;
  asq_ = asq;
  acq_ = acq;
  irqLevel_ = irqLevel;
  writeCacheEnabled_ = writeCache;
  sqs_ = std::move(sqs);
  cqs_ = std::move(cqs);
  // snapshotSave accepts only a state with nothing in flight, so empty counters and clear flags
  // match the restored queues.
  sqInflight_.clear();
  cqReserved_.clear();
  adminStalled_ = false;
  drainNeeded_ = false;
}

void NVMeController::snapshotResumed() {
  std::lock_guard guard(lock_);
  // irqLevel_ was restored without touching the line, and interruptUpdateLocked acts only on a
  // change, so a level that was high has to be raised here or the guest would miss the interrupt.
  if (irqLevel_) intx_.set(true);
}

}  // namespace davoz
