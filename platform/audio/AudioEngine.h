#pragma once
// An audio engine: attach nodes, connect them with a format, prepare, start (which may fail) and
// stop. A source node connected to the main mixer plays on the output device; the input node
// connected to a sink node records from the input device (see AudioHardware).
//
// Threads: configuration calls come from one thread at a time (the owner's queue). While
// started, the device threads call the render and receiver blocks; stop() waits for them.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioNode.h"
#include "platform/audio/WAVFile.h"

namespace audio {

class AudioEngineError : public std::runtime_error {
 public:
  explicit AudioEngineError(const std::string& description) : std::runtime_error(description) {}
  std::string localizedDescription() const { return what(); }
};

class AudioEngine {
 public:
  AudioEngine();
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  void attach(std::shared_ptr<AudioNode> node);
  // Both nodes must be attached (the engine's own nodes are); otherwise this throws.
  void connect(const std::shared_ptr<AudioNode>& from, const std::shared_ptr<AudioNode>& to,
               std::optional<AudioFormat> format);
  const std::shared_ptr<AudioMixerNode>& mainMixerNode() const { return mixer_; }
  const std::shared_ptr<AudioInputNode>& inputNode() const { return input_; }
  const std::shared_ptr<AudioOutputNode>& outputNode() const { return output_; }

  void prepare();
  // Throws AudioEngineError when a scripted failure is due or the WAV sink cannot be opened.
  void start();
  void stop();
  bool isRunning() const { return running_.load(); }

  // One device block each (the hardware's pump and the device threads). True when the system
  // device took the block: it has paced the caller already.
  bool renderOne();
  bool captureOne();

 private:
  struct Output {
    std::shared_ptr<AudioSourceNode> source;
    AudioFormat format;
    uint32_t blockFrames = 0;
    std::vector<float> planar;
    std::vector<float> interleaved;
    std::optional<WAVWriter> sink;
    std::unique_ptr<pulse::Stream> system;
    uint64_t sampleTime = 0;
  };
  struct Input {
    std::shared_ptr<AudioSinkNode> sink;
    InputDevice device;
    uint32_t blockFrames = 0;
    std::optional<WAVData> file;
    std::unique_ptr<pulse::Stream> system;
    std::vector<float> planar;
    std::vector<float> interleaved;
    uint64_t frame = 0;
  };
  void runDevice(bool output);

  std::shared_ptr<AudioMixerNode> mixer_;
  std::shared_ptr<AudioInputNode> input_;
  std::shared_ptr<AudioOutputNode> output_;
  std::vector<std::shared_ptr<AudioNode>> attached_;
  std::shared_ptr<AudioSourceNode> mixerSource_;  // source connected to the main mixer
  std::shared_ptr<AudioSinkNode> inputSink_;      // sink the input node feeds
  bool prepared_ = false;

  // One block at a time: pump or device thread. Lock order: the hardware's lock (its pump holds
  // it around every block), then this one, then the hardware's observer lock; so nothing that
  // holds this one asks the hardware for a setting.
  std::mutex blockLock_;
  std::optional<Output> out_;
  std::optional<Input> in_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::thread outThread_;
  std::thread inThread_;
};

}  // namespace audio
