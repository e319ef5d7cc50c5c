/*
 * Turns connected nodes into running device streams: connect records the mixer's source and the
 * input's sink, and start builds an Output and an Input from them. Each call of renderOne or
 * captureOne then moves one block between a node's callback and a Pulse stream, a WAV file or a
 * simulated device. The calls come from runDevice on a device thread or from the hardware's pumps,
 * and blockLock_ keeps them from overlapping. A working Pulse stream paces its thread; otherwise
 * runDevice sleeps until the next block is due.
 */
#include "platform/audio/AudioEngine.h"

#include <algorithm>
#include <cmath>

#include "base/Thread.h"

namespace audio {

AudioEngine::AudioEngine()
    : mixer_(std::make_shared<AudioMixerNode>()),
      input_(std::make_shared<AudioInputNode>()),
      output_(std::make_shared<AudioOutputNode>()) {}

// The hardware holds a raw pointer to a started engine and the device threads use its members, so
// both must be gone before the members are.
AudioEngine::~AudioEngine() { stop(); }

void AudioEngine::attach(std::shared_ptr<AudioNode> node) { attached_.push_back(std::move(node)); }

void AudioEngine::connect(const std::shared_ptr<AudioNode>& from,
                          const std::shared_ptr<AudioNode>& to, std::optional<AudioFormat> format) {
  auto known = [&](const std::shared_ptr<AudioNode>& n) {
    return n == mixer_ || n == input_ || n == output_ ||
           std::find(attached_.begin(), attached_.end(), n) != attached_.end();
  };
  // Checked before anything is changed, so a refused connection leaves the earlier ones as they
  // were.
  if (!known(from) || !known(to)) throw AudioEngineError("node is not attached to the engine");
  if (format) to->connectedFormat_ = format;
  // A node that is not a source casts to null, and start then builds no output. A later connection
  // replaces this one, but a running engine keeps the source that start copied.
  if (to == mixer_) mixerSource_ = std::dynamic_pointer_cast<AudioSourceNode>(from);
  if (from == input_) inputSink_ = std::dynamic_pointer_cast<AudioSinkNode>(to);
}

void AudioEngine::prepare() { prepared_ = true; }

void AudioEngine::start() {
  if (running_) return;
  AudioHardware& hw = AudioHardware::shared();
  // Comes before any change of state, so after a scripted failure the engine is still stopped and
  // start can be called again.
  if (auto failure = hw.takeStartFailure()) throw AudioEngineError(*failure);
  if (!prepared_) prepare();
  // The hardware's settings are read before the block lock: its pump takes its own lock and then
  // ours, so ours never waits for its.
  const OutputDevice outDev = hw.outputDevice();
  const InputDevice inDev = hw.inputDevice();
  const bool system = hw.systemDeviceAvailable();
  const std::string server = system ? hw.systemServer() : std::string();
  const bool clocked = hw.clocked();
  {
    std::lock_guard<std::mutex> g(blockLock_);
    // Clears what an earlier run left behind; the new Output and Input count their frames from 0
    // again.
    out_.reset();
    in_.reset();
    if (mixerSource_) {
      Output o;
      o.source = mixerSource_;
      // Rate and channel count come from the source node; only the block size and the WAV path are
      // taken from the output device.
      o.format = *mixerSource_->outputFormat(0);
      o.blockFrames = outDev.blockFrames;
      // Every buffer exists before the first block, so rendering allocates nothing.
      o.planar.assign(size_t{o.blockFrames} * o.format.channelCount, 0.0f);
      o.interleaved.assign(o.planar.size(), 0.0f);
      if (system) {
        // A server that refuses the stream leaves the engine on the simulated device.
        std::string error;
        o.system = pulse::Stream::open(server, pulse::Stream::Direction::playback, o.format.sampleRate,
                                       o.format.channelCount, o.blockFrames, "output", error);
      }
      if (!o.system && !outDev.wavPath.empty()) {
        o.sink = WAVWriter::create(outDev.wavPath, static_cast<uint32_t>(o.format.sampleRate),
                                   o.format.channelCount);
        if (!o.sink) throw AudioEngineError("cannot open the output sink " + outDev.wavPath);
      }
      out_ = std::move(o);
    }
    if (inputSink_) {
      const InputDevice& dev = inDev;
      // Without an input device in_ stays empty and start still succeeds; the sink node just
      // receives no blocks.
      if (dev.sampleRate > 0 && dev.channels > 0) {
        Input i;
        i.sink = inputSink_;
        i.device = dev;
        i.blockFrames = dev.blockFrames;
        if (system) {
          std::string error;
          i.system = pulse::Stream::open(server, pulse::Stream::Direction::record, dev.sampleRate,
                                         dev.channels, i.blockFrames, "input", error);
        }
        if (!i.system && !dev.wavPath.empty()) {
          i.file = readWAV(dev.wavPath);
          // A file without samples is refused because captureOne loops with a modulo by the file's
          // frame count.
          if (!i.file || i.file->samples.empty()) {
            throw AudioEngineError("cannot read the input source " + dev.wavPath);
          }
        }
        i.planar.assign(size_t{i.blockFrames} * dev.channels, 0.0f);
        i.interleaved.assign(i.planar.size(), 0.0f);
        in_ = std::move(i);
      }
    }
  }
  // An earlier stop left this true, which would end the new threads at once.
  stopping_ = false;
  running_ = true;
  // Done after blockLock_ is released, since add takes the hardware's lock, which comes first in
  // the order, and a pump may ask for a block as soon as the engine is listed.
  hw.add(this);
  // One system stream is enough to start threads for both directions, even when the hardware is
  // not clocked.
  if (clocked || (out_ && out_->system) || (in_ && in_->system)) {
    if (out_) outThread_ = base::startThread("audio.render", base::QoS::userInteractive, [this] { runDevice(true); });
    if (in_) inThread_ = base::startThread("audio.capture", base::QoS::userInteractive, [this] { runDevice(false); });
  }
}

void AudioEngine::stop() {
  if (!running_) return;
  // remove waits for a pump that is running on another thread, and later pumps no longer find this
  // engine.
  AudioHardware::shared().remove(this);
  stopping_ = true;
  // Joined before blockLock_ is taken, because a thread may need that lock to finish its last
  // block. A render or receiver block must therefore not call stop itself.
  if (outThread_.joinable()) outThread_.join();
  if (inThread_.joinable()) inThread_.join();
  std::lock_guard<std::mutex> g(blockLock_);
  if (out_ && out_->sink) out_->sink->close();
  if (out_) out_->system.reset();
  if (in_) in_->system.reset();
  running_ = false;
}

void AudioEngine::runDevice(bool output) {
  base::Clock& clock = AudioHardware::shared().clock();
  double rate;
  uint32_t block;
  {
    std::lock_guard<std::mutex> g(blockLock_);
    rate = output ? out_->format.sampleRate : in_->device.sampleRate;
    block = output ? out_->blockFrames : in_->blockFrames;
  }
  uint64_t start = clock.nowNanos();
  for (uint64_t n = 1; !stopping_; ++n) {
    if (output ? renderOne() : captureOne()) {
      // The system device waited for its own clock; a fallback later counts from here.
      start = clock.nowNanos();
      // The loop's increment makes this 1, so the next deadline lies one block after the new
      // start.
      n = 0;
      continue;
    }
    // Deadlines from the start, so pacing does not drift with the time a block takes.
    auto due = start + static_cast<uint64_t>(std::llround(double(n) * block / rate * 1e9));
    // With 512 frames at 48000 Hz, block 1 is due 10666667 ns after start and block 3 at exactly
    // 32000000 ns; adding up rounded block lengths would give 32000001.
    clock.sleepUntil(due);
  }
}

bool AudioEngine::renderOne() {
  AudioHardware& hw = AudioHardware::shared();
  // Fetched before blockLock_, because clock() takes the hardware's lock and a pump holds that one
  // while it waits for ours.
  base::Clock& clock = hw.clock();
  std::lock_guard<std::mutex> g(blockLock_);
  if (!out_) return false;
  Output& o = *out_;
  const uint32_t channels = o.format.channelCount;
  AudioBufferList list;
  list.numberBuffers = channels;
  for (uint32_t c = 0; c < channels; ++c) {
    // Each channel is one run of the planar buffer: with 512 frames, channel 1 starts at sample
    // 512 and has 2048 bytes.
    list.buffers[c] = {1, o.blockFrames * 4, o.planar.data() + size_t{c} * o.blockFrames};
  }
  AudioTimeStamp ts{double(o.sampleTime), clock.nowNanos()};
  bool silence = false;
  hw.realtime(true);
  o.source->renderBlock()(silence, ts, o.blockFrames, list);
  hw.realtime(false);
  // Counted even when the block is dropped below, so the source sees time go on without gaps.
  o.sampleTime += o.blockFrames;
  if (!o.sink && !o.system) return false;
  for (uint32_t j = 0; j < o.blockFrames; ++j) {
    for (uint32_t c = 0; c < channels; ++c) {
      // With 2 channels of 512 frames, frame 3 of channel 1 moves from planar 515 to interleaved
      // 7. The planar buffer is not cleared between blocks, so a silent block is written as zeros
      // instead of its old samples.
      o.interleaved[size_t{j} * channels + c] = silence ? 0.0f : o.planar[size_t{c} * o.blockFrames + j];
    }
  }
  if (o.system) {
    if (o.system->write(o.interleaved.data(), o.blockFrames)) return true;
    // The server went away: the blocks are dropped from now on, at the engine's own pace.
    o.system.reset();
    return false;
  }
  o.sink->write(o.interleaved.data(), o.blockFrames);
  return false;
}

bool AudioEngine::captureOne() {
  AudioHardware& hw = AudioHardware::shared();
  base::Clock& clock = hw.clock();
  std::lock_guard<std::mutex> g(blockLock_);
  if (!in_) return false;
  Input& i = *in_;
  const uint32_t channels = i.device.channels;
  bool fromSystem = false;
  if (i.system) {
    fromSystem = i.system->read(i.interleaved.data(), i.blockFrames);
    if (fromSystem) {
      for (uint32_t j = 0; j < i.blockFrames; ++j)
        for (uint32_t c = 0; c < channels; ++c)
          i.planar[size_t{c} * i.blockFrames + j] = i.interleaved[size_t{j} * channels + c];
    } else {
      i.system.reset();  // the server went away: the simulated source from now on
    }
  }
  // Also fills the current block when the system read has just failed, so the sink still gets a
  // full one.
  for (uint32_t j = 0; j < i.blockFrames && !fromSystem; ++j) {
    uint64_t frame = i.frame + j;
    for (uint32_t c = 0; c < channels; ++c) {
      float v = 0;
      if (i.file) {
        const WAVData& f = *i.file;
        uint64_t frames = f.samples.size() / f.channels;
        // The frame index wraps at the file's end, and a device channel the file lacks repeats its
        // last one: a mono file feeds both channels of a stereo device.
        v = f.samples[(frame % frames) * f.channels + std::min(c, f.channels - 1)];
      } else if (i.device.generator) {
        v = i.device.generator(frame, c);
      }
      i.planar[size_t{c} * i.blockFrames + j] = v;
    }
  }
  AudioBufferList list;
  list.numberBuffers = channels;
  for (uint32_t c = 0; c < channels; ++c) {
    list.buffers[c] = {1, i.blockFrames * 4, i.planar.data() + size_t{c} * i.blockFrames};
  }
  AudioTimeStamp ts{double(i.frame), clock.nowNanos()};
  hw.realtime(true);
  i.sink->receiverBlock()(ts, i.blockFrames, list);
  hw.realtime(false);
  i.frame += i.blockFrames;
  return fromSystem;
}

}  // namespace audio
