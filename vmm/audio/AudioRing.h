#pragma once
// The hand-off of 16-bit interleaved frames between the HD Audio controller's DMA worker and the
// host engine's real-time callbacks: one producer and one consumer at a time, a priming rule
// that holds playback back until enough audio is buffered, a consumer-ready flag for the writer,
// and the counters of the statistics line.
//
// Every operation takes the ring's lock, which is always the innermost lock: a short spin lock
// held only for index arithmetic and block copies. Nothing allocates after construction.
#include <atomic>
#include <cstdint>
#include <memory>

namespace davoz {

class AudioRing {
 public:
  struct Stats {
    int64_t writtenFrames = 0;
    int64_t readFrames = 0;
    int64_t overrunFrames = 0;
    int64_t underrunFrames = 0;
    int64_t peak = 0;
    bool operator==(const Stats&) const = default;
  };

  // Both above 0; anything else stops the process.
  AudioRing(int64_t capacityFrames, int channels);
  AudioRing(const AudioRing&) = delete;
  AudioRing& operator=(const AudioRing&) = delete;

  // Stores what fits; the frames that do not are the last ones and count as overrun.
  int64_t write(const int16_t* source, int64_t frames);
  // Drops the oldest frames beyond `limit` (a negative limit empties the ring); they count as
  // overrun. Returns the frames dropped.
  int64_t trim(int64_t limit);
  int64_t read(int16_t* destination, int64_t frames);
  // As read; the rest of the request is silence and counts as underrun.
  int64_t readPadded(int16_t* destination, int64_t frames);
  // As readPadded, but takes nothing until min(capacity, primeFrames) frames are buffered, and
  // after a short read waits for that many again.
  int64_t readForPlayback(int16_t* destination, int64_t frames, int64_t primeFrames);

  Stats takeStats();
  // Empties the ring and clears primed and consumer-ready; counters are kept.
  void reset();
  void markConsumerReady();

  bool consumerReady() const;
  int64_t availableFrames() const;
  int64_t freeFrames() const;
  // Momentary values for statistics, read without the lock.
  int64_t overrunFrames() const { return overrun_.load(std::memory_order_relaxed); }
  int64_t underrunFrames() const { return underrun_.load(std::memory_order_relaxed); }
  int channels() const { return channels_; }
  int64_t capacity() const { return capacity_; }

 private:
  class Guard;
  void copyOutLocked(int16_t* destination, int64_t n);
  void lock() const;
  void unlock() const;

  const int channels_;
  const int64_t capacity_;
  std::unique_ptr<int16_t[]> buf_;
  mutable std::atomic_flag locked_ = ATOMIC_FLAG_INIT;
  int64_t readPos_ = 0;
  int64_t count_ = 0;
  bool primed_ = false;
  bool consumerReady_ = false;
  std::atomic<int64_t> overrun_{0};
  std::atomic<int64_t> underrun_{0};
  int64_t writtenTotal_ = 0;
  int64_t readTotal_ = 0;
  int64_t peakSinceTake_ = 0;
};

}  // namespace davoz
