#pragma once
// Test-only controls of the hypervisor stand-in: failure injection, an executed-instruction
// counter and the log of interrupts raised through hv_gic_set_spi and hv_gic_send_msi.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"

namespace hvtest {

// The next `count` calls of the function named `call` (for example "hv_vcpu_set_sys_reg") fail
// with `code` before doing anything; count < 0 fails every call. With `argument`, only calls
// whose register, offset or interrupt argument equals it fail (hv_vcpu_get/set_reg,
// hv_vcpu_get/set_simd_fp_reg, hv_vcpu_get/set_sys_reg, hv_gic_get/set_icc_reg,
// hv_gic_get_distributor_reg, hv_gic_get_redistributor_reg, hv_gic_get_msi_reg, hv_gic_set_spi,
// hv_gic_send_msi by interrupt ID, hv_vcpu_create by the vCPU index it would get).
void injectFailure(const std::string& call, hv_return_t code,
                   std::optional<uint64_t> argument = std::nullopt, int count = 1);
void clearFailures();

// Counting every executed instruction slows the CPU down; it applies to vCPUs created after
// the call.
void setCountInstructions(bool on);
uint64_t instructionsExecuted(hv_vcpu_t vcpu);

// How far into an engine's code buffer its blocks may reach before the vCPU empties it (bytes;
// the default is restored with 0), how many times engines were emptied so, and how many bytes
// of their buffers were handed back to the host after the empties.
void setCodeBufferLimit(uint64_t bytes);
uint64_t codeBufferFlushes();
uint64_t codeBufferReleased();

struct GicEvent {
  enum class Kind { spi, msi };
  Kind kind = Kind::spi;
  uint32_t intid = 0;
  bool level = false;       // spi
  hv_ipa_t address = 0;     // msi
  hv_return_t result = HV_SUCCESS;
  bool operator==(const GicEvent&) const = default;
};
// Every hv_gic_set_spi and hv_gic_send_msi call since the last clear, in call order.
std::vector<GicEvent> gicLog();
// Empties the log and starts recording; nothing is recorded before the first clear, so a VM
// that never uses the log does not grow it.
void clearGicLog();

}  // namespace hvtest
