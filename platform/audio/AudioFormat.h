#pragma once
// Audio formats and the buffers the engine hands to render and capture blocks: 32-bit float
// samples, one buffer per channel (non-interleaved), as the standard engine format.
#include <cstdint>
#include <optional>
#include <string>

namespace audio {

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;

  // The standard format: 32-bit float, non-interleaved. None for a rate not above 0 or a
  // channel count outside 1...8.
  static std::optional<AudioFormat> standard(double sampleRate, uint32_t channels);
  // "2 ch, 48000 Hz, Float32, non-interleaved"
  std::string description() const;
  bool operator==(const AudioFormat&) const = default;
};

struct AudioBuffer {
  uint32_t numberChannels = 1;
  uint32_t dataByteSize = 0;
  void* data = nullptr;  // may be null: a buffer without memory
};

// A fixed-size list so that building one on a real-time thread allocates nothing.
struct AudioBufferList {
  static constexpr uint32_t kMaxBuffers = 8;
  uint32_t numberBuffers = 0;
  AudioBuffer buffers[kMaxBuffers];
};

struct AudioTimeStamp {
  double sampleTime = 0;  // frames since the engine started
  uint64_t hostTime = 0;  // clock nanoseconds at the block's start
};

}  // namespace audio
