/*
 * Converts an audio mode to its short text and back, and splits it into separate output and input
 * answers. toString holds the canonical spellings and parseAudioMode searches them, while fromText
 * accepts looser words and falls back to off.
 */
#include "vmm/audio/AudioMode.h"

#include <algorithm>
#include <cctype>

namespace davoz {

std::string toString(AudioMode mode) {
  switch (mode) {
    case AudioMode::off: return "off";
    case AudioMode::output: return "out";
    case AudioMode::duplex: return "inout";
    case AudioMode::input: return "in";
  }
  return "off";
}

// A mode added to the enum must also join this list, or its own text gives nullopt.
std::optional<AudioMode> parseAudioMode(const std::string& raw) {
  for (AudioMode m : {AudioMode::off, AudioMode::output, AudioMode::duplex, AudioMode::input}) {
    if (toString(m) == raw) return m;
  }
  return std::nullopt;
}

namespace AudioModes {

bool hasOutput(AudioMode mode) { return mode == AudioMode::output || mode == AudioMode::duplex; }
bool hasInput(AudioMode mode) { return mode == AudioMode::input || mode == AudioMode::duplex; }

AudioMode from(bool output, bool input) {
  if (output && input) return AudioMode::duplex;
  if (output) return AudioMode::output;
  if (input) return AudioMode::input;
  return AudioMode::off;
}

AudioMode fromText(const std::optional<std::string>& text) {
  if (!text) return AudioMode::off;
  std::string v = *text;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.back())) v.pop_back();
  // The back is trimmed first, so all-blank text is already empty here and the erase covers
  // nothing. " In+Out" ends as "in+out" and gives duplex.
  v.erase(v.begin(), std::find_if_not(v.begin(), v.end(), blank));
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v == "1" || v == "on" || v == "yes" || v == "out" || v == "output") return AudioMode::output;
  if (v == "inout" || v == "duplex" || v == "in+out" || v == "both") return AudioMode::duplex;
  if (v == "in" || v == "input" || v == "mic") return AudioMode::input;
  return AudioMode::off;
}

}  // namespace AudioModes

}  // namespace davoz
