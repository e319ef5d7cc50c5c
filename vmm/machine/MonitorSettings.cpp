/*
 * Fills the four tunings without an initializer in the struct by giving their parsers null text,
 * which keeps the defaults there.
 */
#include "vmm/machine/MonitorSettings.h"

#include "vmm/machine/ExitStats.h"
#include "vmm/machine/WFIPolicy.h"

namespace davoz {

MonitorSettings::MonitorSettings()
    : exitStatsPeriod(ExitStats::periodFromText(nullptr)),
      kickMaxMicros(KickPolicy::maxMicrosFromText(nullptr)),
      wfiSpinNanos(WFIPolicy::spinNanosFromText(nullptr)),
      wfiPollNanos(WFIPolicy::pollSliceNanosFromText(nullptr)) {}

}  // namespace davoz
