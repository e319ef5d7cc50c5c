#pragma once
// Engine nodes: a source node whose render block the output device pulls, a sink node whose
// receiver block gets the input device's blocks, and the engine's own main mixer, input and
// output nodes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio/AudioFormat.h"

namespace audio {

// Returns a status (0 = no error). Sets isSilence when the block holds only silence.
using RenderBlock = std::function<int(bool& isSilence, const AudioTimeStamp& time,
                                      uint32_t frameCount, AudioBufferList& buffers)>;
using ReceiverBlock = std::function<int(const AudioTimeStamp& time, uint32_t frameCount,
                                        const AudioBufferList& buffers)>;

class AudioNode {
 public:
  virtual ~AudioNode() = default;
  // The format of the node's output on a bus; none when the bus has no format yet.
  virtual std::optional<AudioFormat> outputFormat(int bus) const;

 protected:
  friend class AudioEngine;
  std::optional<AudioFormat> connectedFormat_;
};

class AudioSourceNode final : public AudioNode {
 public:
  AudioSourceNode(AudioFormat format, RenderBlock block)
      : format_(format), block_(std::move(block)) {}
  std::optional<AudioFormat> outputFormat(int) const override { return format_; }
  const RenderBlock& renderBlock() const { return block_; }

 private:
  AudioFormat format_;
  RenderBlock block_;
};

class AudioSinkNode final : public AudioNode {
 public:
  explicit AudioSinkNode(ReceiverBlock block) : block_(std::move(block)) {}
  const ReceiverBlock& receiverBlock() const { return block_; }

 private:
  ReceiverBlock block_;
};

class AudioMixerNode final : public AudioNode {};

// Its output format is the input device's format.
class AudioInputNode final : public AudioNode {
 public:
  std::optional<AudioFormat> outputFormat(int bus) const override;
};

// Its output format is the output device's format.
class AudioOutputNode final : public AudioNode {
 public:
  std::optional<AudioFormat> outputFormat(int bus) const override;
};

}  // namespace audio
