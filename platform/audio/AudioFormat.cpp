/*
 * Checks and describes the engine's sample formats.
 */
#include "platform/audio/AudioFormat.h"

#include <cstdio>

namespace audio {

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, uint32_t channels) {
  // Written as a negation so that a NaN rate is refused too; the channel limit is what an
  // AudioBufferList can hold.
  if (!(sampleRate > 0) || channels < 1 || channels > AudioBufferList::kMaxBuffers) {
    return std::nullopt;
  }
  return AudioFormat{sampleRate, channels};
}

std::string AudioFormat::description() const {
  char text[96];
  std::snprintf(text, sizeof text, "%u ch, %.0f Hz, Float32, non-interleaved", channelCount,
                sampleRate);
  return text;
}

}  // namespace audio
