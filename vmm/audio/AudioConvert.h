#pragma once
// Sample conversion between the guest's 16-bit PCM (any channel count, interleaved,
// little-endian), the rings' interleaved stereo Int16 frames and the host engine's float
// samples. Stateless; no allocation, locking or logging, since it runs on the DMA worker and the
// real-time capture callback.
#include <cstdint>

namespace davoz {

namespace AudioConvert {

// Channels 0 and 1 of every frame (mono goes to both sides) into 2 x frames samples.
void guestToStereo(const void* source, int64_t frames, int channels, int16_t* destination);
// Stereo frames into `channels` guest samples per frame: mono is the truncated mean, extra
// channels are 0.
void stereoToGuest(const int16_t* source, int64_t frames, int channels, void* destination);
// Scaled by 32767, rounded half away from zero, clamped to the Int16 range; NaN gives 0.
// Inline, without a library call: the resampler runs it twice per output frame. Adding the half
// in double is exact for every float, so the result equals std::round of the scaled float.
inline int16_t floatToInt16(float sample) {
  const float scaled = sample * 32767.0f;
  const double h = scaled >= 0 ? double(scaled) + 0.5 : double(scaled) - 0.5;
  if (h >= 32767.0) return 32767;
  if (h <= -32768.0) return -32768;
  if (h != h) return 0;
  return static_cast<int16_t>(static_cast<int32_t>(h));  // truncation of x ± 0.5
}

}  // namespace AudioConvert

}  // namespace davoz
