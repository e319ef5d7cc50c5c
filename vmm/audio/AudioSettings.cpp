#include "vmm/audio/AudioSettings.h"

namespace davoz {

AudioSettings AudioSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  AudioSettings s;
  s.mode = AudioModes::fromEnvironment(env);
  s.host = AudioHost::Settings::fromEnvironment(env);
  return s;
}

}  // namespace davoz
