/*
 * Maps anonymous host memory as guest RAM, copies a program image to its start and points a new
 * vCPU's PC at it. A caller then alternates run(), which blocks until the guest exits, with
 * register accesses that act on that exit, and picks its syndrome apart with ec() and iss().
 * Failed hv_* calls surface as exceptions through check(), apart from those in teardown.
 */
#pragma once
// A VM with 16 MiB of RAM at 0x40000000 running one of the assembled guest programs on the
// calling thread, for the tests and the benchmark.
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/VcpuScheme.h"
#include "base/testing/ReadFile.h"

namespace hvguest {

inline constexpr hv_ipa_t kRam = 0x40000000;
inline constexpr size_t kRamSize = 16u << 20;
inline constexpr hv_ipa_t kDistributor = 0x08000000;
inline constexpr hv_ipa_t kMsiFrame = 0x08020000;
inline constexpr hv_ipa_t kRedistributors = 0x08100000;
inline constexpr hv_ipa_t kDevice = 0x09000000;

inline std::vector<uint8_t> loadProgram(const std::string& dir, const std::string& name) {
  auto bytes = base::readFileBytes(dir + "/" + name + ".bin");
  if (!bytes) throw std::runtime_error("guest program missing: " + name);
  return std::move(*bytes);
}

inline void check(hv_return_t r, const char* what) {
  if (r != HV_SUCCESS) throw std::runtime_error(std::string(what) + " failed");
}

// One instance at a time: a second hv_vm_create gets HV_BUSY. The vCPU belongs to the thread that
// constructs this object, so run, access registers and destroy there; other threads get HV_DENIED.
class GuestVm {
 public:
  // `scheme`: how the VM's vCPUs share the host (VcpuScheme.h), when not the default.
  GuestVm(const std::string& dir, const std::string& program, bool gic = false,
          std::optional<hv_vcpu_scheme_t> scheme = {}) {
    ram_ = static_cast<uint8_t*>(
        mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (ram_ == MAP_FAILED) throw std::runtime_error("mmap");
    auto code = loadProgram(dir, program);
    std::memcpy(ram_, code.data(), code.size());
    check(hv_vm_create(nullptr), "hv_vm_create");
    if (scheme) check(hv_vm_set_vcpu_scheme(*scheme), "hv_vm_set_vcpu_scheme");
    // The GIC must exist before the first vCPU, since hv_gic_create is refused afterwards.
    if (gic) {
      hv_gic_config_t config = hv_gic_config_create();
      check(hv_gic_config_set_distributor_base(config, kDistributor), "dist");
      check(hv_gic_config_set_redistributor_base(config, kRedistributors), "redist");
      check(hv_gic_config_set_msi_region_base(config, kMsiFrame), "msi base");
      // First interrupt and count: MSIs 256 to 319.
      check(hv_gic_config_set_msi_interrupt_range(config, 256, 64), "msi range");
      check(hv_gic_create(config), "hv_gic_create");
      hv_gic_config_release(config);
    }
    check(hv_vm_map(ram_, kRam, kRamSize, HV_MEMORY_READ | HV_MEMORY_WRITE | HV_MEMORY_EXEC),
          "hv_vm_map");
    check(hv_vcpu_create(&vcpu, &exit, nullptr), "hv_vcpu_create");
    check(hv_vcpu_set_reg(vcpu, HV_REG_PC, kRam), "set PC");
  }
  ~GuestVm() {
    // The vCPU goes first, as hv_vm_destroy returns HV_BUSY while one exists; the RAM stays mapped
    // until the VM is gone.
    hv_vcpu_destroy(vcpu);
    hv_vm_destroy();
    munmap(ram_, kRamSize);
  }
  GuestVm(const GuestVm&) = delete;
  GuestVm& operator=(const GuestVm&) = delete;

  // Runs to the next exit.
  const hv_vcpu_exit_t& run() {
    check(hv_vcpu_run(vcpu), "hv_vcpu_run");
    // The next run overwrites this structure, so read what you need before it.
    return *exit;
  }
  uint64_t reg(hv_reg_t r) {
    uint64_t v = 0;
    check(hv_vcpu_get_reg(vcpu, r, &v), "get reg");
    return v;
  }
  void setReg(hv_reg_t r, uint64_t v) { check(hv_vcpu_set_reg(vcpu, r, v), "set reg"); }
  uint64_t x(unsigned n) { return reg(static_cast<hv_reg_t>(n)); }
  void setX(unsigned n, uint64_t v) { setReg(static_cast<hv_reg_t>(n), v); }
  // For trapped accesses, which leave PC at the instruction; an HVC exit is already past it.
  void advancePC() { setReg(HV_REG_PC, reg(HV_REG_PC) + 4); }
  uint8_t* ram() { return ram_; }

  hv_vcpu_t vcpu = 0;
  hv_vcpu_exit_t* exit = nullptr;

 private:
  uint8_t* ram_ = nullptr;
};

// Syndrome fields.
inline uint32_t ec(uint64_t syndrome) { return static_cast<uint32_t>(syndrome >> 26 & 0x3F); }
// Bit 25 belongs to neither field: 0x5A001234 gives ec 0x16 and iss 0x1234.
inline uint32_t iss(uint64_t syndrome) { return static_cast<uint32_t>(syndrome & 0x1FFFFFF); }

}  // namespace hvguest
