#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/runloop/TestLoop.h"
#include "vmm/audio/AudioHost.h"
#include "vmm/audio/AudioSettings.h"
#include "vmm/audio/HDAudioController.h"
#include "vmm/audio/tests/AllocationCounter.h"

namespace davoz {
namespace {

// Holds one host at a time and the lines it logs. Tests must call make() before the helpers, since
// log(), count() and settle() use the host without a null check.
class AudioHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& hw = audio::AudioHardware::shared();
    hw.reset();
    hw.setClocked(false);
  }
  // The host is stopped and released before the hardware is reset under it. The null check covers
  // a test that ends before make().
  void TearDown() override {
    if (host) host->stop();
    host.reset();
    audio::AudioHardware::shared().reset();
  }
  // Replaces any earlier host. The sink is attached before start(), so the first line is caught
  // too, and it appends under the mutex because the host may log from another thread.
  void make(AudioMode mode, AudioHost::Settings settings = {}) {
    host = AudioHost::make(mode, settings);
    host->setLogSink([this](const std::string& l) {
      std::lock_guard<std::mutex> g(mutex);
      lines.push_back(l);
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while the host goes on
  // logging.
  std::vector<std::string> log() {
    host->outputEngineRunning();  // lets queued work finish
    std::lock_guard<std::mutex> g(mutex);
    return lines;
  }
  // Counts lines that begin with the prefix: rfind with position 0 can match at the start only.
  // Tests use it where a line ends in details they do not want to fix, such as a measured time.
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // The order matters: the first call waits for the host's queue, whose work may post to the loop,
  // and only then is the loop drained. Tests call it before advance(), so that a timer set by the
  // last demand change is already in place.
  void settle() {
    host->outputEngineRunning();
    loop.runUntilIdle();
  }

  // Declared before the host, so it is destroyed after it.
  runloop::TestLoop loop;
  std::shared_ptr<AudioHost> host;
  std::mutex mutex;
  std::vector<std::string> lines;
};

// fromText ignores case and surrounding blanks, and turns absent, empty or unknown text into off:
// "true" is not a mode, while "1" means output. parseAudioMode has a different vocabulary, taking
// "inout" but returning nothing for "duplex".
TEST(AudioModeTest, FromText) {
  struct Case {
    std::optional<std::string> value;
    AudioMode mode;
  } cases[] = {{" Duplex\t", AudioMode::duplex}, {"mic", AudioMode::input}, {"true", AudioMode::off},
               {std::nullopt, AudioMode::off},    {"1", AudioMode::output}, {"in+out", AudioMode::duplex},
               {"", AudioMode::off}};
  for (const Case& c : cases) EXPECT_EQ(AudioModes::fromText(c.value), c.mode) << c.value.value_or("(absent)");
  EXPECT_EQ(parseAudioMode("inout"), AudioMode::duplex);
  EXPECT_EQ(parseAudioMode("duplex"), std::nullopt);
  EXPECT_EQ(AudioModes::from(true, false), AudioMode::output);
}

// Default settings give no controller at all. The RAM stub refuses every address, so the test
// needs no guest memory.
TEST(AudioModeTest, NoAudioBuildsNoDevice) {
  struct NoRAM : GuestMemory {
    std::optional<uint8_t*> hostPointer(uint64_t, int64_t) override { return std::nullopt; }
  } ram;
  EXPECT_EQ(HDAudioController::make(AudioSettings{}, ram, true), nullptr);
}

// Demand and three one-second statistics intervals must pass without effect when there is no
// output ring. The exact comparison of the log proves it: the permission line is the only one.
TEST_F(AudioHostTest, InputModeHasNoOutputAndNoStatsTimer) {
  AudioHost::Settings s;
  s.statsInterval = 1;
  audio::AudioHardware::shared().setAuthorizationStatus(audio::AuthorizationStatus::denied);
  make(AudioMode::input, s);
  host->start();
  host->setOutputDemand(true);
  loop.advance(3);
  EXPECT_EQ(host->outRing(), nullptr);
  EXPECT_FALSE(host->outputEngineRunning());
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[ses] mikrofon izni yok (Sistem Ayarları > Gizlilik ve Güvenlik > Mikrofon); "
                       "konuk sessizlik alacak"}));
}

// Six seconds is past the five-second idle limit, so an idle stop that ignored the setting would
// show here.
TEST_F(AudioHostTest, WithoutIdleStopOutputStartsAtOnceAndIgnoresDemand) {
  AudioHost::Settings s;
  s.idleStopEnabled = false;
  make(AudioMode::output, s);
  host->start();
  EXPECT_TRUE(host->outputEngineRunning());
  host->setOutputDemand(false);
  settle();
  loop.advance(6);
  EXPECT_TRUE(host->outputEngineRunning());
}

// Demand returns after 4.9 s and the clock then reaches 5.9 s, past the first deadline, so the
// engine survives only if the pending stop was cancelled. The second round starts a fresh five
// seconds: still running at 4.9 s, stopped at 5.1 s.
TEST_F(AudioHostTest, IdleStopAfterFiveSecondsAndDemandWithinKeepsTheEngine) {
  make(AudioMode::output);
  host->start();
  EXPECT_FALSE(host->outputEngineRunning()) << "waits for the first demand";
  host->setOutputDemand(true);
  EXPECT_TRUE(host->outputEngineRunning());
  host->setOutputDemand(false);
  settle();
  loop.advance(4.9);
  host->setOutputDemand(true);
  settle();
  loop.advance(1);
  EXPECT_TRUE(host->outputEngineRunning());
  EXPECT_EQ(count("[ses] çıkış başladı"), 1) << "the running engine is kept";

  // 1000 frames are above the 960 needed for priming, so the pump really reads from the ring.
  // Whatever it leaves must be gone after the idle stop.
  int16_t frames[2 * 1000] = {};
  host->outRing()->write(frames, 1000);
  audio::AudioHardware::shared().pumpOutput(1);
  host->setOutputDemand(false);
  settle();
  loop.advance(4.9);
  EXPECT_TRUE(host->outputEngineRunning());
  loop.advance(0.2);
  EXPECT_FALSE(host->outputEngineRunning());
  EXPECT_EQ(count("[ses] çıkış boşta; host motoru durduruldu"), 1);
  EXPECT_EQ(host->outRing()->availableFrames(), 0);
  EXPECT_FALSE(host->outRing()->consumerReady());
}

// The ring counts as having a ready consumer although no engine runs. Demand is lowered and raised
// again to trigger the retry; only one failure was scripted, so that one succeeds.
TEST_F(AudioHostTest, AFailedStartMarksTheRingReadyAndTheNextDemandRetries) {
  make(AudioMode::output);
  audio::AudioHardware::shared().failNextStarts(1, "aygıt meşgul");
  host->start();
  host->setOutputDemand(true);
  EXPECT_FALSE(host->outputEngineRunning());
  EXPECT_TRUE(host->outRing()->consumerReady());
  EXPECT_EQ(count("[ses] UYARI: ses çıkışı başlatılamadı: aygıt meşgul"), 1);
  host->setOutputDemand(false);
  host->setOutputDemand(true);
  EXPECT_TRUE(host->outputEngineRunning());
}

// Two start lines are the first start and the restart, and one started engine shows that the old
// one was stopped. When the restart fails the count must fall to 0, or later demand would be taken
// as already served.
TEST_F(AudioHostTest, ConfigurationChangeRestartsAndAFailedRestartIsNotReportedRunning) {
  make(AudioMode::output);
  host->start();
  host->setOutputDemand(true);
  ASSERT_TRUE(host->outputEngineRunning());
  audio::AudioHardware::shared().postConfigurationChange();
  settle();
  EXPECT_EQ(count("[ses] ses aygıtı değişti; yeniden başlatılıyor"), 1);
  EXPECT_EQ(count("[ses] çıkış başladı"), 2);
  EXPECT_EQ(audio::AudioHardware::shared().startedEngines(), 1);

  audio::AudioHardware::shared().failNextStarts(1, "yok");
  audio::AudioHardware::shared().postConfigurationChange();
  settle();
  EXPECT_EQ(count("[ses] UYARI: ses çıkışı başlatılamadı: yok"), 1);
  EXPECT_FALSE(host->outputEngineRunning()) << "the stopped engine is not kept as running";
  EXPECT_EQ(audio::AudioHardware::shared().startedEngines(), 0);
  host->setOutputDemand(false);
  host->setOutputDemand(true);
  EXPECT_TRUE(host->outputEngineRunning()) << "the next demand retries";
}

// The report is produced on the loop after the render, hence the short advance. In the second half
// the engine is started again but never pumped; demand stays on, so the 5.1 s lead to the warning
// and not to an idle stop.
TEST_F(AudioHostTest, FirstRenderIsReportedAndAMissingOneWarnsAfterFiveSeconds) {
  make(AudioMode::output);
  host->start();
  host->setOutputDemand(true);
  settle();
  audio::AudioHardware::shared().pumpOutput(1);
  loop.advance(0.01);
  EXPECT_EQ(count("[ses] çıkış ilk render: kurulumdan "), 1);

  host->setOutputDemand(false);
  settle();
  loop.advance(5.1);  // idle stop resets the ring
  host->setOutputDemand(true);
  settle();
  loop.advance(5.1);
  EXPECT_EQ(count("[ses] UYARI: çıkış motoru 5 sn'de render etmedi"), 1);
}

// The scripted answer matters only for notDetermined: the restricted case carries the answer true
// and is still refused. Each refusal is logged once and the microphone does not start.
TEST_F(AudioHostTest, MicrophonePermissionPaths) {
  struct Case {
    audio::AuthorizationStatus status;
    bool answer;
    std::vector<std::string> lines;
  } cases[] = {
      {audio::AuthorizationStatus::authorized, true,
       {"[ses] mikrofon başladı: 1 ch, 48000 Hz, Float32, non-interleaved"}},
      {audio::AuthorizationStatus::notDetermined, true,
       {"[ses] mikrofon başladı: 1 ch, 48000 Hz, Float32, non-interleaved"}},
      {audio::AuthorizationStatus::notDetermined, false,
       {"[ses] mikrofon izni verilmedi; konuk sessizlik alacak"}},
      {audio::AuthorizationStatus::restricted, true,
       {"[ses] mikrofon izni yok (Sistem Ayarları > Gizlilik ve Güvenlik > Mikrofon); konuk "
        "sessizlik alacak"}},
  };
  for (const Case& c : cases) {
    auto& hw = audio::AudioHardware::shared();
    hw.reset();
    hw.setClocked(false);
    hw.setAuthorizationStatus(c.status);
    hw.setScriptedAnswer(c.answer);
    lines.clear();
    make(AudioMode::input);
    host->start();
    // Waits in real time, up to about two seconds, because the permission answer may arrive
    // outside the queue that log() waits for. It ends as soon as enough lines are there; the
    // comparison below judges their text.
    for (int i = 0; i < 2000 && log().size() < c.lines.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(log(), c.lines);
    host->stop();
  }
  // A device with rate 0 and no channels stands for a missing microphone. Permission is granted
  // here, so the line can only be about the device.
  audio::AudioHardware::shared().setInputDevice({0, 0, 512, "", nullptr});
  audio::AudioHardware::shared().setAuthorizationStatus(audio::AuthorizationStatus::authorized);
  lines.clear();
  make(AudioMode::input);
  host->start();
  EXPECT_EQ(log(), (std::vector<std::string>{"[ses] mikrofon aygıtı yok"}));
}

// Idle stop is on and no demand comes, so the engine stays off while the guest side fills the
// ring: 100 frames in, 0 out.
TEST_F(AudioHostTest, StatisticsLinesOnTheTimer) {
  AudioHost::Settings s;
  s.statsInterval = 2;
  make(AudioMode::output, s);
  host->start();
  settle();
  int16_t frames[2 * 100] = {};
  // One sample at half of full scale sets the peak: 20 * log10(16384 / 32768) is -6.0 dBFS.
  frames[0] = 16384;
  host->outRing()->write(frames, 100);
  loop.advance(2);
  loop.advance(2);  // nothing moved: no line
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[ses-stats] 2 sn: konuk→halka 100 çerçeve, CoreAudio'ya 0 çerçeve, taşma 0, "
                       "eksik 0, tepe 16384 (-6.0 dBFS), toplam yazılan 100 / çalınan 0, motor kapalı"}));
}

// Without a previous reading a line is made even when all counters are zero. After that it takes
// movement: the same numbers give none, and neither does a growing underrun alone, while written
// frames going from 10 to 20 do. A peak of 32768 is full scale, 0.0 dBFS.
TEST(AudioHostStats, StatsLineRules) {
  AudioRing::Stats zero;
  auto line = AudioHost::statsLine(std::nullopt, zero, true, 1);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("tepe 0 (sessiz)"), std::string::npos);
  EXPECT_NE(line->find("motor açık"), std::string::npos);
  AudioRing::Stats cur{10, 5, 0, 0, 32768};
  EXPECT_FALSE(AudioHost::statsLine(cur, cur, true, 1));
  AudioRing::Stats underrunOnly = cur;
  underrunOnly.underrunFrames = 7;
  EXPECT_FALSE(AudioHost::statsLine(cur, underrunOnly, true, 1));
  AudioRing::Stats more{20, 5, 0, 0, 32768};
  EXPECT_NE(AudioHost::statsLine(cur, more, true, 1)->find("(0.0 dBFS)"), std::string::npos);
}

// The scratch buffer holds one chunk of interleaved stereo, so a request for 10000 frames is
// served as 4096, 4096 and 1808. The outputs start at 9, a value render never produces here, so
// untouched samples would show.
TEST(AudioHostRender, ChunksOf4096AndThePrimingRule) {
  AudioRing ring(20000, 2);
  std::vector<int16_t> scratch(2 * AudioHost::kRenderChunk);
  AudioHost::RenderContext ctx{&ring, scratch.data()};
  std::vector<float> left(10000, 9), right(10000, 9);
  audio::AudioBufferList list;
  list.numberBuffers = 2;
  list.buffers[0] = {1, 40000, left.data()};
  list.buffers[1] = {1, 40000, right.data()};
  bool silence = false;
  // Before 960 frames are buffered: silence, flag set, no underrun.
  std::vector<int16_t> some(2 * 500, 100);
  ring.write(some.data(), 500);
  AudioHost::render(ctx, silence, 10000, list);
  EXPECT_TRUE(silence);
  EXPECT_EQ(left[0], 0.0f);
  EXPECT_EQ(ring.underrunFrames(), 0);
  // 5000 frames: the first chunk takes 4096, the second 904 and comes up short (unpriming), so
  // the third chunk of 1808 waits: the underrun is 4096 - 904, not 10000 - 5000.
  std::vector<int16_t> frames(2 * 4500);
  // Left counts up and right counts down, so a swapped channel or a lost frame changes the values.
  // The 500 frames refused earlier are still in the ring and come out first, which puts frame 4499
  // at index 4999.
  for (int i = 0; i < 4500; ++i) {
    frames[2 * i] = static_cast<int16_t>(i);
    frames[2 * i + 1] = static_cast<int16_t>(-i);
  }
  ring.write(frames.data(), 4500);
  silence = false;
  AudioHost::render(ctx, silence, 10000, list);
  EXPECT_FALSE(silence);
  EXPECT_EQ(ring.underrunFrames(), 4096 - 904);
  EXPECT_EQ(left[0], 100.0f / 32768.0f);
  EXPECT_EQ(left[4999], 4499.0f / 32768.0f);
  EXPECT_EQ(right[4999], -4499.0f / 32768.0f);
  EXPECT_EQ(left[5000], 0.0f);
  // A third buffer takes the right channel; a buffer without memory is skipped.
  std::vector<float> third(10, 9);
  list.numberBuffers = 3;
  list.buffers[1].data = nullptr;
  list.buffers[2] = {1, 40, third.data()};
  // The short read unprimed the ring and left it empty, so 1000 new frames are needed to pass 960
  // again.
  ring.write(frames.data(), 1000);
  silence = false;
  AudioHost::render(ctx, silence, 10, list);
  EXPECT_EQ(third[5], -5.0f / 32768.0f);
  silence = false;
  // A request for no frames delivers no sound, so it is flagged as silence.
  AudioHost::render(ctx, silence, 0, list);
  EXPECT_TRUE(silence);
}

// Shows that the counter used by the end-to-end tests does count, so that a result of 0 there
// means something.
TEST(AllocationCounterTest, CountsOnlyArmedThreads) {
  if (!testing::allocationCounterAvailable())
    GTEST_SKIP() << "ThreadSanitizer's runtime keeps the global allocation functions";
  testing::resetArmedAllocations();
  testing::armAllocationCounter(true);
  auto* p = new std::vector<int>(10);
  testing::armAllocationCounter(false);
  delete p;
  // At least 1, not an exact number, since the vector object and its elements can be separate
  // allocations. The value is kept because the later unarmed allocation must leave it unchanged.
  int64_t armed = testing::armedAllocations();
  EXPECT_GE(armed, 1);
  auto q = std::make_unique<int>(1);
  EXPECT_EQ(testing::armedAllocations(), armed);
}

}  // namespace
}  // namespace davoz
