#include "vmm/audio/AudioSettings.h"

#include "base/Environment.h"

namespace davoz {

AudioSettings AudioSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  AudioSettings s;
  s.mode = AudioModes::fromEnvironment(env);
  s.host = AudioHost::Settings::fromEnvironment(env);
  s.trace = base::envIs(env, "HV_TRACE_AUDIO", "1");
  return s;
}

}  // namespace davoz
