/*
 * Builds one davoz::MonitorSettings in a single pass over the environment, starting from a
 * default-constructed value. Plain switches are tested against one text each, while periods and
 * durations go through the parsers of ExitStats, KickPolicy and WFIPolicy. The dump address and
 * the vCPU QoS are assigned only when their text is usable.
 */
#include "pivla/settings/MachineSettings.h"

#include <cstdlib>

#include "vmm/machine/ExitStats.h"
#include "vmm/machine/WFIPolicy.h"

namespace pivla::settings {

davoz::MonitorSettings readMonitorSettings(const base::Environment& env) {
  using davoz::MonitorSettings;
  MonitorSettings s;
  // Presence alone counts here: HV_TRACE=0 turns tracing on too.
  s.trace = env.count("HV_TRACE") != 0;
  s.traceVirtio = base::envIs(env, "HV_TRACE_VIRTIO", "1");
  s.tracePCIMiss = base::envIs(env, "HV_TRACE_PCIMISS", "1");
  s.mmioLog = base::envIs(env, "HV_MMIOLOG", "1");
  s.exitStats = base::envIs(env, "HV_EXITSTATS", "1");
  s.exitStatsPeriod = davoz::ExitStats::periodFromText(base::envText(env, "HV_EXITSTATS_SEC"));
  s.perf = base::envIs(env, "HV_PERF", "1");
  s.sample = base::envIs(env, "HV_SAMPLE", "1");
  if (const char* dump = base::envText(env, "HV_DUMP")) {
    char* end = nullptr;
    const uint64_t gpa = std::strtoull(dump, &end, 16);
    // strtoull must have read something and stopped at the end of the text: 4000 and 0x4000 both
    // give 16384, while 40zz keeps the default.
    if (end && *end == '\0' && end != dump) s.dumpAddress = gpa;
  }
  if (const char* q = base::envText(env, "HV_VCPU_QOS")) {
    const std::string v = q;
    if (v == "0" || v == "off" || v == "none") {
      s.vcpuQoS = MonitorSettings::VCPUQoS::none;
    } else if (v == "ini") {
      s.vcpuQoS = MonitorSettings::VCPUQoS::userInitiated;
    }
  }
  s.kickMaxMicros = davoz::KickPolicy::maxMicrosFromText(base::envText(env, "HV_KICK_MS"));
  // Negated tests like this one leave the feature on unless the text is 0.
  s.spiRetrigger = !base::envIs(env, "HV_SPI_RETRIGGER", "0");
  s.wfiSpinNanos = davoz::WFIPolicy::spinNanosFromText(base::envText(env, "HV_WFI_SPIN_US"));
  s.wfiPollNanos = davoz::WFIPolicy::pollSliceNanosFromText(base::envText(env, "HV_WFI_POLL_US"));
  s.wfiLegacy = base::envIs(env, "HV_WFI_LEGACY", "1");
  s.framebufferAlways = base::envIs(env, "HV_FB_ALWAYS", "1");
  s.serialNoInterrupt = !base::envIs(env, "HV_SERIAL_NOINT", "0");
  s.pointerMap = !base::envIs(env, "HV_POINTER_MAP", "0");
  s.msix = !base::envIs(env, "HV_MSIX", "0");
  s.pmu = !base::envIs(env, "HV_PMU", "0");
  s.vcpuTurns = base::envIs(env, "HV_VCPU_TURNS", "1");
  return s;
}

}  // namespace pivla::settings
