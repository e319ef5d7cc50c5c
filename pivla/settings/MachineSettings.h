#pragma once
// The machine core's switches as the runner reads them from its environment.
#include "base/Environment.h"
#include "vmm/machine/MonitorSettings.h"

namespace pivla::settings {

// HV_TRACE and its relatives; anything unset or unusable keeps MonitorSettings' default.
davoz::MonitorSettings readMonitorSettings(const base::Environment& env);

}  // namespace pivla::settings
