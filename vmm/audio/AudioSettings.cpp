#include "vmm/audio/AudioSettings.h"

#include "base/Environment.h"

#include <cstdint>

namespace davoz {

namespace {

// A whole decimal number with an optional sign, nothing around it; 0 when absent or not one.
int64_t parseInteger(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end()) return 0;
  const std::string& s = it->second;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (v > (INT64_MAX - 9) / 10) return 0;  // out of range counts as not an integer
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

AudioSettings AudioSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  AudioSettings s;
  s.mode = AudioModes::fromEnvironment(env);
  auto idle = env.find("HV_AUDIO_IDLE_STOP");
  s.host.idleStopEnabled = !(idle != env.end() && idle->second == "0");
  s.host.statsInterval = parseInteger(env, "HV_AUDIO_STATS");
  s.host.testStartDelayMs = parseInteger(env, "HV_AUDIO_TEST_START_DELAY_MS");
  s.trace = base::envIs(env, "HV_TRACE_AUDIO", "1");
  return s;
}

}  // namespace davoz
