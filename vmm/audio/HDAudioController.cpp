/*
 * Emulates the register side of an HD Audio controller: BAR accesses become masked dword
 * operations, codec verbs are run from a guest ring or an immediate register, and pending status
 * becomes INTx or MSI. Register, stream and codec state is guarded by lock_, while irqLock_ orders
 * interrupt delivery and is taken before lock_ when both are needed. A guest write changes state
 * under lock_ and collects its side effects; output demand, worker start and interrupt update
 * follow after release, because they lock again or call out.
 */
#include "vmm/audio/HDAudioController.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "base/Worker.h"
#include "vmm/audio/HDARegisters.h"

namespace davoz {

using namespace hda;

// No thread starts here: startWorker needs weak_from_this, which works only once a shared_ptr owns
// the object. msi_ stays null when MSI is not wanted, and the other methods test for that.
HDAudioController::HDAudioController(GuestMemory& memory, std::shared_ptr<AudioRing> output,
                                     std::shared_ptr<AudioRing> input, bool msi, bool autoClock,
                                     base::Clock& clock, bool trace, PCIInterrupts interrupts)
    : memory_(memory),
      clock_(clock),
      autoClock_(autoClock),
      trace_(trace),
      intx_(std::move(interrupts.intx)),
      msi_(msi ? std::make_shared<PCIMSICapability>(std::move(interrupts.msi)) : nullptr),
      outRing_(std::move(output)),
      inRing_(std::move(input)) {}

HDAudioController::~HDAudioController() { stopWorker(); }

void HDAudioController::shutdown() { stopWorker(); }

// Final: stopped is not cleared here, and startWorker creates no thread once it is set. Both
// shutdown and the destructor come through here.
void HDAudioController::stopWorker() {
  {
    std::lock_guard<std::mutex> g(wake_->lock);
    // Set under the wake lock so the worker cannot check it, miss the change and then go to sleep
    // past the notify.
    wake_->stopped = true;
  }
  wake_->cv.notify_all();
  // The last reference may go during a pass on the worker itself; the reaper joins it then.
  base::joinOrReap(worker_);
}

std::vector<std::shared_ptr<PCICapability>> HDAudioController::capabilities() const {
  if (msi_) return {msi_};
  return {};
}

bool HDAudioController::outputDemand() const {
  std::lock_guard<std::mutex> g(lock_);
  return outputDemand_;
}

// Returns a copy taken under the lock. An index out of range throws, a negative one included,
// since the cast turns it into a huge value.
HDAudioController::Stream HDAudioController::stream(int n) const {
  std::lock_guard<std::mutex> g(lock_);
  return streams_.at(static_cast<size_t>(n));
}

HDACodec HDAudioController::codec() const {
  std::lock_guard<std::mutex> g(lock_);
  return codec_;
}

// One millisecond gives 1,000,000 x 3 / 125 = 24,000 ticks. The result wraps at 32 bits, about
// every 179 seconds. It takes no lock, so readDwordLocked can call it while holding lock_.
uint32_t HDAudioController::walclk() const {
  // A 24 MHz count: nanoseconds x 24 / 1000.
  return static_cast<uint32_t>(static_cast<unsigned __int128>(clock_.nowNanos()) * 3 / 125);
}

// ---- BAR access ------------------------------------------------------------------------------

uint64_t HDAudioController::barRead(int bar, uint64_t offset, int size) {
  if (bar != 0) return 0;
  // Split into two dword reads, low half first. Each takes the lock separately, so the halves are
  // not one atomic snapshot.
  if (size == 8) return barRead(bar, offset, 4) | (barRead(bar, offset + 4, 4) << 32);
  if (size < 1 || size > 4) return 0;
  uint32_t dword;
  {
    std::lock_guard<std::mutex> g(lock_);
    dword = readDwordLocked(offset & ~3ull);
  }
  // A one-byte read at 0x4D fetches the dword at 0x4C and shifts it by 8, giving CORBSTS. Bytes
  // past the end of the dword read as 0.
  uint32_t v = dword >> (8 * (offset % 4));
  // Size 4 is left out because shifting a 32-bit value by 32 is undefined.
  if (size < 4) v &= (1u << (8 * size)) - 1;
  return v;
}

// Turns a write of any width into a dword offset, shifted data and a byte mask. Two bytes of
// 0x8000 at 0x4A become offset 0x48, data 0x80000000 and mask 0xFFFF0000, so the handler can tell
// that CORBWP was not written.
void HDAudioController::barWrite(int bar, uint64_t offset, int size, uint64_t value) {
  if (bar != 0) return;
  if (size == 8) {
    barWrite(bar, offset, 4, value & 0xFFFFFFFF);
    barWrite(bar, offset + 4, 4, value >> 32);
    return;
  }
  if (size < 1 || size > 4) return;
  int shift = 8 * static_cast<int>(offset % 4);
  uint64_t sizeMask = size == 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1;
  // Bytes shifted past the dword's end are dropped.
  auto mask = static_cast<uint32_t>(sizeMask << shift);
  auto shifted = static_cast<uint32_t>(value << shift);
  write32(offset & ~3ull, shifted & mask, mask);
}

void HDAudioController::write32(uint64_t reg, uint32_t written, uint32_t mask) {
  WriteEffects fx;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The untouched bytes come from what a read would return, so a narrow write keeps its
    // neighbours' values.
    uint32_t merged = (readDwordLocked(reg) & ~mask) | written;
    if (reg >= SD0 && reg < SD0 + SD_STRIDE * kStreams) {
      int n = static_cast<int>((reg - SD0) / SD_STRIDE);
      writeStreamLocked(n, (reg - SD0) % SD_STRIDE, merged, written, mask, fx);
    } else {
      writeGlobalLocked(reg, merged, written, mask, fx);
    }
  }
  // Runs after each write, not just stream writes, because a controller reset through GCTL also
  // stops streams.
  updateOutputDemand();
  if (fx.started) startWorker();
  updateIRQ(fx.force);
}

uint32_t HDAudioController::readDwordLocked(uint64_t reg) const {
  if (reg >= SD0 && reg < SD0 + SD_STRIDE * kStreams) {
    return readStreamLocked(static_cast<int>((reg - SD0) / SD_STRIDE), (reg - SD0) % SD_STRIDE);
  }
  // Position aliases: stream n reads its LPIB at 0x2084 + 0x20 x n, and other offsets in that
  // range fall through to 0.
  if (reg >= SD0LPIB_ALIAS && reg < SD0LPIB_ALIAS + SD_STRIDE * kStreams &&
      (reg - SD0LPIB_ALIAS) % SD_STRIDE == 0) {
    return streams_[(reg - SD0LPIB_ALIAS) / SD_STRIDE].lpib;
  }
  switch (reg) {
    case GCAP: return kGCAPDword;
    case OUTPAY: return kPayDword;
    case GCTL: return gctl_;
    case WAKEEN: return wakeen_ | (uint32_t{statests_} << 16);
    case OUTSTRMPAY: return kStrmPayDword;
    case INTCTL: return intctl_;
    case INTSTS: return intstsLocked();
    case WALCLK:
    case WALCLK_ALIAS: return walclk();
    case SSYNC:
    case SSYNC_ALIAS: return ssync_;
    case CORBLBASE: return static_cast<uint32_t>(corbBase_);
    case CORBUBASE: return static_cast<uint32_t>(corbBase_ >> 32);
    case CORBWP:
      // While the read pointer reset is requested, bit 31 reads back as 1, which is how a driver
      // sees that the reset took effect before it clears the bit.
      if (corbRPReset_) return 0x80000000u + corbWP_;
      return corbWP_ | (uint32_t{corbRP_} << 16);
    case CORBCTL: return corbCtl_ | (uint32_t{corbSts_} << 8) | (kRingSize256 << 16);
    case RIRBLBASE: return static_cast<uint32_t>(rirbBase_);
    case RIRBUBASE: return static_cast<uint32_t>(rirbBase_ >> 32);
    case RIRBWP: return rirbWP_ | (uint32_t{rintcnt_} << 16);
    case RIRBCTL: return rirbCtl_ | (uint32_t{rirbSts_} << 8) | (kRingSize256 << 16);
    case ICOI: return icoi_;
    case ICII: return icii_;
    case ICIS: return icis_;
    case DPLBASE: return static_cast<uint32_t>(dplBase_);
    case DPUBASE: return static_cast<uint32_t>(dplBase_ >> 32);
    default: return 0;
  }
}

void HDAudioController::writeGlobalLocked(uint64_t reg, uint32_t merged, uint32_t written,
                                          uint32_t mask, WriteEffects& fx) {
  const bool low = (mask & 0x0000FFFF) != 0;
  const bool high = (mask & 0xFFFF0000) != 0;
  const bool byte0 = (mask & 0x000000FF) != 0;
  const bool byte1 = (mask & 0x0000FF00) != 0;
  switch (reg) {
    case GCTL: {
      uint32_t old = gctl_;
      gctl_ = merged & GCTL_STORED;
      // Only the edges of CRST act: falling clears the controller, rising reports the codec as
      // present. Rewriting the same value does neither.
      if ((old & GCTL_CRST) && !(gctl_ & GCTL_CRST)) {
        controllerResetLocked();
      } else if (!(old & GCTL_CRST) && (gctl_ & GCTL_CRST)) {
        statests_ |= 1;  // codec 0 present
        fx.force = (wakeen_ & 1) != 0;
      }
      break;
    }
    case WAKEEN:
      if (low) wakeen_ = static_cast<uint16_t>(merged & 0x7FFF);
      // Write-1-to-clear, so it takes the guest's own bytes and not merged.
      if (high) statests_ &= static_cast<uint16_t>(~(written >> 16));
      break;
    case INTCTL: intctl_ = merged & INTCTL_STORED; break;
    case SSYNC:
    case SSYNC_ALIAS: ssync_ = merged & 0xFF; break;
    // Bits 0 to 6 are dropped, which keeps the ring base aligned to 128 bytes.
    case CORBLBASE: corbBase_ = (corbBase_ & ~0xFFFFFFFFull) | (merged & 0xFFFFFF80u); break;
    case CORBUBASE: corbBase_ = (corbBase_ & 0xFFFFFFFFull) | (uint64_t{merged} << 32); break;
    case CORBWP:
      if (low) {
        corbWP_ = static_cast<uint16_t>(merged & 0xFF);
        // Verbs run inside the guest's register write, so their responses are in the RIRB before
        // the write returns.
        fx.force = processCORBLocked() || fx.force;
      }
      if (high) {
        if (merged & 0x80000000u) {
          corbRP_ = 0;
          corbRPReset_ = true;
        } else {
          corbRPReset_ = false;
        }
      }
      break;
    case CORBCTL:
      if (byte0) {
        uint8_t old = corbCtl_;
        corbCtl_ = static_cast<uint8_t>(merged & 3);
        // Starting the ring serves verbs queued while it was stopped; no further pointer write is
        // needed.
        if (!(old & CORBCTL_RUN) && (corbCtl_ & CORBCTL_RUN)) fx.force = processCORBLocked();
      }
      if (byte1) corbSts_ &= static_cast<uint8_t>(~(written >> 8)) & 1;
      break;
    case RIRBLBASE: rirbBase_ = (rirbBase_ & ~0xFFFFFFFFull) | (merged & 0xFFFFFF80u); break;
    case RIRBUBASE: rirbBase_ = (rirbBase_ & 0xFFFFFFFFull) | (uint64_t{merged} << 32); break;
    case RIRBWP:
      // Only the reset bit has an effect; the guest cannot set the response write pointer to a
      // value of its choice.
      if (low && (merged & 0x8000)) {
        rirbWP_ = 0;
        rirbCount_ = 0;
      }
      if (high) rintcnt_ = static_cast<uint16_t>((merged >> 16) & 0xFF);
      break;
    case RIRBCTL:
      if (byte0) {
        uint8_t old = rirbCtl_;
        rirbCtl_ = static_cast<uint8_t>(merged & 7);
        if (!(old & RIRBCTL_DMAEN) && (rirbCtl_ & RIRBCTL_DMAEN)) fx.force = processCORBLocked();
      }
      if (byte1) rirbSts_ &= static_cast<uint8_t>(~((written >> 8) & (RIRBSTS_RINTFL | RIRBSTS_OIS)));
      break;
    case ICOI: icoi_ = merged; break;
    case ICIS:
      if (low) {
        // The old valid flag is cleared before the command runs. In the other order, a write of
        // both bits would erase the flag of the new response.
        if (written & ICIS_IRV) icis_ &= static_cast<uint16_t>(~ICIS_IRV);
        if (written & ICIS_ICB) immediateCommandLocked();
      }
      break;
    case DPLBASE:
      // Clears bits 1 to 6 but keeps bit 0, the position buffer enable that
      // writePositionBufferLocked tests.
      dplBase_ = (dplBase_ & ~0xFFFFFFFFull) | (merged & ~0x7Eu);
      break;
    case DPUBASE: dplBase_ = (dplBase_ & 0xFFFFFFFFull) | (uint64_t{merged} << 32); break;
    default: break;  // read-only and unlisted registers
  }
}

// Returns everything but gctl_ to power-on state; the GCTL write that leads here has already
// stored that. Replacing the streams also stops them, and write32 then reports the lost output
// demand.
void HDAudioController::controllerResetLocked() {
  wakeen_ = statests_ = 0;
  intctl_ = ssync_ = 0;
  corbBase_ = rirbBase_ = dplBase_ = 0;
  corbWP_ = corbRP_ = rirbWP_ = rintcnt_ = 0;
  corbRPReset_ = false;
  corbCtl_ = corbSts_ = rirbCtl_ = rirbSts_ = 0;
  rirbCount_ = 0;
  icoi_ = icii_ = 0;
  icis_ = 0;
  streams_ = {};
  codec_ = HDACodec{};
  // Discards queued sound so that audio from before the reset is not played after it.
  if (outRing_) outRing_->reset();
  if (trace_) base::logDebug(base::LogTag::hda, "controller reset");
}

// Runs the queued verbs and returns whether an interrupt should be signalled. The read pointer
// names the last entry served, so it advances first: from 254 with a write pointer of 1, entries
// 255, 0 and 1 are served. Equal pointers mean an empty ring.
bool HDAudioController::processCORBLocked() {
  if (!(corbCtl_ & CORBCTL_RUN) || corbRP_ == corbWP_) return false;
  // A count of 0 stands for 256 responses.
  const int64_t threshold = rintcnt_ == 0 ? 256 : rintcnt_;
  bool raised = false;
  // One lap at most, which ends the loop even if the read pointer never meets the write pointer.
  for (int served = 0; served < 256; ++served) {
    corbRP_ = (corbRP_ + 1) & 0xFF;
    // The CORB address is guest-controlled: an entry outside RAM is skipped.
    if (auto verb = loadGuest(memory_, corbBase_ + 4ull * corbRP_, 4)) {
      auto v = static_cast<uint32_t>(*verb);
      // The top four bits are the codec address; verbs for any codec but 0 get no response.
      if ((v >> 28) == 0) {
        uint32_t response = codec_.execute(v);
        if (trace_) base::logDebug(base::LogTag::hda, base::format("corb %x -> %x", v, response));
        // The verb has already taken effect in the codec; with response DMA off, only its answer
        // is lost.
        if (rirbCtl_ & RIRBCTL_DMAEN) {
          rirbWP_ = (rirbWP_ + 1) & 0xFF;
          if (auto p = guestBytes(memory_, rirbBase_ + 8ull * rirbWP_, 8)) {
            RIRBEntry{response, 0}.encode(*p);
          }
          // Counts the response even if its slot lies outside guest memory and nothing was stored.
          if (++rirbCount_ >= threshold) {
            rirbCount_ = 0;
            rirbSts_ |= RIRBSTS_RINTFL;
            raised = true;
          }
        }
      }
    }
    if (corbRP_ == corbWP_) break;
  }
  if (rirbCount_ >= 1) {
    // An emptied CORB flags its responses even below the threshold.
    rirbCount_ = 0;
    rirbSts_ |= RIRBSTS_RINTFL;
    raised = true;
  }
  // RINTFL stays latched for polling even when the interrupt enable is off; only the signal is
  // withheld.
  return raised && (rirbCtl_ & RIRBCTL_RINTCTL);
}

// Runs one verb without the rings. It completes within the register write, so the guest finds the
// busy bit clear and the valid bit set on its next read.
void HDAudioController::immediateCommandLocked() {
  icii_ = codec_.execute(icoi_);
  icis_ = static_cast<uint16_t>((icis_ | ICIS_IRV) & ~ICIS_ICB);
  if (trace_) base::logDebug(base::LogTag::hda, base::format("icmd %x -> %x", icoi_, icii_));
}

// ---- Interrupts ------------------------------------------------------------------------------

uint32_t HDAudioController::intstsLocked() const {
  uint32_t sis = 0;
  for (int n = 0; n < kStreams; ++n) {
    const Stream& s = streams_[n];
    // The enable bits in SDnCTL sit at the same positions as their status bits, 2 to 4, so one AND
    // leaves just the enabled causes.
    uint8_t pending = s.sts & static_cast<uint8_t>(s.ctl) & (SDSTS_BCIS | SDSTS_FIFOE | SDSTS_DESE);
    if (pending) sis |= 1u << n;
  }
  bool cis = ((rirbSts_ & RIRBSTS_RINTFL) && (rirbCtl_ & RIRBCTL_RINTCTL)) ||
             ((rirbSts_ & RIRBSTS_OIS) && (rirbCtl_ & RIRBCTL_OIC)) ||
             ((corbSts_ & 1) && (corbCtl_ & CORBCTL_CMEIE)) || (statests_ & wakeen_) != 0;
  if (sis == 0 && !cis) return 0;
  // Stream 4 pending alone gives 0x80000010. Bit 31 sums up the rest and does not depend on
  // INTCTL.
  return sis | (cis ? 1u << 30 : 0) | 0x80000000u;
}

bool HDAudioController::levelLocked() const {
  if (!(intctl_ & INTCTL_GIE)) return false;
  uint32_t sts = intstsLocked();
  bool cis = (sts & (1u << 30)) != 0;
  // INTCTL has its stream enables at the same bit numbers as the stream status, so the two can be
  // ANDed directly.
  return ((intctl_ & INTCTL_CIE) && cis) || (sts & intctl_ & 0xFF) != 0;
}

// Signals the current level; edge marks a new event even if the level was already high. irqLock_
// is held from sampling to delivery, so two threads cannot deliver their levels in the wrong
// order. lock_ covers only the sampling.
void HDAudioController::updateIRQ(bool edge) {
  std::lock_guard<std::mutex> irq(irqLock_);
  bool level;
  {
    std::lock_guard<std::mutex> g(lock_);
    level = levelLocked();
  }
  if (msi_ && msi_->enabled()) {
    if (intxLevel_) {
      // The line drops once when MSI takes over.
      intxLevel_ = false;
      intx_.set(false);
    }
    // A message goes out when the level rises, or on a new event while an earlier one is still
    // pending; the level alone would hide the second.
    if (level && (edge || !lastLevel_)) msi_->notify();
  } else if (level != intxLevel_) {
    intxLevel_ = level;
    intx_.set(level);
  }
  // Recorded in INTx mode too, so a later switch to MSI compares against the true previous level.
  lastLevel_ = level;
}

void HDAudioController::updateOutputDemand() {
  bool changed;
  bool demand;
  {
    std::lock_guard<std::mutex> g(lock_);
    demand = false;
    for (int n = inputStreams; n < kStreams; ++n) demand = demand || streams_[n].running();
    changed = demand != outputDemand_;
    outputDemand_ = demand;
  }
  // Called only on a change and outside lock_, so the host side sees transitions and not every
  // register write.
  if (changed && onOutputDemand_) onOutputDemand_(demand);
}

}  // namespace davoz
