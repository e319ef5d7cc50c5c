#pragma once
// The monitor's trace, statistics and tuning switches (HV_TRACE and its relatives), which the
// runner reads once from its environment at start. The machine holds its copy (HVMachine::create
// takes it) and each device gets the switch it needs through its constructor, so nothing in the
// monitor reads the environment. A default-made value has everything off and every tuning at its
// default; tests make the value they need.
#include <cstdint>
#include <optional>

namespace davoz {

struct MonitorSettings {
  bool trace = false;         // "HV_TRACE" set (any value): device register traces
  bool traceVirtio = false;   // "HV_TRACE_VIRTIO" = "1"
  bool tracePCIMiss = false;  // "HV_TRACE_PCIMISS" = "1"
  bool mmioLog = false;       // "HV_MMIOLOG" = "1"
  bool exitStats = false;     // "HV_EXITSTATS" = "1"
  double exitStatsPeriod;     // "HV_EXITSTATS_SEC"
  bool perf = false;          // "HV_PERF" = "1"
  bool sample = false;        // "HV_SAMPLE" = "1": periodic vCPU dumps
  std::optional<uint64_t> dumpAddress;  // "HV_DUMP": guest memory shown in a dump (hex)
  enum class VCPUQoS { none, userInitiated, userInteractive } vcpuQoS = VCPUQoS::userInteractive;  // "HV_VCPU_QOS"
  uint32_t kickMaxMicros;     // "HV_KICK_MS"
  bool spiRetrigger = true;   // unless "HV_SPI_RETRIGGER" = "0"
  uint64_t wfiSpinNanos;      // "HV_WFI_SPIN_US"
  uint64_t wfiPollNanos;      // "HV_WFI_POLL_US"
  bool wfiLegacy = false;     // "HV_WFI_LEGACY" = "1"
  bool framebufferAlways = false;  // "HV_FB_ALWAYS" = "1": every ramfb scan is a frame
  bool serialNoInterrupt = true;   // honour the guest's no-interrupt flag unless "HV_SERIAL_NOINT" = "0"
  bool pointerMap = true;          // unless "HV_POINTER_MAP" = "0"
  bool msix = true;                // the GIC's MSI frame unless "HV_MSIX" = "0"
  bool pmu = true;                 // PMUv3 announced unless "HV_PMU" = "0"
  bool vcpuTurns = false;          // "HV_VCPU_TURNS" = "1": one vCPU executes at a time
  MonitorSettings();
  bool operator==(const MonitorSettings&) const = default;
};

}  // namespace davoz
