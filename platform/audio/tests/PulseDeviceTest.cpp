// The system device against a private PulseAudio daemon: what an engine plays comes out of the
// sink, what is played into a source reaches the engine, and the device going away and coming
// back posts the configuration change.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/tests/PrivatePulse.h"
#include "platform/notify/NotificationCenter.h"

namespace audio {
namespace {

using testing::PrivatePulse;

constexpr double kRMS = 0.5 / std::numbers::sqrt2;  // of a sine of amplitude 0.5

// Each test has its own daemon, chosen as the system device.
class PulseDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioHardware::shared().reset();
    KELTO_REQUIRE_PULSE(pulse);
    ASSERT_TRUE(hw.chooseSystemDevice(pulse.server()));
  }
  void TearDown() override { AudioHardware::shared().reset(); }
  PrivatePulse pulse;
  AudioHardware& hw = AudioHardware::shared();
};

void expectTone(const testing::ToneStat& stat) {
  EXPECT_NEAR(stat.frequency, 1000, 10);
  EXPECT_LT(std::fabs(20 * std::log10(stat.rms / kRMS)), 0.1) << stat.rms;
}

// A 1 kHz sine of amplitude 0.5 on every channel.
std::shared_ptr<AudioSourceNode> toneSource(std::atomic<uint64_t>& blocks) {
  auto fmt = *AudioFormat::standard(48000, 2);
  auto frame = std::make_shared<uint64_t>(0);
  return std::make_shared<AudioSourceNode>(
      fmt, [frame, &blocks](bool&, const AudioTimeStamp&, uint32_t frames, AudioBufferList& list) {
        for (uint32_t j = 0; j < frames; ++j) {
          float v = float(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(*frame + j) / 48000.0));
          for (uint32_t c = 0; c < list.numberBuffers; ++c) static_cast<float*>(list.buffers[c].data)[j] = v;
        }
        *frame += frames;
        ++blocks;
        return 0;
      });
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(PulseDeviceTest, ChosenOnlyWhenAServerAnswers) {
  EXPECT_TRUE(hw.systemDeviceAvailable());
  EXPECT_EQ(hw.systemServer(), pulse.server());
  base::testing::ScratchDir empty("pulse-none");
  EXPECT_FALSE(hw.chooseSystemDevice("unix:" + empty / "native"));
  EXPECT_FALSE(hw.systemDeviceChosen());
  EXPECT_FALSE(hw.systemDeviceAvailable());
}

TEST_F(PulseDeviceTest, ATonePlayedComesOutOfTheSinkAtItsFrequencyAndLevel) {
  hw.setClocked(false);  // the server paces the device thread all the same
  // 50 ms blocks: four of them queued ride out a busy machine without a gap.
  hw.setOutputDevice({48000, 2, 2400, ""});
  std::string recorded = pulse.file("out.raw");
  proc::Child parec = pulse.record("out.monitor", 2, recorded);

  std::atomic<uint64_t> blocks{0};
  AudioEngine engine;
  auto source = toneSource(blocks);
  engine.attach(source);
  engine.connect(source, engine.mainMixerNode(), source->outputFormat(0));
  engine.start();
  // About 1.5 s of sound.
  ASSERT_TRUE(waitFor([&] { return blocks.load() >= 30; }, 60));
  engine.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  parec.signal(SIGTERM);
  parec.wait();

  // The middle of the recording: the start may hold the silence before the first block.
  expectTone(testing::measureRaw(recorded, 2, 0.4, 0.8));
}

TEST_F(PulseDeviceTest, WhatIsPlayedIntoTheSourceReachesTheEngine) {
  hw.setInputDevice({48000, 1, 480, "", nullptr});
  // Three seconds of tone from sox, played by pacat into the sink whose monitor is the default
  // source.
  std::string tone = pulse.file("tone.raw");
  proc::Spec sox;
  sox.executable = "/usr/bin/sox";
  sox.arguments = {"-n", "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", tone,
                   "synth", "3", "sine", "1000", "vol", "0.5"};
  ASSERT_TRUE(proc::runAndWait(sox).termination.succeeded());

  std::mutex mutex;
  std::vector<float> heard;
  AudioEngine engine;
  auto sink = std::make_shared<AudioSinkNode>([&](const AudioTimeStamp&, uint32_t frames, const AudioBufferList& list) {
    std::lock_guard g(mutex);
    const float* p = static_cast<const float*>(list.buffers[0].data);
    heard.insert(heard.end(), p, p + frames);
    return 0;
  });
  engine.attach(sink);
  engine.connect(engine.inputNode(), sink, engine.inputNode()->outputFormat(0));
  engine.start();
  proc::Child pacat = pulse.play("mic", tone);
  // Samples keep coming while pacat plays; wait for 1.5 s of sound, not of silence before it.
  auto loud = [&] {
    std::lock_guard g(mutex);
    size_t n = 0;
    for (float v : heard) n += std::fabs(v) > 0.01f;
    return n >= 48000;
  };
  ASSERT_TRUE(waitFor(loud, 60));
  engine.stop();
  pacat.signal(SIGTERM);
  pacat.wait();

  // From the first loud sample on, as raw frames for sox.
  std::string path = pulse.file("heard.raw");
  {
    std::lock_guard g(mutex);
    auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return std::fabs(v) > 0.01f; });
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&*first), std::streamsize((heard.end() - first) * sizeof(float)));
  }
  expectTone(testing::measureRaw(path, 1, 0.1, 0.8));
}

TEST_F(PulseDeviceTest, TheDeviceGoingAwayAndComingBackPostsTheChange) {
  std::atomic<uint64_t> blocks{0};
  AudioEngine engine;
  auto source = toneSource(blocks);
  engine.attach(source);
  engine.connect(source, engine.mainMixerNode(), source->outputFormat(0));
  std::atomic<int> changes{0};
  auto token = notify::NotificationCenter::defaultCenter().addObserver(
      kEngineConfigurationChange, &engine, nullptr, [&](const notify::Notification&) { ++changes; });
  engine.start();
  ASSERT_TRUE(waitFor([&] { return blocks.load() > 10; }, 60));
  EXPECT_EQ(changes.load(), 0);

  pulse.stop();
  ASSERT_TRUE(waitFor([&] { return changes.load() == 1; }, 60)) << "gone";
  EXPECT_FALSE(hw.systemDeviceAvailable());
  // The engine goes on at its own pace, its blocks dropped.
  uint64_t before = blocks.load();
  EXPECT_TRUE(waitFor([&] { return blocks.load() > before + 10; }, 60));

  ASSERT_TRUE(pulse.start());
  ASSERT_TRUE(waitFor([&] { return changes.load() == 2; }, 60)) << "back";
  EXPECT_TRUE(hw.systemDeviceAvailable());
  engine.stop();
  notify::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace audio
