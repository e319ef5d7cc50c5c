/*
 * Exercises the engine against the shared AudioHardware object, which stands for the devices and
 * is scripted by each test. With a test clock the render thread runs by itself into a WAV file;
 * with clocking off, the tests pump blocks by hand and can count them exactly. Source and sink
 * blocks record what they receive, and the assertions compare that with the expected frames.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioHardware.h"
#include "platform/notify/NotificationCenter.h"

namespace audio {
namespace {

namespace fs = std::filesystem;

// The hardware object is shared by the whole process, so it is reset on both sides of a test to
// keep clocks, devices and scripted answers from leaking into the next. The process id in the path
// keeps parallel test processes apart.
class AudioEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioHardware::shared().reset();
    path = (fs::temp_directory_path() / ("audio-engine-" + std::to_string(getpid()) + ".wav")).string();
  }
  void TearDown() override {
    AudioHardware::shared().reset();
    fs::remove(path);
  }
  std::string path;
};

// A source whose sample j of block k is (k * frames + j) / 1e6 on the left and its negative on
// the right, so the sink shows block order and channel placement.
std::shared_ptr<AudioSourceNode> rampSource(std::vector<uint32_t>& sizes) {
  auto fmt = *AudioFormat::standard(48000, 2);
  // Held by shared_ptr so that copies of the block continue one count. The block also keeps a
  // reference to the caller's vector, which must exist whenever it is called.
  auto counter = std::make_shared<uint64_t>(0);
  return std::make_shared<AudioSourceNode>(
      fmt, [&sizes, counter](bool&, const AudioTimeStamp& ts, uint32_t frames, AudioBufferList& list) {
        sizes.push_back(frames);
        // The time stamp must equal the frames already rendered, so a skipped or repeated block
        // fails here.
        EXPECT_EQ(ts.sampleTime, double(*counter));
        for (uint32_t j = 0; j < frames; ++j) {
          float v = float(*counter + j) / 1e6f;
          static_cast<float*>(list.buffers[0].data)[j] = v;
          static_cast<float*>(list.buffers[1].data)[j] = -v;
        }
        *counter += frames;
        return 0;
      });
}

TEST_F(AudioEngineTest, ClockedRenderThreadPullsDeviceBlocksIntoTheWAVSink) {
  base::TestClock clock;
  auto& hw = AudioHardware::shared();
  hw.setClock(&clock);
  hw.setOutputDevice({48000, 2, 256, path});
  std::vector<uint32_t> sizes;
  AudioEngine engine;
  auto source = rampSource(sizes);
  engine.attach(source);
  engine.connect(source, engine.mainMixerNode(), source->outputFormat(0));
  engine.prepare();
  engine.start();
  EXPECT_EQ(engine.outputNode()->outputFormat(0)->description(), "2 ch, 48000 Hz, Float32, non-interleaved");
  while (clock.nowNanos() < 1'000'000'000 + 100'000'000) std::this_thread::yield();
  // Stopping comes before the checks: sizes is filled by the render block, and the file's data
  // length has to be in place for readWAV to return samples.
  engine.stop();
  // 100 ms at 48 kHz is 4800 frames, or 18.75 blocks of 256, hence at least 18 whole ones.
  ASSERT_GE(sizes.size(), 18u);
  for (uint32_t s : sizes) EXPECT_EQ(s, 256u);
  // The test clock advances by whole blocks: 256 frames at 48 kHz each.
  EXPECT_EQ(clock.sleptNanos() / sizes.size(), 5'333'333u);
  auto wav = readWAV(path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->sampleRate, 48000u);
  ASSERT_EQ(wav->samples.size(), sizes.size() * 256 * 2);
  // Frame 300 lies in the second block (256 to 511), so this also checks that blocks follow each
  // other. Interleaved, its left sample is at index 600 and its right one at 601.
  EXPECT_EQ(wav->samples[2 * 300], 300 / 1e6f);
  EXPECT_EQ(wav->samples[2 * 300 + 1], -300 / 1e6f);
}

TEST_F(AudioEngineTest, InputNodeDeliversGeneratorBlocksAtTheDeviceFormat) {
  auto& hw = AudioHardware::shared();
  hw.setClocked(false);
  // The generator returns the frame number on the left and -1 on the right, so a sample's value
  // tells its position and channel.
  hw.setInputDevice({44100, 2, 441, "", [](uint64_t frame, uint32_t ch) { return ch == 0 ? float(frame) : -1.0f; }});
  AudioEngine engine;
  auto fmt = engine.inputNode()->outputFormat(0);
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->sampleRate, 44100);
  EXPECT_EQ(fmt->channelCount, 2u);
  std::vector<float> firsts;
  auto sink = std::make_shared<AudioSinkNode>([&](const AudioTimeStamp&, uint32_t frames, const AudioBufferList& list) {
    EXPECT_EQ(frames, 441u);
    EXPECT_EQ(list.numberBuffers, 2u);
    firsts.push_back(static_cast<const float*>(list.buffers[0].data)[0]);
    EXPECT_EQ(static_cast<const float*>(list.buffers[1].data)[0], -1.0f);
    return 0;
  });
  engine.attach(sink);
  engine.connect(engine.inputNode(), sink, fmt);
  engine.start();
  hw.pumpInput(3);
  // Three blocks of 441 frames start at frames 0, 441 and 882.
  EXPECT_EQ(firsts, (std::vector<float>{0, 441, 882}));
  engine.stop();
  hw.pumpInput(1);
  EXPECT_EQ(firsts.size(), 3u) << "a stopped engine gets no blocks";
}

TEST_F(AudioEngineTest, ScriptedStartFailuresAndUnattachedNodes) {
  auto& hw = AudioHardware::shared();
  hw.setClocked(false);
  hw.failNextStarts(1, "meşgul");
  AudioEngine engine;
  std::vector<uint32_t> sizes;
  auto source = rampSource(sizes);
  // Connecting needs an attached node; the same call passes after attach(), even without a format.
  EXPECT_THROW(engine.connect(source, engine.mainMixerNode(), std::nullopt), AudioEngineError);
  engine.attach(source);
  engine.connect(source, engine.mainMixerNode(), std::nullopt);
  try {
    engine.start();
    ADD_FAILURE() << "the scripted failure did not come";
  } catch (const AudioEngineError& e) {
    EXPECT_EQ(e.localizedDescription(), "meşgul");
  }
  EXPECT_FALSE(engine.isRunning());
  // Just one failure was scripted, so the same engine starts on the second try with its
  // connections kept.
  engine.start();
  EXPECT_TRUE(engine.isRunning());
  hw.pumpOutput(2);
  EXPECT_EQ(sizes.size(), 2u);
  EXPECT_EQ(AudioFormat::standard(0, 2), std::nullopt);
  EXPECT_EQ(AudioFormat::standard(48000, 0), std::nullopt);
}

TEST_F(AudioEngineTest, AuthorisationAnswerAndConfigurationChange) {
  auto& hw = AudioHardware::shared();
  EXPECT_EQ(CaptureDevice::authorizationStatus(), AuthorizationStatus::notDetermined);
  hw.setScriptedAnswer(false);
  // -1 means no answer yet, since the callback stores 0 or 1. It is atomic because the test spins
  // on it while the answer may arrive on another thread.
  std::atomic<int> answer{-1};
  CaptureDevice::requestAccess([&](bool granted) { answer = granted; });
  while (answer == -1) std::this_thread::yield();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(CaptureDevice::authorizationStatus(), AuthorizationStatus::denied);
  EXPECT_EQ(hw.accessRequests(), 1);

  hw.setClocked(false);
  AudioEngine engine;
  std::vector<uint32_t> sizes;
  auto source = rampSource(sizes);
  engine.attach(source);
  engine.connect(source, engine.mainMixerNode(), std::nullopt);
  engine.start();
  std::vector<const void*> seen;
  auto token = notify::NotificationCenter::defaultCenter().addObserver(
      kEngineConfigurationChange, &engine, nullptr, [&](const notify::Notification& n) { seen.push_back(n.object); });
  // Posted once while running and once after stop(); only the first may reach the observer. The
  // result is checked without waiting, so delivery has to be complete when the post returns.
  hw.postConfigurationChange();
  engine.stop();
  hw.postConfigurationChange();
  notify::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(seen, (std::vector<const void*>{&engine})) << "only started engines are notified";
}

}  // namespace
}  // namespace audio
