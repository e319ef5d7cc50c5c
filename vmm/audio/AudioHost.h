#pragma once
// The host side of the guest's HD Audio device: plays the output ring through the platform audio
// engine and fills the input ring from the microphone. Everything that starts, stops or replaces
// an engine runs on the serial queue "kelto.audio-host"; the real-time render and capture
// callbacks touch only a ring, a preallocated scratch buffer and (capture) the resampler, and
// allocate nothing.
//
// The output engine starts on the guest's first output demand and stops 5 s after the demand
// ends; a device configuration change restarts the engine concerned; an optional statistics
// line reports the output ring's traffic. start(), setOutputDemand() post to the queue;
// stop() and outputEngineRunning() wait for it and must not be called from it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Log.h"
#include "platform/audio/AudioEngine.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"
#include "vmm/audio/AudioMode.h"
#include "vmm/audio/AudioRing.h"
#include "vmm/audio/LinearResampler.h"

namespace davoz {

class AudioHost : public std::enable_shared_from_this<AudioHost> {
 public:
  static constexpr double sampleRate = 48000.0;
  static constexpr int64_t primeFrames = 960;  // 20 ms
  static constexpr double idleStopDelay = 5.0;
  static constexpr uint32_t kRenderChunk = 4096;
  static constexpr uint32_t kCaptureChunk = 512;
  static constexpr int64_t kCaptureMaxOut = 4096;

  // The engine's switches, read by AudioSettings.
  struct Settings {
    bool idleStopEnabled = true;   // output stops while the guest plays nothing
    int64_t statsInterval = 0;     // seconds between statistics lines; off below 1
    int64_t testStartDelayMs = 0;  // milliseconds each output start waits first (tests)
    bool operator==(const Settings&) const = default;
  };

  // What the render callback captures.
  struct RenderContext {
    AudioRing* ring;
    int16_t* scratch;  // kRenderChunk stereo frames
  };
  // What the capture callback captures.
  struct CaptureContext {
    bool twoChannels;
    LinearResampler* resampler;
    int16_t* scratch;  // kCaptureMaxOut + 8 stereo frames
    AudioRing* ring;
  };
  static void render(const RenderContext& ctx, bool& isSilence, uint32_t frameCount,
                     audio::AudioBufferList& buffers);
  static void capture(const CaptureContext& ctx, uint32_t frameCount,
                      const audio::AudioBufferList& buffers);

  // "[ses-stats] ..." or none when nothing moved.
  static std::optional<std::string> statsLine(const std::optional<AudioRing::Stats>& prev,
                                              const AudioRing::Stats& cur, bool engineOn,
                                              int64_t intervalSec);

  static std::shared_ptr<AudioHost> make(AudioMode mode, Settings settings);
  ~AudioHost();

  void start();
  void setOutputDemand(bool demand);
  void stop();
  bool outputEngineRunning();

  AudioMode mode() const { return mode_; }
  const std::shared_ptr<AudioRing>& outRing() const { return outRing_; }
  const std::shared_ptr<AudioRing>& inRing() const { return inRing_; }

  // Where the "[ses] " lines go, each without its newline (standard error by default); set
  // before start(). Tests capture the lines with it.
  void setLogSink(std::function<void(const std::string&)> sink) { logger_ = base::Logger::toLines(std::move(sink)); }

 private:
  AudioHost(AudioMode mode, Settings settings);
  void startOutput();
  void watchFirstRender(std::shared_ptr<AudioRing> ring,
                        std::shared_ptr<audio::AudioEngine> engine, uint64_t t0, int attempt);
  void applyOutputDemand(bool demand);
  void stopIdleOutput();
  void startInputIfPermitted();
  void startInput();
  void statsTick();
  notify::ObserverToken observe(const std::shared_ptr<audio::AudioEngine>& engine, bool output);
  void stopOnQueue();

  const AudioMode mode_;
  const Settings settings_;
  std::shared_ptr<AudioRing> outRing_;
  std::shared_ptr<AudioRing> inRing_;
  std::shared_ptr<runloop::DispatchQueue> queue_;
  // Fields below belong to queue_.
  std::shared_ptr<audio::AudioEngine> outEngine_;
  std::shared_ptr<audio::AudioEngine> inEngine_;
  std::optional<notify::ObserverToken> outObserver_;
  std::optional<notify::ObserverToken> inObserver_;
  std::unique_ptr<int16_t[]> outScratch_;
  std::unique_ptr<int16_t[]> inScratch_;
  std::unique_ptr<LinearResampler> resampler_;
  bool outDemand_ = false;
  std::shared_ptr<runloop::WorkItem> outStopWork_;
  std::shared_ptr<runloop::DispatchSource> statsTimer_;
  std::optional<AudioRing::Stats> lastStats_;
  std::shared_ptr<base::Logger> logger_ = base::Logger::processShared();
};

}  // namespace davoz
