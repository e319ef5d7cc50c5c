// Real sound out of a real sound server: a tone in guest buffers, HD Audio output DMA into the
// ring, the host engine playing on the system device (a private PulseAudio daemon's null sink),
// parec recording the sink's monitor and sox measuring it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/WAVFile.h"
#include "platform/audio/tests/PrivatePulse.h"
#include "platform/runloop/TestLoop.h"
#include "vmm/audio/AudioHost.h"
#include "vmm/audio/tests/HDAFixture.h"

namespace davoz {
namespace {

using testsupport::HDADriver;

uint64_t steadyNanos() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

class PulseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { audio::AudioHardware::shared().reset(); }
  void TearDown() override { audio::AudioHardware::shared().reset(); }
  runloop::TestLoop loop;
};

TEST_F(PulseEndToEnd, AToneTheGuestPlaysComesOutOfTheSinkAt1kHzAndItsLevel) {
  audio::testing::PrivatePulse pulse;
  KELTO_REQUIRE_PULSE(pulse);
  auto& hw = audio::AudioHardware::shared();
  ASSERT_TRUE(hw.chooseSystemDevice(pulse.server()));

  // One second of 1 kHz (a whole number of periods, so the looping buffer list plays a
  // continuous tone), 16-bit stereo as the guest would have it.
  std::string tone = pulse.file("tone.wav");
  proc::Spec sox;
  sox.executable = "/usr/bin/sox";
  sox.arguments = {"-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "1", "sine", "1000", "vol", "0.5"};
  ASSERT_TRUE(proc::runAndWait(sox).termination.succeeded());
  auto src = audio::readWAV(tone);
  ASSERT_TRUE(src && src->channels == 2 && src->samples.size() == 96000u);
  double sourceRMS = 0;
  for (float s : src->samples) sourceRMS += double(s) * s;
  sourceRMS = std::sqrt(sourceRMS / double(src->samples.size()));

  std::string recorded = pulse.file("out.raw");
  proc::Child parec = pulse.record("out.monitor", 2, recorded);

  auto host = AudioHost::make(AudioMode::output, AudioHost::Settings{});
  host->setLogSink([](const std::string&) {});
  HDAFixture f;
  auto hda = std::make_shared<HDAudioController>(f.fake, host->outRing(), nullptr, false, false, f.clock);
  hda->setOnOutputDemand([host](bool d) { host->setOutputDemand(d); });
  host->start();
  HDADriver drv(*hda, f.ram);
  playOneSecondThroughDAC(drv, f.ram, src->samples);
  ASSERT_TRUE(hda->outputDemand());

  // The guest's DMA runs on the real clock, 300 ms ahead of the device, so a busy machine that
  // holds this thread back does not starve the sound server.
  const uint64_t base = 1'000'000'000, lead = 300'000'000, start = steadyNanos();
  hda->stepStreams(base);
  // Until the recording holds enough tone without a gap to measure (a minute at most): a machine
  // busy enough to hold the sound server back makes it insert silence, which says nothing of the
  // device. Half a second is 500 periods, plenty for the frequency and the level; on a machine
  // with twice as many busy threads as cores the longest gap-free stretch was about a second.
  // Past the stream's first tenth of a second, where the sound server's level may still ramp.
  constexpr double skip = 0.1, measured = 0.5;
  uint64_t checked = start;
  while (steadyNanos() - start < 60'000'000'000ull) {
    hda->stepStreams(base + lead + (steadyNanos() - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (steadyNanos() - checked < 200'000'000ull) continue;
    checked = steadyNanos();
    if (audio::testing::longestSoundRun(recorded, 2).seconds >= skip + measured) break;
  }
  drv.run(4, false);
  host->stop();
  parec.signal(SIGTERM);
  parec.wait();

  const audio::testing::SoundRun run = audio::testing::longestSoundRun(recorded, 2);
  ASSERT_GE(run.seconds, skip + measured) << "not enough tone without a gap";
  audio::testing::ToneStat stat = audio::testing::measureRaw(recorded, 2, run.start + skip, measured);
  EXPECT_NEAR(stat.frequency, 1000, 10);
  EXPECT_LT(std::fabs(20 * std::log10(stat.rms / sourceRMS)), 0.1) << stat.rms << " against " << sourceRMS;
  hda->shutdown();
}

}  // namespace
}  // namespace davoz
