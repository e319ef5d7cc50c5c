#pragma once
// Linear-interpolation resampler from a device rate to 48 kHz stereo Int16, one instance per
// microphone start. The last frame of each block is carried over as index -1 of the next, so
// consecutive blocks join without a seam. process() allocates, locks and logs nothing: it runs
// on the real-time capture thread.
#include <cstdint>

namespace davoz {

class LinearResampler {
 public:
  // Both rates above 0.
  LinearResampler(double sourceRate, double targetRate);

  // Interpolates `frames` input frames (left and right may be the same pointer for mono) into
  // at most `maxOut` interleaved stereo frames; returns the frames written.
  int64_t process(const float* left, const float* right, int64_t frames, int16_t* out,
                  int64_t maxOut);

  double ratio() const { return ratio_; }
  double pos() const { return pos_; }

 private:
  const double ratio_;
  double pos_ = 0;
  float prevL_ = 0;
  float prevR_ = 0;
};

}  // namespace davoz
