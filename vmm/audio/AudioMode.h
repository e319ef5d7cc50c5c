#pragma once
// Which directions of guest audio exist, from HV_AUDIO.
#include <optional>
#include <string>

namespace davoz {

enum class AudioMode { off, output, duplex, input };

std::string toString(AudioMode mode);  // "off", "out", "inout", "in"
std::optional<AudioMode> parseAudioMode(const std::string& raw);  // exactly the raw values

namespace AudioModes {
bool hasOutput(AudioMode mode);
bool hasInput(AudioMode mode);
AudioMode from(bool output, bool input);
// Blanks trimmed, lower-cased; unknown words, "0", "off", empty and absent give off.
AudioMode fromText(const std::optional<std::string>& text);
}  // namespace AudioModes

}  // namespace davoz
