#pragma once
// Seamless mode's options as the runner reads them from its environment, under the names the
// control centre writes (davoz::CoherenceOptions::Key).
#include "base/Environment.h"
#include "vmm/seamless/CoherenceOptions.h"

namespace pivla::settings {

// Each switch: "1", "true", "yes", "on", "evet" or "0", "false", "no", "off", "hayır" after
// trimming and lower-casing, else its default; the start failures a whole number 1...50, else 3.
davoz::CoherenceOptions readCoherenceOptions(const base::Environment& env);

}  // namespace pivla::settings
