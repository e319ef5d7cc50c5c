#include "vmm/machine/WFITuning.h"

#include <algorithm>

#include "vmm/machine/WFIPolicy.h"

namespace davoz {

void WFITuning::setPollMicros(uint64_t micros) {
  poll_.store(WFIPolicy::clampPollMicros(micros) * 1000, std::memory_order_relaxed);
}

void WFITuning::setSpinMicros(uint64_t micros) {
  spin_.store(std::min<uint64_t>(micros, 1000) * 1000, std::memory_order_relaxed);
}

}  // namespace davoz
