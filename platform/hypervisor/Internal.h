#pragma once
// What the parts of the hv_* stand-in share: the CPU set-up constants, system-register
// encodings, guest mappings, and the failure injection of the test controls.
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/hypervisor/Gic.h"
#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/HypervisorTestControl.h"

namespace hypervisor {

constexpr int kMaxVcpus = Gic::kMaxCpus;
constexpr uint64_t kPageSize = 0x1000;
// The guest's address space as the engine checks it: the lower half up to 48 bits and the
// upper (kernel) half, without its last page (left uncovered).
constexpr uint64_t kLowerHalfEnd = uint64_t{1} << 48;
constexpr uint64_t kUpperHalfStart = 0xFFFF000000000000ull;
constexpr uint64_t kUpperHalfEnd = 0xFFFFFFFFFFFFF000ull;
// A vCPU executes at most this long while another one waits.
constexpr uint64_t kSliceNanos = 2'000'000;
constexpr uint64_t kCounterFrequency = 1'000'000'000;

// EL2/EL3 set-up that makes the emulated CPU behave as a guest under a hypervisor.
constexpr uint64_t kSCR = (1u << 10) | (1u << 8) | 1u;  // RW, HCE, NS
// RW, TWE, TWI, AMO, IMO, FMO. VI (bit 7) is raised while the GIC signals an IRQ.
constexpr uint64_t kHCR = (1ull << 31) | (1u << 14) | (1u << 13) | (1u << 5) | (1u << 4) |
                          (1u << 3);
constexpr uint64_t kHCR_VI = 1u << 7;
constexpr uint64_t kHCR_PTW = 1u << 2;
constexpr uint16_t kHCREncoding = hv_sys_reg_encode(3, 4, 1, 1, 0);
constexpr uint64_t kMDCR = (1u << 6) | (1u << 5);  // TPM, TPMCR: PMU accesses trap
constexpr uint64_t kResetCPSR = 0x3C5;

// ---- test control (TestControl.cpp) ----

// Whether vCPUs made from now on count the instructions they run.
bool countingInstructions();

// The failure a test injected for this call, if any.
std::optional<hv_return_t> injected(const char* call, std::optional<uint64_t> argument = {});
void logGicEvent(const hvtest::GicEvent& event);

// Whether any failure is injected at all: checked first, so calls cost one relaxed load
// without one (inline: every register call of an exit passes here).
extern std::atomic<bool> gInjecting;
inline bool injecting() { return gInjecting.load(std::memory_order_relaxed); }

#define HV_INJECT(...)                                                   \
  do {                                                                   \
    if (::hypervisor::injecting()) [[unlikely]] {                        \
      if (auto injectedCode = ::hypervisor::injected(__VA_ARGS__)) {     \
        return *injectedCode;                                            \
      }                                                                  \
    }                                                                    \
  } while (0)

// ---- helpers ----

constexpr uint16_t encode(uint32_t op0, uint32_t op1, uint32_t crn, uint32_t crm, uint32_t op2) {
  return hv_sys_reg_encode(op0, op1, crn, crm, op2);
}

constexpr uint16_t kCNTFRQ = encode(3, 3, 14, 0, 0);
constexpr uint16_t kCNTPCT = encode(3, 3, 14, 0, 1);
constexpr uint16_t kCNTVCT = encode(3, 3, 14, 0, 2);
constexpr uint16_t kCNTP_TVAL = encode(3, 3, 14, 2, 0);
constexpr uint16_t kCNTP_CTL = encode(3, 3, 14, 2, 1);
constexpr uint16_t kCNTP_CVAL = encode(3, 3, 14, 2, 2);
constexpr uint16_t kCNTV_TVAL = encode(3, 3, 14, 3, 0);
constexpr uint16_t kCNTV_CTL = encode(3, 3, 14, 3, 1);
constexpr uint16_t kCNTV_CVAL = encode(3, 3, 14, 3, 2);

inline uc_arm64_cp_reg cpReg(uint16_t enc) {
  uc_arm64_cp_reg cp{};
  cp.op0 = enc >> 14 & 3;
  cp.op1 = enc >> 11 & 7;
  cp.crn = enc >> 7 & 15;
  cp.crm = enc >> 3 & 15;
  cp.op2 = enc & 7;
  return cp;
}

inline int ucGeneralRegister(uint32_t index) {
  if (index <= 28) return UC_ARM64_REG_X0 + static_cast<int>(index);
  if (index == 29) return UC_ARM64_REG_X29;
  return UC_ARM64_REG_X30;
}

struct Mapping {
  void* host;
  hv_ipa_t ipa;
  size_t size;
  hv_memory_flags_t flags;
  bool operator==(const Mapping&) const = default;
};

inline uint32_t ucPermissions(hv_memory_flags_t flags) {
  uint32_t p = 0;
  if (flags & HV_MEMORY_READ) p |= UC_PROT_READ;
  if (flags & HV_MEMORY_WRITE) p |= UC_PROT_WRITE;
  if (flags & HV_MEMORY_EXEC) p |= UC_PROT_EXEC;
  return p;
}

inline bool overlaps(uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) {
  return a < b + bSize && b < a + aSize;
}
}  // namespace hypervisor
