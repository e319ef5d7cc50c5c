#include "platform/audio/AudioNode.h"

#include "platform/audio/AudioHardware.h"

namespace audio {

std::optional<AudioFormat> AudioNode::outputFormat(int) const { return connectedFormat_; }

std::optional<AudioFormat> AudioInputNode::outputFormat(int) const {
  InputDevice d = AudioHardware::shared().inputDevice();
  // No device: a format with rate 0 and no channels, as a machine without a microphone reports.
  return AudioFormat{d.sampleRate, d.channels};
}

std::optional<AudioFormat> AudioOutputNode::outputFormat(int) const {
  OutputDevice d = AudioHardware::shared().outputDevice();
  return AudioFormat{d.sampleRate, d.channels};
}

}  // namespace audio
