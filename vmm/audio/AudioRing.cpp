/*
 * Keeps frames in a circular buffer described by readPos_ and count_; the write position is
 * derived from both, so count_ alone tells a full ring from an empty one. Writes append behind the
 * stored frames, and the read methods share copyOutLocked to take from the front. One lock covers
 * each change, so the positions, totals and playback flags move together.
 */
#include "vmm/audio/AudioRing.h"

#include "base/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace davoz {

// Holds the lock for one scope. The flag is not recursive: calling a locking method such as
// availableFrames() while a Guard lives would spin forever.
class AudioRing::Guard {
 public:
  explicit Guard(const AudioRing& ring) : ring_(ring) { ring_.lock(); }
  ~Guard() { ring_.unlock(); }

 private:
  const AudioRing& ring_;
};

AudioRing::AudioRing(int64_t capacityFrames, int channels)
    : channels_(channels), capacity_(capacityFrames) {
  // A zero capacity would make the later remainder operations divide by zero.
  if (capacityFrames <= 0 || channels <= 0) {
    base::logError(base::LogTag::none, "AudioRing: capacity and channels must be above 0");
    std::abort();
  }
  buf_ = std::make_unique<int16_t[]>(static_cast<size_t>(capacityFrames * channels));
}

void AudioRing::lock() const {
  // Held only for a block copy; spinning briefly beats a kernel wait on the real-time thread.
  int spins = 0;
  // Acquire pairs with the release in unlock(), so the new holder sees the previous one's samples
  // and indices.
  while (locked_.test_and_set(std::memory_order_acquire)) {
    if (++spins > 64) {
      std::this_thread::yield();
      spins = 0;
    }
  }
}

void AudioRing::unlock() const { locked_.clear(std::memory_order_release); }

int64_t AudioRing::write(const int16_t* source, int64_t frames) {
  if (frames < 1) return 0;
  Guard g(*this);
  int64_t n = std::min(frames, capacity_ - count_);
  overrun_.fetch_add(frames - n, std::memory_order_relaxed);
  // With capacity 8, readPos_ 6 and count_ 1, writing 3 frames starts at slot 7: one frame fits
  // before the end and two wrap to slot 0.
  int64_t start = (readPos_ + count_) % capacity_;
  int64_t first = std::min(n, capacity_ - start);
  size_t frameBytes = sizeof(int16_t) * static_cast<size_t>(channels_);
  std::memcpy(buf_.get() + start * channels_, source, static_cast<size_t>(first) * frameBytes);
  if (n > first) {
    std::memcpy(buf_.get(), source + first * channels_, static_cast<size_t>(n - first) * frameBytes);
  }
  count_ += n;
  writtenTotal_ += n;
  int64_t peak = peakSinceTake_;
  for (int64_t i = 0, e = n * channels_; i < e; ++i) {
    // Widened before negation, so -32768 gives 32768 instead of overflowing 16 bits. Only stored
    // frames count towards the peak.
    int64_t v = source[i];
    peak = std::max(peak, v < 0 ? -v : v);
  }
  peakSinceTake_ = peak;
  return n;
}

// Dropped frames do not enter readTotal_, so written minus read can exceed what is buffered.
int64_t AudioRing::trim(int64_t limit) {
  Guard g(*this);
  int64_t d = std::max<int64_t>(count_ - std::max<int64_t>(limit, 0), 0);
  readPos_ = (readPos_ + d) % capacity_;
  count_ -= d;
  overrun_.fetch_add(d, std::memory_order_relaxed);
  return d;
}

// The caller must hold the lock and pass n from 0 to count_.
void AudioRing::copyOutLocked(int16_t* destination, int64_t n) {
  int64_t first = std::min(n, capacity_ - readPos_);
  size_t frameBytes = sizeof(int16_t) * static_cast<size_t>(channels_);
  std::memcpy(destination, buf_.get() + readPos_ * channels_, static_cast<size_t>(first) * frameBytes);
  if (n > first) {
    std::memcpy(destination + first * channels_, buf_.get(),
                static_cast<size_t>(n - first) * frameBytes);
  }
  readPos_ = (readPos_ + n) % capacity_;
  count_ -= n;
  readTotal_ += n;
}

int64_t AudioRing::read(int16_t* destination, int64_t frames) {
  Guard g(*this);
  int64_t n = std::min(std::max<int64_t>(frames, 0), count_);
  copyOutLocked(destination, n);
  return n;
}

int64_t AudioRing::readPadded(int16_t* destination, int64_t frames) {
  if (frames < 1) return 0;
  int64_t n;
  {
    Guard g(*this);
    n = std::min(frames, count_);
    copyOutLocked(destination, n);
    if (n < frames) underrun_.fetch_add(frames - n, std::memory_order_relaxed);
  }
  // Silence goes into the caller's buffer after the lock is released, which keeps the hold short.
  std::memset(destination + n * channels_, 0,
              static_cast<size_t>(frames - n) * sizeof(int16_t) * static_cast<size_t>(channels_));
  return n;
}

// With primeFrames 960 and requests of 512, 700 buffered frames give pure silence and no underrun.
// At 960 the first call takes 512; if nothing is written, the next takes 448, counts 64 as
// underrun and clears primed_.
int64_t AudioRing::readForPlayback(int16_t* destination, int64_t frames, int64_t primeFrames) {
  if (frames < 1) {
    Guard g(*this);
    consumerReady_ = true;
    return 0;
  }
  int64_t n = 0;
  {
    Guard g(*this);
    consumerReady_ = true;
    bool ready = primed_ || count_ >= std::min(capacity_, primeFrames);
    if (ready) {
      primed_ = true;
      n = std::min(frames, count_);
      copyOutLocked(destination, n);
      if (n < frames) {
        underrun_.fetch_add(frames - n, std::memory_order_relaxed);
        primed_ = false;
      }
    }
  }
  std::memset(destination + n * channels_, 0,
              static_cast<size_t>(frames - n) * sizeof(int16_t) * static_cast<size_t>(channels_));
  return n;
}

AudioRing::Stats AudioRing::takeStats() {
  Guard g(*this);
  // The totals keep running between calls, while the peak restarts at 0, so a caller wanting
  // interval figures subtracts the previous totals.
  Stats s{writtenTotal_, readTotal_, overrun_.load(), underrun_.load(), peakSinceTake_};
  peakSinceTake_ = 0;
  return s;
}

void AudioRing::reset() {
  Guard g(*this);
  readPos_ = 0;
  count_ = 0;
  primed_ = false;
  consumerReady_ = false;
}

void AudioRing::markConsumerReady() {
  Guard g(*this);
  consumerReady_ = true;
}

bool AudioRing::consumerReady() const {
  Guard g(*this);
  return consumerReady_;
}

int64_t AudioRing::availableFrames() const {
  Guard g(*this);
  return count_;
}

int64_t AudioRing::freeFrames() const {
  Guard g(*this);
  return capacity_ - count_;
}

}  // namespace davoz
