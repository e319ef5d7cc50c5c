/*
 * Connects the guest's audio rings to the host's output and input engines. Playback goes from
 * outRing_ through render to the output engine; the microphone goes through capture and the
 * resampler into inRing_. Engines, observers, the stats timer and the demand flag are changed on
 * the serial queue, which orders starts, stops and device changes without a lock; the destructor
 * is the exception. The two callbacks run on the engines' side and use just the raw pointers in
 * their context, so an engine has to be stopped before what its context points to is replaced or
 * freed.
 */
#include "vmm/audio/AudioHost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/Clock.h"
#include "base/Log.h"
#include "vmm/audio/AudioConvert.h"

namespace davoz {

namespace {

// In frames at 48000 per second; the rings and scratch buffers hold two samples for each frame.
constexpr int64_t kOutRingFrames = 192000;  // 4 s
constexpr int64_t kInRingFrames = 24000;    // 0.5 s
constexpr int64_t kInScratchFrames = 4104;
// 1000 polls of 5 ms make the 5 seconds named in the warning of watchFirstRender.
constexpr int kFirstRenderAttempts = 1000;
constexpr double kFirstRenderPoll = 0.005;

double millisSince(uint64_t t0) { return double(base::hostTicks() - t0) / 1e6; }

std::string format(const char* fmt, double v) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, v);
  return text;
}

}  // namespace

std::shared_ptr<AudioHost> AudioHost::make(AudioMode mode, Settings settings) {
  return std::shared_ptr<AudioHost>(new AudioHost(mode, settings));
}

AudioHost::AudioHost(AudioMode mode, Settings settings)
    : mode_(mode),
      settings_(settings),
      queue_(runloop::DispatchQueue::makeSerial("kelto.audio-host", base::QoS::userInitiated)),
      outScratch_(std::make_unique<int16_t[]>(2 * kRenderChunk)),
      inScratch_(std::make_unique<int16_t[]>(2 * kInScratchFrames)) {
  // A ring exists just for the directions the mode has. Later methods test the pointer instead of
  // the mode, so a null ring means that the direction is off.
  if (AudioModes::hasOutput(mode)) outRing_ = std::make_shared<AudioRing>(kOutRingFrames, 2);
  if (AudioModes::hasInput(mode)) inRing_ = std::make_shared<AudioRing>(kInRingFrames, 2);
}

// Queue blocks hold a strong reference while they run, so the last one can go away on the queue
// itself. The teardown is therefore done directly and not through stop(), which waits for the
// queue. Stopping the engines here comes before the members their callbacks point to are
// destroyed.
AudioHost::~AudioHost() {
  auto& center = notify::NotificationCenter::defaultCenter();
  if (outObserver_) center.removeObserver(*outObserver_);
  if (inObserver_) center.removeObserver(*inObserver_);
  if (statsTimer_) statsTimer_->cancel();
  if (outStopWork_) outStopWork_->cancel();
  if (outEngine_) outEngine_->stop();
  if (inEngine_) inEngine_->stop();
}

// ---- Real-time callbacks ----------------------------------------------------------------------

void AudioHost::render(const RenderContext& ctx, bool& isSilence, uint32_t frameCount,
                       audio::AudioBufferList& buffers) {
  if (frameCount == 0) {
    isSilence = true;
    return;
  }
  int64_t total = 0;
  // The scratch buffer holds kRenderChunk frames, so a larger request is served in pieces, with
  // start as the offset into the output buffers.
  for (uint32_t start = 0; start < frameCount; start += kRenderChunk) {
    uint32_t chunk = std::min(kRenderChunk, frameCount - start);
    total += ctx.ring->readForPlayback(ctx.scratch, chunk, primeFrames);
    for (uint32_t b = 0; b < buffers.numberBuffers; ++b) {
      auto* out = static_cast<float*>(buffers.buffers[b].data);
      if (!out) continue;
      // The output has one buffer per channel. Buffer 0 gets the left samples, buffer 1 the right
      // ones, and further buffers repeat the right.
      const uint32_t channel = std::min<uint32_t>(b, 1);
      for (uint32_t j = 0; j < chunk; ++j) {
        // Dividing by 32768 keeps the range within -1 to just below 1: -32768 gives -1.0 and 16384
        // gives 0.5.
        out[start + j] = float(ctx.scratch[2 * j + channel]) * (1.0f / 32768.0f);
      }
    }
  }
  // Silence is reported when the ring gave no frames in the whole call; one chunk with data is
  // enough to leave the flag alone.
  if (total == 0) isSilence = true;
}

void AudioHost::capture(const CaptureContext& ctx, uint32_t frameCount,
                        const audio::AudioBufferList& buffers) {
  if (buffers.numberBuffers < 1 || !buffers.buffers[0].data) return;
  const auto* left = static_cast<const float*>(buffers.buffers[0].data);
  // A mono device, or a missing second buffer, feeds the left samples to both sides.
  const float* right = left;
  if (ctx.twoChannels && buffers.numberBuffers > 1 && buffers.buffers[1].data) {
    right = static_cast<const float*>(buffers.buffers[1].data);
  }
  // Input is cut into chunks to bound what the resampler produces per call, since its output goes
  // to a fixed scratch buffer.
  for (uint32_t start = 0; start < frameCount; start += kCaptureChunk) {
    uint32_t chunk = std::min(kCaptureChunk, frameCount - start);
    int64_t produced = ctx.resampler->process(left + start, right + start, chunk, ctx.scratch,
                                              kCaptureMaxOut);
    ctx.ring->write(ctx.scratch, produced);
  }
}

// ---- Queue work -------------------------------------------------------------------------------

void AudioHost::start() {
  // Blocks hold a weak reference, so queued work does not keep the host alive. The timer handler
  // needs this too: the host owns the timer, and a strong capture would form a cycle.
  std::weak_ptr<AudioHost> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->outRing_) {
      // The check for an existing timer keeps a repeated start from adding a second one.
      if (self->settings_.statsInterval >= 1 && !self->statsTimer_) {
        auto timer = runloop::DispatchSource::makeTimerSource(self->queue_);
        timer->setEventHandler([weak] {
          if (auto s = weak.lock()) s->statsTick();
        });
        double interval = double(self->settings_.statsInterval);
        timer->schedule(interval, interval, 0);
        timer->resume();
        self->statsTimer_ = timer;
      }
      // Without idle stop the output counts as wanted from here on and setOutputDemand does
      // nothing. With it, the engine waits for the first demand.
      if (!self->settings_.idleStopEnabled) {
        self->outDemand_ = true;
        self->startOutput();
      }
    }
    if (self->inRing_) self->startInputIfPermitted();
  });
}

void AudioHost::setOutputDemand(bool demand) {
  if (!outRing_ || !settings_.idleStopEnabled) return;
  std::weak_ptr<AudioHost> weak = weak_from_this();
  queue_->async([weak, demand] {
    if (auto self = weak.lock()) self->applyOutputDemand(demand);
  });
}

void AudioHost::stop() {
  // Waits until the queue has done the work, so both engines are stopped on return. It must not be
  // called from a block on the same queue.
  queue_->sync([this] { stopOnQueue(); });
}

void AudioHost::stopOnQueue() {
  if (outStopWork_) outStopWork_->cancel();
  outStopWork_.reset();
  // Cleared so that a device-change block already queued does not restart the output.
  outDemand_ = false;
  if (statsTimer_) statsTimer_->cancel();
  statsTimer_.reset();
  if (outEngine_) outEngine_->stop();
  if (inEngine_) inEngine_->stop();
  outEngine_.reset();
  inEngine_.reset();
}

bool AudioHost::outputEngineRunning() {
  return queue_->syncValue<bool>([this] { return outEngine_ != nullptr; });
}

notify::ObserverToken AudioHost::observe(const std::shared_ptr<audio::AudioEngine>& engine,
                                         bool output) {
  std::weak_ptr<AudioHost> weak = weak_from_this();
  auto queue = queue_;
  return notify::NotificationCenter::defaultCenter().addObserver(
      audio::kEngineConfigurationChange, engine.get(), nullptr,
      [weak, queue, output](const notify::Notification&) {
        queue->async([weak, output] {
          auto self = weak.lock();
          if (!self) return;
          self->logger_->info(base::LogTag::audio, "ses aygıtı değişti; yeniden başlatılıyor");
          if (output) {
            // By the time this runs the output may have been stopped as idle, and then it must
            // stay off.
            if (self->outDemand_ && self->outEngine_) self->startOutput();
          } else {
            self->startInput();
          }
        });
      });
}

void AudioHost::startOutput() {
  // The old engine stops first because the new one reads the same ring and uses the same scratch
  // buffer.
  if (outEngine_) outEngine_->stop();
  const uint64_t t0 = base::hostTicks();
  if (settings_.testStartDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.testStartDelayMs));
  }
  auto fmt = audio::AudioFormat::standard(sampleRate, 2);
  if (!fmt) {
    outRing_->markConsumerReady();
    return;
  }
  auto engine = std::make_shared<audio::AudioEngine>();
  RenderContext ctx{outRing_.get(), outScratch_.get()};
  auto source = std::make_shared<audio::AudioSourceNode>(
      *fmt, [ctx](bool& silence, const audio::AudioTimeStamp&, uint32_t frames,
                  audio::AudioBufferList& buffers) {
        render(ctx, silence, frames, buffers);
        return 0;
      });
  try {
    engine->attach(source);
    engine->connect(source, engine->mainMixerNode(), *fmt);
    engine->prepare();
    engine->start();
  } catch (const audio::AudioEngineError& e) {
    // With the flag set the controller's backlog returns to its steady limit, so a silent
    // host does not hold 3 s of guest audio.
    outRing_->markConsumerReady();
    logger_->info(base::LogTag::audio, "UYARI: ses çıkışı başlatılamadı: " + e.localizedDescription());
    // The previous engine was stopped above; keeping it recorded would report a running engine
    // that plays nothing and stop every later demand from retrying.
    if (outEngine_) {
      outEngine_.reset();
      if (outObserver_) notify::NotificationCenter::defaultCenter().removeObserver(*outObserver_);
      outObserver_.reset();
    }
    return;
  }
  outEngine_ = engine;
  // The old observer is bound to the previous engine, so it is replaced together with it.
  if (outObserver_) notify::NotificationCenter::defaultCenter().removeObserver(*outObserver_);
  outObserver_ = observe(engine, true);
  auto desc = engine->outputNode()->outputFormat(0);
  logger_->info(base::LogTag::audio, "çıkış başladı: " + (desc ? desc->description() : std::string()) +
                                         "; start() " + format("%.1f", millisSince(t0)) + " ms");
  watchFirstRender(outRing_, engine, t0, 0);
}

void AudioHost::watchFirstRender(std::shared_ptr<AudioRing> ring,
                                 std::shared_ptr<audio::AudioEngine> engine, uint64_t t0,
                                 int attempt) {
  // A replaced or stopped engine ends its own polling here; the start of its successor begins a
  // new series.
  if (outEngine_ != engine) return;
  if (ring->consumerReady()) {
    logger_->info(base::LogTag::audio, format("çıkış ilk render: kurulumdan %.0f ms", millisSince(t0)));
    return;
  }
  if (attempt >= kFirstRenderAttempts) {
    logger_->info(base::LogTag::audio, "UYARI: çıkış motoru 5 sn'de render etmedi");
    return;
  }
  std::weak_ptr<AudioHost> weak = weak_from_this();
  // Held weakly between polls, so that waiting does not prolong the engine's life.
  std::weak_ptr<audio::AudioEngine> weakEngine = engine;
  queue_->asyncAfter(kFirstRenderPoll, [weak, ring, weakEngine, t0, attempt] {
    auto self = weak.lock();
    auto e = weakEngine.lock();
    if (self && e) self->watchFirstRender(ring, e, t0, attempt + 1);
  });
}

void AudioHost::applyOutputDemand(bool demand) {
  outDemand_ = demand;
  // A new demand cancels the pending stop, so a short gap in playback keeps the engine running.
  // Repeated calls with false start the delay over.
  if (outStopWork_) outStopWork_->cancel();
  outStopWork_.reset();
  if (demand) {
    if (!outEngine_) startOutput();
    return;
  }
  std::weak_ptr<AudioHost> weak = weak_from_this();
  outStopWork_ = queue_->asyncAfter(idleStopDelay, [weak] {
    if (auto self = weak.lock()) self->stopIdleOutput();
  });
}

void AudioHost::stopIdleOutput() {
  outStopWork_.reset();
  // Demand is checked again here because it may have returned since the stop was scheduled.
  if (outDemand_ || !outEngine_) return;
  outEngine_->stop();
  outEngine_.reset();
  // Reset after the engine has stopped, since render reads from this ring.
  outRing_->reset();
  if (outObserver_) notify::NotificationCenter::defaultCenter().removeObserver(*outObserver_);
  outObserver_.reset();
  logger_->info(base::LogTag::audio, "çıkış boşta; host motoru durduruldu");
}

void AudioHost::startInputIfPermitted() {
  switch (audio::CaptureDevice::authorizationStatus()) {
    case audio::AuthorizationStatus::authorized: startInput(); break;
    case audio::AuthorizationStatus::notDetermined: {
      std::weak_ptr<AudioHost> weak = weak_from_this();
      auto queue = queue_;
      audio::CaptureDevice::requestAccess([weak, queue](bool granted) {
        auto self = weak.lock();
        if (!self) return;
        if (granted) {
          // The answer may arrive on another thread, so the start is moved to the queue.
          queue->async([weak] {
            if (auto s = weak.lock()) s->startInput();
          });
        } else {
          self->logger_->info(base::LogTag::audio, "mikrofon izni verilmedi; konuk sessizlik alacak");
        }
      });
      break;
    }
    case audio::AuthorizationStatus::restricted:
    case audio::AuthorizationStatus::denied:
      logger_->info(base::LogTag::audio,
                    "mikrofon izni yok (Sistem Ayarları > Gizlilik ve Güvenlik > Mikrofon); konuk sessizlik alacak");
      break;
  }
}

void AudioHost::startInput() {
  if (!inRing_) return;
  // Must come before resampler_ is replaced below: the old engine's context points to the
  // resampler that is freed there.
  if (inEngine_) inEngine_->stop();
  auto engine = std::make_shared<audio::AudioEngine>();
  auto fmt = engine->inputNode()->outputFormat(0);
  // Written as a negated comparison so that a NaN rate is refused along with zero and negative
  // ones.
  if (!fmt || !(fmt->sampleRate > 0) || fmt->channelCount == 0) {
    logger_->info(base::LogTag::audio, "mikrofon aygıtı yok");
    return;
  }
  // Built anew for each start, because the device rate can change; a 44100 Hz microphone is
  // brought to the ring's rate.
  resampler_ = std::make_unique<LinearResampler>(fmt->sampleRate, sampleRate);
  CaptureContext ctx{fmt->channelCount >= 2, resampler_.get(), inScratch_.get(), inRing_.get()};
  auto sink = std::make_shared<audio::AudioSinkNode>(
      [ctx](const audio::AudioTimeStamp&, uint32_t frames, const audio::AudioBufferList& buffers) {
        capture(ctx, frames, buffers);
        return 0;
      });
  try {
    engine->attach(sink);
    engine->connect(engine->inputNode(), sink, *fmt);
    engine->prepare();
    engine->start();
  } catch (const audio::AudioEngineError& e) {
    logger_->info(base::LogTag::audio, "UYARI: mikrofon başlatılamadı: " + e.localizedDescription());
    return;
  }
  inEngine_ = engine;
  if (inObserver_) notify::NotificationCenter::defaultCenter().removeObserver(*inObserver_);
  inObserver_ = observe(engine, false);
  logger_->info(base::LogTag::audio, "mikrofon başladı: " + fmt->description());
}

void AudioHost::statsTick() {
  // Needs outRing_, which holds because start creates the timer just when that ring exists.
  AudioRing::Stats cur = outRing_->takeStats();
  if (auto line = statsLine(lastStats_, cur, outEngine_ != nullptr, settings_.statsInterval)) {
    logger_->info(base::LogTag::none, *line);  // the line carries its own tag
  }
  lastStats_ = cur;
}

std::optional<std::string> AudioHost::statsLine(const std::optional<AudioRing::Stats>& prev,
                                                const AudioRing::Stats& cur, bool engineOn,
                                                int64_t intervalSec) {
  // Without a previous reading the counters are compared with zero and a line is produced even if
  // nothing moved. Later, unchanged written, read and overrun counts give no line; a change in
  // underruns alone does not bring one.
  AudioRing::Stats p = prev.value_or(AudioRing::Stats{});
  if (prev && p.writtenFrames == cur.writtenFrames && p.readFrames == cur.readFrames &&
      p.overrunFrames == cur.overrunFrames) {
    return std::nullopt;
  }
  // A peak of 0 is handled apart because its logarithm is minus infinity. 16384 gives 20 *
  // log10(0.5), about -6.0 dBFS.
  std::string level = cur.peak < 1
                          ? "sessiz"
                          : format("%.1f dBFS", 20.0 * std::log10(double(cur.peak) / 32768.0));
  auto n = [](int64_t v) { return std::to_string(v); };
  return "[ses-stats] " + n(intervalSec) + " sn: konuk→halka " +
         n(cur.writtenFrames - p.writtenFrames) + " çerçeve, CoreAudio'ya " +
         n(cur.readFrames - p.readFrames) + " çerçeve, taşma " +
         n(cur.overrunFrames - p.overrunFrames) + ", eksik " +
         n(cur.underrunFrames - p.underrunFrames) + ", tepe " + n(cur.peak) + " (" + level +
         "), toplam yazılan " + n(cur.writtenFrames) + " / çalınan " + n(cur.readFrames) +
         ", motor " + (engineOn ? "açık" : "kapalı");
}

}  // namespace davoz
