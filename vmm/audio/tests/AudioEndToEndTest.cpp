// Real sound through the whole path: a sox tone placed in guest buffers, output DMA into the
// ring, the stand-in engine rendering to a WAV file, and sox measuring what came out; and a
// 44.1 kHz microphone through the resampler into a guest input stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/WAVFile.h"
#include "platform/runloop/TestLoop.h"
#include "vmm/audio/AudioHost.h"
#include "vmm/audio/tests/AllocationCounter.h"
#include "vmm/audio/tests/HDAFixture.h"

namespace davoz {
namespace {

using testsupport::HDADriver;
namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << command << "\n" << out;
  return out;
}

// "Rough   frequency:      1000" and "RMS     amplitude:     0.35" of sox's stat effect. Its
// frequency estimate counts zero crossings over interleaved samples, so stereo files are measured
// on their left channel (remix 1).
double statValue(const std::string& stat, const std::string& name) {
  std::smatch m;
  std::regex re(name + R"(:\s+(-?[0-9.eE+-]+))");
  if (!std::regex_search(stat, m, re)) {
    ADD_FAILURE() << name << " missing in\n" << stat;
    return 0;
  }
  return std::stod(m[1]);
}

class AudioEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("hda-e2e-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    auto& hw = audio::AudioHardware::shared();
    hw.reset();
    hw.setClocked(false);
    hw.setRealtimeObserver([](bool entering) { testing::armAllocationCounter(entering); });
    testing::resetArmedAllocations();
  }
  void TearDown() override {
    audio::AudioHardware::shared().reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  // The host's queue lives on a virtual loop: no process-wide host loop outlives the test.
  runloop::TestLoop loop;
};

TEST_F(AudioEndToEnd, AToneTheGuestPlaysComesOutOfTheEngineUnchanged) {
  std::string tone = (dir / "tone.wav").string();
  run("sox -n -r 48000 -c 2 -b 16 " + tone + " synth 1 sine 1000 vol 0.5");
  auto src = audio::readWAV(tone);
  ASSERT_TRUE(src && src->channels == 2 && src->samples.size() == 96000u);

  std::string played = (dir / "played.wav").string();
  audio::AudioHardware::shared().setOutputDevice({48000, 2, 512, played});
  AudioHost::Settings settings;  // idle stop on: the engine waits for the guest's demand
  auto host = AudioHost::make(AudioMode::output, settings);
  std::vector<std::string> lines;
  std::mutex linesMutex;
  host->setLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> g(linesMutex);
    lines.push_back(l);
  });
  HDAFixture f;
  auto hda = std::make_shared<HDAudioController>(f.fake, host->outRing(), nullptr, false, false, f.clock);
  hda->setOnOutputDemand([host](bool d) { host->setOutputDemand(d); });
  host->start();
  HDADriver drv(*hda, f.ram);
  playOneSecondThroughDAC(drv, f.ram, src->samples);
  ASSERT_TRUE(hda->outputDemand());
  for (int i = 0; i < 1000 && !host->outputEngineRunning(); ++i) std::this_thread::yield();
  ASSERT_TRUE(host->outputEngineRunning());

  // 2 ms passes; the device pulls 512-frame blocks whenever that much is buffered.
  uint64_t now = 1'000'000'000;
  hda->stepStreams(now);
  int blocks = 0;
  for (int pass = 0; pass < 500; ++pass) {
    now += 2'000'000;
    hda->stepStreams(now);
    while (host->outRing()->availableFrames() >= (blocks == 0 ? 960 : 512)) {
      audio::AudioHardware::shared().pumpOutput(1);
      ++blocks;
    }
  }
  drv.run(4, false);
  host->stop();
  // Not counted under ThreadSanitizer; the rest of the run is still checked there.
  if (testing::allocationCounterAvailable()) {
    EXPECT_EQ(testing::armedAllocations(), 0) << "the render callback allocated";
  }
  EXPECT_EQ(host->outRing()->takeStats().underrunFrames, 0);

  auto out = audio::readWAV(played);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->samples.size(), size_t(blocks) * 1024);
  EXPECT_GT(blocks, 85);
  for (size_t i = 0; i < out->samples.size(); ++i) {
    ASSERT_EQ(out->samples[i], src->samples[i]) << "sample " << i;
  }
  std::string srcStat = run("sox " + tone + " -n remix 1 stat");
  std::string outStat = run("sox " + played + " -n remix 1 stat");
  EXPECT_NEAR(statValue(outStat, "Rough\\s+frequency"), 1000, 20);
  double db = 20 * std::log10(statValue(outStat, "RMS\\s+amplitude") / statValue(srcStat, "RMS\\s+amplitude"));
  EXPECT_LT(std::fabs(db), 0.1);
  std::lock_guard<std::mutex> g(linesMutex);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("[ses] çıkış başladı: 2 ch, 48000 Hz, Float32, non-interleaved; start() ", 0), 0u) << lines[0];
  hda->shutdown();
}

TEST_F(AudioEndToEnd, A44100MonoMicrophoneReachesTheGuestAt48000) {
  std::string mic = (dir / "mic.wav").string();
  run("sox -n -r 44100 -c 1 -b 16 " + mic + " synth 1 sine 1000 vol 0.5");
  auto& hw = audio::AudioHardware::shared();
  hw.setInputDevice({44100, 1, 441, mic, nullptr});
  hw.setAuthorizationStatus(audio::AuthorizationStatus::authorized);
  auto host = AudioHost::make(AudioMode::input, AudioHost::Settings{});
  std::vector<std::string> lines;
  host->setLogSink([&](const std::string& l) { lines.push_back(l); });
  HDAFixture f;
  auto hda = std::make_shared<HDAudioController>(f.fake, nullptr, host->inRing(), false, false, f.clock);
  host->start();
  host->outputEngineRunning();  // waits for the queue: the input engine has started
  ASSERT_EQ(hw.startedEngines(), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"[ses] mikrofon başladı: 1 ch, 44100 Hz, Float32, non-interleaved"}));

  HDADriver drv(*hda, f.ram);
  drv.reset();
  drv.startRings(0);
  drv.command(HDADriver::verb(4, 0x706, 0x20));  // ADC feeds stream tag 2
  auto buffers = drv.allocBuffers(4, 48000);
  drv.setUpStream(0, buffers, 0x0011, 2);
  drv.run(0, true);
  uint64_t now = 1'000'000'000;
  hda->stepStreams(now);
  for (int pass = 0; pass < 450; ++pass) {
    if (pass % 5 == 0) hw.pumpInput(1);  // 441 frames every 10 ms
    now += 2'000'000;
    hda->stepStreams(now);
  }
  host->stop();
  // Not counted under ThreadSanitizer; the rest of the run is still checked there.
  if (testing::allocationCounterAvailable()) {
    EXPECT_EQ(testing::armedAllocations(), 0) << "the capture callback allocated";
  }

  // What the guest recorded, after the first 50 ms, as a WAV for sox.
  std::string recorded = (dir / "recorded.wav").string();
  {
    auto w = audio::WAVWriter::create(recorded, 48000, 2);
    ASSERT_TRUE(w);
    uint32_t bytes = drv.lpib(0);
    ASSERT_GT(bytes, 160000u);
    for (uint32_t off = 9600; off < bytes; off += 4) {
      uint64_t addr = buffers[off / 48000].address + off % 48000;
      float frame[2] = {static_cast<int16_t>(f.ram.read(addr, 2)) / 32768.0f,
                        static_cast<int16_t>(f.ram.read(addr + 2, 2)) / 32768.0f};
      ASSERT_EQ(frame[0], frame[1]) << "mono is heard on both sides";
      w->write(frame, 1);
    }
  }
  std::string stat = run("sox " + recorded + " -n remix 1 stat");
  EXPECT_NEAR(statValue(stat, "Rough\\s+frequency"), 1000, 20);
  EXPECT_NEAR(statValue(stat, "RMS\\s+amplitude"), 0.5 / std::sqrt(2.0), 0.02);
  hda->shutdown();
}

}  // namespace
}  // namespace davoz
