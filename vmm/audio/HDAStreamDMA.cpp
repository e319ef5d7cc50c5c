// The stream descriptors and their DMA engine: each running stream is paced by its own frame
// clock against host uptime, walks the guest's buffer descriptor list, keeps LPIB and the DMA
// position buffer current and raises buffer-completion interrupts. Output reaches the host ring
// only for the stream bound to the codec's DAC, input comes from the host only for the stream
// bound to its ADC, and only 16-bit samples cross.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/Thread.h"
#include "base/Log.h"
#include "vmm/audio/AudioConvert.h"
#include "vmm/audio/HDARegisters.h"
#include "vmm/audio/HDAudioController.h"

namespace davoz {

using namespace hda;

namespace {
constexpr uint64_t kPassNanos = 2'000'000;    // one pass every 2 ms
constexpr int64_t kLowLatencyBacklog = 2880;  // 60 ms
constexpr int64_t kSteadyBacklog = 5760;      // 120 ms
constexpr int64_t kInputLead = 2880;          // older microphone audio kept ahead of a chunk
// Two rounds of a full 256-entry list. Zero-length entries use up no bytes, so without this bound
// a list made only of them would keep walkBDLLocked looping with lock_ held.
constexpr int kMaxEmptySteps = 512;
}  // namespace

uint32_t HDAudioController::readStreamLocked(int n, uint64_t r) const {
  const Stream& s = streams_[n];
  switch (r) {
    case SD_CTL: {
      // FIFORDY is not stored but derived: it reads as set whenever the stream is out of reset. An
      // idle stream with no status shows 0x20 in the top byte, so the dword has 0x20000000 set.
      uint32_t sts = s.sts | ((s.ctl & SDCTL_SRST) ? 0 : SDSTS_FIFORDY);
      return s.ctl | (sts << 24);
    }
    case SD_LPIB: return s.lpib;
    case SD_CBL: return s.cbl;
    case SD_LVI: return s.lvi | (kFIFOW << 16);
    // The format sits in the upper half: the value 0x0011 reads back as 0x001100FF.
    case SD_FMT: return kFIFOS | (uint32_t{s.fmt} << 16);
    case SD_BDPL: return s.bdpl;
    case SD_BDPU: return s.bdpu;
    default: return 0;
  }
}

// merged is the whole dword with old bytes kept where the guest wrote none; written holds only the
// guest's bytes, and mask tells which those are. Plain fields take merged, while write-1-to-clear
// status takes written, since merged could carry old status bits back and clear them.
void HDAudioController::writeStreamLocked(int n, uint64_t r, uint32_t merged, uint32_t written,
                                          uint32_t mask, WriteEffects& fx) {
  Stream& s = streams_[n];
  switch (r) {
    case SD_CTL:
      // Skipped for a byte write to the status at offset 3, which must not touch the control bits.
      if (mask & 0x00FFFFFF) {
        if (merged & SDCTL_SRST) {
          // Storing SRST alone also drops RUN, so a reset stops the stream. The buffer length,
          // last index, format and list address survive. SRST is not in SDCTL_STORED, so the next
          // control write without it leaves reset.
          s.ctl = SDCTL_SRST;
          s.sts = 0;
          s.lpib = 0;
          s.bdlIndex = 0;
          s.bdlOffset = 0;
          s.clockRunning = false;
        } else {
          bool wasRunning = s.running();
          s.ctl = merged & SDCTL_STORED;
          if (wasRunning && !s.running()) {
            s.clockRunning = false;
            if (trace_)
              base::logDebug(base::LogTag::hda, base::format("stream %d STOP lpib=%u", n, s.lpib));
          } else if (!wasRunning && s.running()) {
            // Forces the next pass to anchor the clock afresh, so time spent stopped is not
            // counted as frames due.
            s.clockRunning = false;
            if (trace_) {
              base::logDebug(
                  base::LogTag::hda,
                  base::format("stream %d RUN tag=%u fmt=%x cbl=%u lvi=%u", n, unsigned{s.tag()},
                               unsigned{s.fmt}, s.cbl, unsigned{s.lvi}));
            }
            // Only noted here; write32 starts the worker once lock_ is released.
            fx.started = true;
          }
        }
        writePositionBufferLocked();
      }
      if (mask & 0xFF000000) {
        // Writing 0x04 to the status byte clears BCIS and leaves FIFOE and DESE pending.
        s.sts &= static_cast<uint8_t>(~((written >> 24) & (SDSTS_BCIS | SDSTS_FIFOE | SDSTS_DESE)));
      }
      break;
    case SD_CBL:
      // The length stays fixed while running because LPIB wraps at it.
      if (!s.running()) s.cbl = merged;
      break;
    case SD_LVI:
      if (!s.running()) s.lvi = static_cast<uint16_t>(merged & 0xFF);
      break;
    case SD_FMT:
      if ((mask & 0xFFFF0000) && !s.running()) s.fmt = static_cast<uint16_t>(merged >> 16);
      break;
    // The BDL address may move while running; it is read at each entry.
    case SD_BDPL: s.bdpl = merged & ~0x7Fu; break;
    case SD_BDPU: s.bdpu = merged; break;
    default: break;  // LPIB and the reserved dword are read-only
  }
}

bool HDAudioController::workerStarted() const {
  std::lock_guard<std::mutex> g(wake_->lock);
  return wake_->started;
}

// May be called for each stream start: the first call creates the thread, later ones just wake it.
// With autoClock_ off there is no thread, and streams move only when something else calls
// stepStreams or workerPass.
void HDAudioController::startWorker() {
  if (!autoClock_) return;
  {
    std::lock_guard<std::mutex> g(wake_->lock);
    // Checking stopped under the same lock keeps a late start from creating a thread after
    // stopWorker has run.
    if (!wake_->started && !wake_->stopped) {
      wake_->started = true;
      // The thread gets a weak reference to the controller and shares ownership of the wake state,
      // so it neither keeps the controller alive nor loses the lock it waits on.
      std::weak_ptr<HDAudioController> weak = weak_from_this();
      worker_ = base::startThread("kelto.hda-dma", base::QoS::userInteractive,
                                  [weak, wake = wake_] { workerMain(weak, wake); });
    }
  }
  wake_->cv.notify_all();
}

void HDAudioController::workerMain(std::weak_ptr<HDAudioController> weak, std::shared_ptr<WakeState> wake) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(wake->lock);
      if (wake->stopped) return;
    }
    bool anyRunning = false;
    {
      // A strong reference exists for one pass only and is gone before the idle wait. If it turns
      // out to be the last one, the destructor runs here on the worker thread.
      auto self = weak.lock();
      if (!self) return;
      anyRunning = self->workerPass();
    }
    if (!anyRunning) {
      std::unique_lock<std::mutex> g(wake->lock);
      // The timeout bounds the delay when a start's notify arrives before this wait begins: the
      // next pass then finds the stream at most 500 ms later.
      if (!wake->stopped) wake->cv.wait_for(g, std::chrono::milliseconds(500));
    }
  }
}

bool HDAudioController::workerPass() {
  bool anyRunning = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The lock is dropped again before stepping, since stepStreams takes it itself.
    for (const Stream& s : streams_) anyRunning = anyRunning || s.running();
  }
  if (anyRunning) {
    uint64_t now = clock_.nowNanos();
    stepStreams(now);
    // Passes may drift apart by the work they do; the audio rate does not suffer, because
    // stepStreams derives frames from elapsed time and not from the number of passes.
    clock_.sleepUntil(clock_.nowNanos() + kPassNanos);
  }
  return anyRunning;
}

// Moves each running stream up to the frame its clock has reached. At 48 kHz, 2,000,000 ns after
// the anchor makes 96 frames due; with 90 already moved, 6 are transferred. Counting from the
// anchor keeps rounding errors from adding up.
void HDAudioController::stepStreams(uint64_t now) {
  // Asked before lock_ is taken, so the callback does not run under it.
  const bool paused = isPaused_ ? isPaused_() : false;
  bool wantIRQ = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (int n = 0; n < kStreams; ++n) {
      Stream& s = streams_[n];
      if (!s.running() || (ssync_ & (1u << n))) continue;
      if (paused || !s.clockRunning) {
        // Anchor: nothing moves in this pass, and a pause is never caught up.
        s.startNs = now;
        s.framesMoved = 0;
        s.clockRunning = true;
        continue;
      }
      auto format = HDACodec::parseFormat(s.fmt);
      if (!format) continue;
      const auto rate = static_cast<uint32_t>(format->rate);
      // A 128-bit product: elapsed nanoseconds x rate passes 64 bits after ~106 h at 48 kHz.
      uint64_t elapsed = now > s.startNs ? now - s.startNs : 0;
      auto due = static_cast<int64_t>(static_cast<unsigned __int128>(elapsed) * rate /
                                      1'000'000'000u);
      int64_t pending = due - s.framesMoved;
      const int64_t limit = rate / 25;  // 40 ms of frames
      // With nothing moved after a 100 ms stall at 48 kHz, 4800 frames are due and the limit is
      // 1920: framesMoved jumps to 2880, 1920 are transferred, and the count ends at 4800.
      if (pending > limit) {
        // A longer stall is dropped, not caught up.
        s.framesMoved = due - limit;
        pending = limit;
      } else if (pending < 1) {
        continue;
      }
      if (transferStreamLocked(n, pending, rate, format->bits, format->channels)) wantIRQ = true;
      s.framesMoved += pending;
    }
    writePositionBufferLocked();
  }
  // Must wait until lock_ is free, as updateIRQ takes irqLock_ first and lock_ inside it.
  if (wantIRQ) updateIRQ(true);
}

// Moves one chunk and returns whether a finished buffer asks for an interrupt. Streams not bound
// to the codec still walk their list, so their position and completions advance. Output walks
// first to fill scratch_; input fills scratch_ first and then walks.
bool HDAudioController::transferStreamLocked(int n, int64_t frames, uint32_t, int bits,
                                             int channels) {
  Stream& s = streams_[n];
  // The zero check on cbl protects the modulo in walkBDLLocked. A last index of 0, a one-entry
  // list, moves nothing.
  if (s.cbl == 0 || s.lvi == 0) return false;
  const size_t bytesPerSample = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
  const size_t length = static_cast<size_t>(frames) * static_cast<size_t>(channels) * bytesPerSample;
  if (scratch_.size() < length) scratch_.assign(length, 0);
  if (stereo_.size() < static_cast<size_t>(2 * frames)) stereo_.assign(static_cast<size_t>(2 * frames), 0);
  const uint8_t tag = s.tag();

  if (n >= inputStreams) {
    bool irq = walkBDLLocked(n, length, false);
    // Tag 0 means unassigned. The codec's own stream tags also start at 0, so without this test an
    // untagged stream would match the DAC.
    if (tag != 0 && tag == codec_.dacStreamTag() && codec_.outputEnabled() && bits == 16 &&
        outRing_) {
      bool ready = outRing_->consumerReady();
      int64_t backlog = outRing_->availableFrames();
      int64_t maxBacklog = lowLatencyOutput() ? kLowLatencyBacklog : kSteadyBacklog;
      AudioConvert::guestToStereo(scratch_.data(), frames, channels, stereo_.data());
      int64_t peak = 0;
      for (int64_t i = 0; i < 2 * frames; ++i) {
        // Widened to 64 bits first, so the most negative sample can be negated: -32768 gives
        // 32768.
        int64_t v = stereo_[static_cast<size_t>(i)];
        peak = std::max(peak, v < 0 ? -v : v);
      }
      auto plan = backlog_.plan(ready, backlog, frames, peak, maxBacklog);
      // drop counts frames and the buffer holds two samples per frame, so dropping 10 frames skips
      // 20 samples.
      outRing_->write(stereo_.data() + 2 * plan.drop, frames - plan.drop);
      outRing_->trim(plan.limit);
    }
    return irq;
  }

  if (tag != 0 && tag == codec_.adcStreamTag() && codec_.inputEnabled() && bits == 16 &&
      inRing_) {
    inRing_->trim(frames + kInputLead);
    inRing_->readPadded(stereo_.data(), frames);
    AudioConvert::stereoToGuest(stereo_.data(), frames, channels, scratch_.data());
  } else {
    // scratch_ is shared by all streams; without clearing it, the guest would record what an
    // earlier transfer left there.
    std::memset(scratch_.data(), 0, length);
  }
  return walkBDLLocked(n, length, true);
}

// Copies between scratch_ and the guest's buffers, resuming at bdlIndex and bdlOffset. With 192
// bytes to move at offset 300 of a 384-byte entry, the first step takes 84 and completes the
// entry, and the second takes 108 from the next.
bool HDAudioController::walkBDLLocked(int n, size_t bytes, bool toGuest) {
  if (bytes < 1) return false;
  Stream& s = streams_[n];
  const uint64_t bdl = s.bdpl + (uint64_t{s.bdpu} << 32);
  size_t done = 0;
  int emptySteps = 0;
  bool irq = false;
  do {
    // The BDL address, its entries and the buffers are all guest-controlled.
    auto raw = guestBytes(memory_, bdl + 16ull * static_cast<uint64_t>(s.bdlIndex), 16);
    if (!raw) {
      // Index and offset stay put, so the next pass tries the same entry again.
      s.sts |= SDSTS_DESE;
      return irq;
    }
    BDLEntry entry = BDLEntry::decode(*raw);
    // The guest can shorten an entry already partly used; clamping to 0 avoids an unsigned wrap,
    // and the entry then counts as finished.
    uint64_t available = entry.length > s.bdlOffset ? entry.length - s.bdlOffset : 0;
    size_t count = static_cast<size_t>(std::min<uint64_t>(available, bytes - done));
    if (count > 0) {
      // A buffer outside guest memory does not stop the stream: output gets silence, input is
      // discarded, and the position advances either way.
      auto p = guestBytes(memory_, entry.address + s.bdlOffset, count);
      if (toGuest) {
        if (p) std::memcpy(*p, scratch_.data() + done, count);
      } else if (p) {
        std::memcpy(scratch_.data() + done, *p, count);
      } else {
        std::memset(scratch_.data() + done, 0, count);
      }
      done += count;
      s.bdlOffset += static_cast<uint32_t>(count);
      // With a cyclic length of 3840, position 3800 plus 96 bytes becomes 56.
      s.lpib = static_cast<uint32_t>((uint64_t{s.lpib} + count) % s.cbl);
    } else {
      ++emptySteps;
    }
    if (s.bdlOffset >= entry.length) {
      if ((entry.flags & BDLEntry::IOC) && entry.length != 0) {
        s.sts |= SDSTS_BCIS;
        if (s.ctl & SDCTL_IOCE) irq = true;
      }
      // lvi is the last valid index, inclusive: a value of 1 walks entries 0, 1, 0, 1.
      s.bdlIndex = s.bdlIndex < s.lvi ? s.bdlIndex + 1 : 0;
      s.bdlOffset = 0;
    }
  } while (done < bytes && emptySteps < kMaxEmptySteps);
  return irq;
}

void HDAudioController::writePositionBufferLocked() {
  // Bit 0 of the base is the guest's enable flag and not part of the address.
  if (!(dplBase_ & 1)) return;
  auto p = guestBytes(memory_, dplBase_ & ~0x7Full, kPositionBufferBytes);
  if (!p) return;
  for (int n = 0; n < kStreams; ++n) storeLE(*p + kPositionSlot * n, 4, streams_[n].lpib);
}

}  // namespace davoz
