#pragma once
// The sound card's settings, which the runner reads once at its edge: the mode, the
// host engine's switches and the controller's trace.
#include <string>

#include "vmm/audio/AudioHost.h"
#include "vmm/audio/AudioMode.h"

namespace davoz {

struct AudioSettings {
  AudioMode mode = AudioMode::off;  // "HV_AUDIO"
  // "HV_AUDIO_IDLE_STOP" not exactly "0"; "HV_AUDIO_STATS" and "HV_AUDIO_TEST_START_DELAY_MS",
  // each a whole number with an optional sign (else 0).
  AudioHost::Settings host;
  bool trace = false;               // "HV_TRACE_AUDIO" = "1": controller resets and codec verbs

  bool operator==(const AudioSettings&) const = default;
};

}  // namespace davoz
