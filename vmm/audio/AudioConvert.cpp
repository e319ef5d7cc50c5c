/*
 * Converts whole interleaved frames between the guest's channel layout and stereo. Both directions
 * treat two channels as a plain block move, handle mono apart, and step through wider frames by a
 * byte stride.
 */
#include "vmm/audio/AudioConvert.h"

#include <cmath>
#include <cstring>

namespace davoz::AudioConvert {

namespace {
// Guest samples are little-endian; on this little-endian host a block move keeps them.
inline int16_t loadSample(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
inline void storeSample(uint8_t* p, int16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
}  // namespace

void guestToStereo(const void* source, int64_t frames, int channels, int16_t* destination) {
  if (frames <= 0) return;
  auto* src = static_cast<const uint8_t*>(source);
  if (channels == 2) {
    if (static_cast<const void*>(destination) != source) {
      // A frame is 2 channels of 2 bytes. memmove allows the buffers to overlap; the mono loop
      // below does not, as its output grows twice as fast as its input is read.
      std::memmove(destination, source, static_cast<size_t>(frames) * 4);
    }
    return;
  }
  if (channels == 1) {
    for (int64_t f = 0; f < frames; ++f) {
      int16_t s = loadSample(src + 2 * f);
      destination[2 * f] = s;
      destination[2 * f + 1] = s;
    }
    return;
  }
  size_t stride = static_cast<size_t>(channels) * 2;
  for (int64_t f = 0; f < frames; ++f) {
    destination[2 * f] = loadSample(src + stride * f);
    destination[2 * f + 1] = loadSample(src + stride * f + 2);
  }
}

void stereoToGuest(const int16_t* source, int64_t frames, int channels, void* destination) {
  if (frames <= 0) return;
  auto* dst = static_cast<uint8_t*>(destination);
  if (channels == 2) {
    if (destination != static_cast<const void*>(source)) {
      std::memmove(destination, source, static_cast<size_t>(frames) * 4);
    }
    return;
  }
  if (channels == 1) {
    for (int64_t f = 0; f < frames; ++f) {
      // Added as int, so 32767 + 32767 = 65534 does not overflow and halves to 32767. Division
      // truncates toward zero: -3 gives -1.
      int sum = source[2 * f] + source[2 * f + 1];
      storeSample(dst + 2 * f, static_cast<int16_t>(sum / 2));
    }
    return;
  }
  size_t stride = static_cast<size_t>(channels) * 2;
  for (int64_t f = 0; f < frames; ++f) {
    uint8_t* frame = dst + stride * f;
    storeSample(frame, source[2 * f]);
    storeSample(frame + 2, source[2 * f + 1]);
    // With 6 channels the stride is 12, so the 8 bytes after the front pair are cleared.
    std::memset(frame + 4, 0, stride - 4);
  }
}

}  // namespace davoz::AudioConvert
