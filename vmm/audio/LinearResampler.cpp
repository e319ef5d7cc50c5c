/*
 * Steps a fractional read position through each input block and blends the two frames around it;
 * position and tail frame carry over, so blocks must arrive in order.
 */
#include "vmm/audio/LinearResampler.h"

#include <algorithm>
#include <cmath>

#include "vmm/audio/AudioConvert.h"

namespace davoz {

LinearResampler::LinearResampler(double sourceRate, double targetRate)
    : ratio_(sourceRate / targetRate) {}

int64_t LinearResampler::process(const float* left, const float* right, int64_t frames,
                                 int16_t* out, int64_t maxOut) {
  if (frames < 1) return 0;
  const double last = static_cast<double>(frames - 1);
  double p = pos_;
  int64_t written = 0;
  // Stopping short of the last frame keeps left[i + 1] inside the block.
  while (p < last && written < maxOut) {
    // floor without a library call: p is at least -1.
    auto i = static_cast<int64_t>(p);
    // The cast truncates toward zero: -0.25 gives 0, lowered here to -1, the carried frame.
    if (static_cast<double>(i) > p) --i;
    const double fi = static_cast<double>(i);
    float t = static_cast<float>(p - fi);
    float l0 = i < 0 ? prevL_ : left[i];
    float r0 = i < 0 ? prevR_ : right[i];
    float l1 = left[i + 1];
    float r1 = right[i + 1];
    out[2 * written] = AudioConvert::floatToInt16(l0 + (l1 - l0) * t);
    out[2 * written + 1] = AudioConvert::floatToInt16(r0 + (r1 - r0) * t);
    ++written;
    p += ratio_;
  }
  // When maxOut ends the loop early, the unread input is skipped; the clamp keeps the next index
  // from going below -1.
  pos_ = std::max(p - static_cast<double>(frames), -1.0);
  prevL_ = left[frames - 1];
  prevR_ = right[frames - 1];
  return written;
}

}  // namespace davoz
