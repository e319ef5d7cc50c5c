// Two timings, printed as one line each:
//  - LinearResampler against libsamplerate's SRC_LINEAR on the same 44.1 kHz stereo input
//    converted to 48 kHz in 512-frame blocks (both sides keep state across blocks, write 16-bit
//    output, and run interleaved for several rounds); the median ratio of frames per second and
//    its range, ours over the peer's (above 1.0 means faster);
//  - the CPU time one second of 48 kHz stereo playback costs the DMA step (500 passes of 2 ms).
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/Clock.h"
#include "vmm/audio/HDAudioController.h"
#include "vmm/audio/LinearResampler.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/HDADriver.h"

using namespace davoz;

namespace {

constexpr int kBlock = 512;
// 4000 blocks of 512 are 2,048,000 frames, about 46 s of input at 44.1 kHz.
constexpr int kBlocks = 4000;

// Reads the steady clock, so a change of the system time cannot distort an interval.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns input frames per second, as the peer does, so that the two rates divide directly. A
// block yields about 557 frames, far below the room for 4096, so output space never cuts one
// short.
double oursFramesPerSecond(const std::vector<float>& l, const std::vector<float>& r) {
  LinearResampler rs(44100, 48000);
  std::vector<int16_t> out(2 * 4096);
  double t0 = now();
  int64_t produced = 0;
  for (int b = 0; b < kBlocks; ++b) {
    produced += rs.process(l.data() + size_t(b) * kBlock, r.data() + size_t(b) * kBlock, kBlock, out.data(), 4096);
  }
  double dt = now() - t0;
  // Using the count keeps the conversion's result observable, so the optimizer has no ground to
  // discard the work being timed.
  if (produced == 0) std::printf("?");
  return double(kBlocks) * kBlock / dt;
}

// Setup and teardown of the converter stay outside the timed span, as do the buffer allocations.
double peerFramesPerSecond(const std::vector<float>& interleaved) {
  int err = 0;
  SRC_STATE* st = src_new(SRC_LINEAR, 2, &err);
  std::vector<float> out(2 * 4096);
  std::vector<short> out16(2 * 4096);
  double t0 = now();
  for (int b = 0; b < kBlocks; ++b) {
    SRC_DATA d{};
    d.data_in = interleaved.data() + size_t(b) * kBlock * 2;
    d.input_frames = kBlock;
    d.data_out = out.data();
    d.output_frames = 4096;
    // libsamplerate takes output rate over input rate, about 1.088 here; LinearResampler's own
    // ratio is the inverse, 0.91875 input frames per output frame.
    d.src_ratio = 48000.0 / 44100.0;
    src_process(st, &d);
    // Timed as well, because LinearResampler's output is already 16-bit. The length counts
    // samples, hence two per stereo frame.
    src_float_to_short_array(out.data(), out16.data(), int(d.output_frames_gen * 2));
  }
  double dt = now() - t0;
  src_delete(st);
  return double(kBlocks) * kBlock / dt;
}

void resamplerBench() {
  size_t frames = size_t(kBlocks) * kBlock;
  std::vector<float> l(frames), r(frames), inter(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    // Half scale leaves headroom below clipping, and the different tones give each channel its own
    // data.
    l[i] = 0.5f * std::sin(2 * M_PI * 1000 * double(i) / 44100);
    r[i] = 0.5f * std::sin(2 * M_PI * 700 * double(i) / 44100);
    inter[2 * i] = l[i];
    inter[2 * i + 1] = r[i];
  }
  std::vector<double> ratios;
  for (int round = 0; round < 9; ++round) {
    // Both sides run back to back within a round, so a slow drift in machine speed largely cancels
    // in their ratio.
    double ours = oursFramesPerSecond(l, r);
    double peer = peerFramesPerSecond(inter);
    ratios.push_back(ours / peer);
  }
  std::sort(ratios.begin(), ratios.end());
  // With nine sorted rounds, index 9 / 2 = 4 is the true median.
  std::printf("LinearResampler vs SRC_LINEAR (44.1 -> 48 kHz stereo, 512-frame blocks): median %.2fx, range %.2f-%.2f over %zu rounds\n",
              ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size());
}

void dmaBench() {
  testsupport::FakeGuestRAM fake(0x40000000, 8 << 20);
  testsupport::GuestRAM ram(fake, 0x40000000, 0x40000000 + (8 << 20));
  auto ring = std::make_shared<AudioRing>(192000, 2);
  // The last false turns autoClock off: no worker starts, and the passes run on this thread, where
  // threadCPUNanos can measure them.
  auto hda = std::make_shared<HDAudioController>(fake, ring, nullptr, false, false);
  testsupport::HDADriver drv(*hda, ram);
  drv.reset();
  drv.startRings(0);
  // In HD Audio, verb 0x706 sets a converter's stream and channel; 0x10 selects stream 1, channel
  // 0.
  drv.command(testsupport::HDADriver::verb(2, 0x706, 0x10));
  auto buffers = drv.allocBuffers(4, 4096);
  // Descriptor 4 is the first output stream; format 0x0011 means 48 kHz, 16-bit, two channels.
  drv.setUpStream(4, buffers, 0x0011, 1);
  drv.run(4, true);
  std::vector<int16_t> sink(2 * 4096);
  std::vector<double> perSecond;
  uint64_t t = 1'000'000'000;
  hda->stepStreams(t);
  for (int round = 0; round < 9; ++round) {
    uint64_t cpu0 = base::threadCPUNanos();
    for (int pass = 0; pass < 500; ++pass) {
      // Time is synthetic, so nothing sleeps: each pass stands for 2 ms, or 96 frames at 48 kHz.
      t += 2'000'000;
      hda->stepStreams(t);
    }
    uint64_t cpu = base::threadCPUNanos() - cpu0;
    // Drains the ring after the CPU reading, so the reads cost nothing in the result and the next
    // round does not start behind this one's audio.
    while (ring->read(sink.data(), 4096) > 0) {
    }
    perSecond.push_back(double(cpu) / 1e6);
  }
  std::sort(perSecond.begin(), perSecond.end());
  std::printf("DMA worker CPU per second of 48 kHz stereo playback: median %.3f ms, range %.3f-%.3f ms\n",
              perSecond[perSecond.size() / 2], perSecond.front(), perSecond.back());
  hda->shutdown();
}

}  // namespace

int main() {
  resamplerBench();
  dmaBench();
}
