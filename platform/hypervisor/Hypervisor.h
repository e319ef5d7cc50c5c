#pragma once
// The hypervisor interface of the machine core, backed here by an arm64 CPU emulator (Unicorn)
// and our own GICv3 model. One VM per process.
//
// Exit record (hv_vcpu_exit_t, owned by the vCPU, valid until hv_vcpu_destroy):
//   reason HV_EXIT_REASON_CANCELED         hv_vcpus_exit was called for this vCPU (before or
//                                          during the run); the pending cancel is consumed.
//   reason HV_EXIT_REASON_VTIMER_ACTIVATED the virtual timer fired (CNTV_CTL ENABLE set, IMASK
//                                          clear, count >= CVAL) while not masked; the vtimer
//                                          mask is now set (hv_vcpu_set_vtimer_mask(false) to
//                                          re-arm). The timer interrupt itself (PPI 27) reaches
//                                          the guest through the GIC whatever the mask.
//   reason HV_EXIT_REASON_EXCEPTION        exception.syndrome in ESR_EL2 format, with
//                                          exception.virtual_address (FAR) and
//                                          exception.physical_address (IPA) of a fault.
// Syndrome: EC = bits 31:26, IL = bit 25, ISS = bits 24:0. Classes produced:
//   0x24 data abort (a load/store outside mapped memory, or one its mapping does not permit):
//        ISV bit 24 (0 for pairs, exclusives, SIMD/FP and writeback forms), SAS 23:22 (size
//        2^SAS), SSE 21, SRT 20:16, SF 15, AR 14, WnR 6, DFSC 5:0. PC is at the access and the
//        target register is unwritten: the monitor writes it and advances PC by 4.
//   0x16 HVC: ISS 15:0 = immediate; PC already points after the HVC.
//   0x17 SMC: ISS 15:0 = immediate; PC points at the SMC.
//   0x01 WFI (ISS bit 0 = 0); PC points at the instruction. WFE and YIELD do not exit: they
//        complete at once, and hand the engine to another vCPU that waits for it.
//   0x18 trapped MSR/MRS (performance-monitor registers and registers the CPU does not know):
//        bit 0 direction (1 = read), 4:1 CRm, 9:5 Rt, 13:10 CRn, 16:14 Op1, 19:17 Op2,
//        21:20 Op0; PC points at the instruction.
//   0x20 instruction fetch outside mapped or executable memory (IPA = the address).
//   0x00 an undefined instruction, 0x15 SVC, 0x21/0x25 an abort inside mapped memory (guest
//        MMU), 0x3C BRK: the emulator cannot deliver these to the guest's vectors, so they
//        are reported.
// Threading: a vCPU is created, run, read, written and destroyed on one thread (other threads
// get HV_DENIED). hv_vcpus_exit and the hv_gic_* calls may be made from any thread, except
// hv_gic_get_icc_reg and hv_gic_set_icc_reg, which belong to the vCPU's own thread. Only one
// vCPU executes guest code at a time (short time slices); each still has its own thread.
// Time: the virtual timer offset is in base::hostTicks() units (CLOCK_MONOTONIC nanoseconds);
// the guest's CNTVCT_EL0 = hostTicks() - offset and CNTFRQ_EL0 reads 1 GHz. A new vCPU's offset
// is the VM's creation time. CNTV_CTL_EL0 reads include ISTATUS (bit 2).
// The guest starts at EL1 (CPSR 0x3C5) with the MMU off; MPIDR_EL1 defaults to 0x80000000 | the
// vCPU's index and is what the GIC routes by.
#include <cstddef>
#include <cstdint>

typedef int32_t hv_return_t;
inline constexpr hv_return_t HV_SUCCESS = 0;
inline constexpr hv_return_t HV_ERROR = static_cast<hv_return_t>(0xE5A00001);
inline constexpr hv_return_t HV_BUSY = static_cast<hv_return_t>(0xE5A00002);
inline constexpr hv_return_t HV_BAD_ARGUMENT = static_cast<hv_return_t>(0xE5A00003);
inline constexpr hv_return_t HV_NO_RESOURCES = static_cast<hv_return_t>(0xE5A00005);
inline constexpr hv_return_t HV_NO_DEVICE = static_cast<hv_return_t>(0xE5A00006);
inline constexpr hv_return_t HV_DENIED = static_cast<hv_return_t>(0xE5A00007);
inline constexpr hv_return_t HV_UNSUPPORTED = static_cast<hv_return_t>(0xE5A0000F);

typedef uint64_t hv_vcpu_t;
typedef uint64_t hv_ipa_t;
typedef uint64_t hv_memory_flags_t;
inline constexpr hv_memory_flags_t HV_MEMORY_READ = 1u << 0;
inline constexpr hv_memory_flags_t HV_MEMORY_WRITE = 1u << 1;
inline constexpr hv_memory_flags_t HV_MEMORY_EXEC = 1u << 2;

// Configurations: only the default (nullptr) exists.
typedef struct hv_vm_config_s* hv_vm_config_t;
typedef struct hv_vcpu_config_s* hv_vcpu_config_t;

typedef uint32_t hv_exit_reason_t;
inline constexpr hv_exit_reason_t HV_EXIT_REASON_CANCELED = 0;
inline constexpr hv_exit_reason_t HV_EXIT_REASON_EXCEPTION = 1;
inline constexpr hv_exit_reason_t HV_EXIT_REASON_VTIMER_ACTIVATED = 2;
inline constexpr hv_exit_reason_t HV_EXIT_REASON_UNKNOWN = 3;

typedef uint64_t hv_exception_syndrome_t;
typedef uint64_t hv_exception_address_t;

struct hv_vcpu_exit_exception_t {
  hv_exception_syndrome_t syndrome;
  hv_exception_address_t virtual_address;
  hv_ipa_t physical_address;
};

struct hv_vcpu_exit_t {
  hv_exit_reason_t reason;
  hv_vcpu_exit_exception_t exception;
};

// General registers: X0..X30 are 0..30.
enum hv_reg_t : uint32_t {
  HV_REG_X0 = 0, HV_REG_X1, HV_REG_X2, HV_REG_X3, HV_REG_X4, HV_REG_X5, HV_REG_X6, HV_REG_X7,
  HV_REG_X8, HV_REG_X9, HV_REG_X10, HV_REG_X11, HV_REG_X12, HV_REG_X13, HV_REG_X14, HV_REG_X15,
  HV_REG_X16, HV_REG_X17, HV_REG_X18, HV_REG_X19, HV_REG_X20, HV_REG_X21, HV_REG_X22,
  HV_REG_X23, HV_REG_X24, HV_REG_X25, HV_REG_X26, HV_REG_X27, HV_REG_X28, HV_REG_X29,
  HV_REG_X30,
  HV_REG_PC = 31,
  HV_REG_FPCR = 32,
  HV_REG_FPSR = 33,
  HV_REG_CPSR = 34,
  HV_REG_FP = HV_REG_X29,
  HV_REG_LR = HV_REG_X30,
};

// SIMD/FP registers Q0..Q31 are 0..31.
typedef uint32_t hv_simd_fp_reg_t;
inline constexpr hv_simd_fp_reg_t HV_SIMD_FP_REG_Q0 = 0;
inline constexpr hv_simd_fp_reg_t HV_SIMD_FP_REG_Q31 = 31;

// The 128 bits of a Q register, low half first.
struct hv_simd_fp_uchar16_t {
  uint64_t low;
  uint64_t high;
};

// System registers are numbered by their encoding:
// Op0 << 14 | Op1 << 11 | CRn << 7 | CRm << 3 | Op2.
typedef uint16_t hv_sys_reg_t;
constexpr hv_sys_reg_t hv_sys_reg_encode(unsigned op0, unsigned op1, unsigned crn, unsigned crm,
                                         unsigned op2) {
  return static_cast<hv_sys_reg_t>(op0 << 14 | op1 << 11 | crn << 7 | crm << 3 | op2);
}
inline constexpr hv_sys_reg_t HV_SYS_REG_MIDR_EL1 = 0xC000;
inline constexpr hv_sys_reg_t HV_SYS_REG_MPIDR_EL1 = 0xC005;
inline constexpr hv_sys_reg_t HV_SYS_REG_ID_AA64PFR0_EL1 = 0xC020;
inline constexpr hv_sys_reg_t HV_SYS_REG_ID_AA64DFR0_EL1 = 0xC028;
inline constexpr hv_sys_reg_t HV_SYS_REG_SCTLR_EL1 = 0xC080;
inline constexpr hv_sys_reg_t HV_SYS_REG_ACTLR_EL1 = 0xC081;
inline constexpr hv_sys_reg_t HV_SYS_REG_CPACR_EL1 = 0xC082;
inline constexpr hv_sys_reg_t HV_SYS_REG_TTBR0_EL1 = 0xC100;
inline constexpr hv_sys_reg_t HV_SYS_REG_TTBR1_EL1 = 0xC101;
inline constexpr hv_sys_reg_t HV_SYS_REG_TCR_EL1 = 0xC102;
inline constexpr hv_sys_reg_t HV_SYS_REG_APIAKEYLO_EL1 = 0xC108;
inline constexpr hv_sys_reg_t HV_SYS_REG_APIAKEYHI_EL1 = 0xC109;
inline constexpr hv_sys_reg_t HV_SYS_REG_APIBKEYLO_EL1 = 0xC10A;
inline constexpr hv_sys_reg_t HV_SYS_REG_APIBKEYHI_EL1 = 0xC10B;
inline constexpr hv_sys_reg_t HV_SYS_REG_APDAKEYLO_EL1 = 0xC110;
inline constexpr hv_sys_reg_t HV_SYS_REG_APDAKEYHI_EL1 = 0xC111;
inline constexpr hv_sys_reg_t HV_SYS_REG_APDBKEYLO_EL1 = 0xC112;
inline constexpr hv_sys_reg_t HV_SYS_REG_APDBKEYHI_EL1 = 0xC113;
inline constexpr hv_sys_reg_t HV_SYS_REG_APGAKEYLO_EL1 = 0xC118;
inline constexpr hv_sys_reg_t HV_SYS_REG_APGAKEYHI_EL1 = 0xC119;
inline constexpr hv_sys_reg_t HV_SYS_REG_SPSR_EL1 = 0xC200;
inline constexpr hv_sys_reg_t HV_SYS_REG_ELR_EL1 = 0xC201;
inline constexpr hv_sys_reg_t HV_SYS_REG_SP_EL0 = 0xC208;
inline constexpr hv_sys_reg_t HV_SYS_REG_AFSR0_EL1 = 0xC288;
inline constexpr hv_sys_reg_t HV_SYS_REG_AFSR1_EL1 = 0xC289;
inline constexpr hv_sys_reg_t HV_SYS_REG_ESR_EL1 = 0xC290;
inline constexpr hv_sys_reg_t HV_SYS_REG_FAR_EL1 = 0xC300;
inline constexpr hv_sys_reg_t HV_SYS_REG_PAR_EL1 = 0xC3A0;
inline constexpr hv_sys_reg_t HV_SYS_REG_MAIR_EL1 = 0xC510;
inline constexpr hv_sys_reg_t HV_SYS_REG_AMAIR_EL1 = 0xC518;
inline constexpr hv_sys_reg_t HV_SYS_REG_VBAR_EL1 = 0xC600;
inline constexpr hv_sys_reg_t HV_SYS_REG_CONTEXTIDR_EL1 = 0xC681;
inline constexpr hv_sys_reg_t HV_SYS_REG_TPIDR_EL1 = 0xC684;
inline constexpr hv_sys_reg_t HV_SYS_REG_CNTKCTL_EL1 = 0xC708;
inline constexpr hv_sys_reg_t HV_SYS_REG_CSSELR_EL1 = 0xD000;
inline constexpr hv_sys_reg_t HV_SYS_REG_TPIDR_EL0 = 0xDE82;
inline constexpr hv_sys_reg_t HV_SYS_REG_TPIDRRO_EL0 = 0xDE83;
inline constexpr hv_sys_reg_t HV_SYS_REG_CNTP_CTL_EL0 = 0xDF11;
inline constexpr hv_sys_reg_t HV_SYS_REG_CNTP_CVAL_EL0 = 0xDF12;
inline constexpr hv_sys_reg_t HV_SYS_REG_CNTV_CTL_EL0 = 0xDF19;
inline constexpr hv_sys_reg_t HV_SYS_REG_CNTV_CVAL_EL0 = 0xDF1A;
inline constexpr hv_sys_reg_t HV_SYS_REG_SP_EL1 = 0xE208;
inline constexpr hv_sys_reg_t HV_SYS_REG_MDCCINT_EL1 = 0x8010;
inline constexpr hv_sys_reg_t HV_SYS_REG_MDSCR_EL1 = 0x8012;
// DBGBVRn_EL1 = 0x8004 + 8n, DBGBCRn_EL1 = 0x8005 + 8n, DBGWVRn_EL1 = 0x8006 + 8n,
// DBGWCRn_EL1 = 0x8007 + 8n.
inline constexpr hv_sys_reg_t HV_SYS_REG_DBGBVR0_EL1 = 0x8004;
inline constexpr hv_sys_reg_t HV_SYS_REG_DBGBCR0_EL1 = 0x8005;
inline constexpr hv_sys_reg_t HV_SYS_REG_DBGWVR0_EL1 = 0x8006;
inline constexpr hv_sys_reg_t HV_SYS_REG_DBGWCR0_EL1 = 0x8007;

// ---- VM ----
hv_return_t hv_vm_create(hv_vm_config_t config);
// Fails with HV_BUSY while vCPUs exist.
hv_return_t hv_vm_destroy();
// addr and size must be 4 KiB aligned; addr stays owned by the caller and must outlive the map.
hv_return_t hv_vm_map(void* addr, hv_ipa_t ipa, size_t size, hv_memory_flags_t flags);
hv_return_t hv_vm_unmap(hv_ipa_t ipa, size_t size);

// ---- vCPUs ----
hv_return_t hv_vcpu_create(hv_vcpu_t* vcpu, hv_vcpu_exit_t** exit, hv_vcpu_config_t config);
hv_return_t hv_vcpu_destroy(hv_vcpu_t vcpu);
// Blocks until the next exit and fills the exit record.
hv_return_t hv_vcpu_run(hv_vcpu_t vcpu);
// Any thread: makes the current or next hv_vcpu_run of each vCPU return a cancelled exit.
hv_return_t hv_vcpus_exit(const hv_vcpu_t* vcpus, uint32_t vcpu_count);
hv_return_t hv_vcpu_get_reg(hv_vcpu_t vcpu, hv_reg_t reg, uint64_t* value);
hv_return_t hv_vcpu_set_reg(hv_vcpu_t vcpu, hv_reg_t reg, uint64_t value);
hv_return_t hv_vcpu_get_simd_fp_reg(hv_vcpu_t vcpu, hv_simd_fp_reg_t reg,
                                    hv_simd_fp_uchar16_t* value);
hv_return_t hv_vcpu_set_simd_fp_reg(hv_vcpu_t vcpu, hv_simd_fp_reg_t reg,
                                    hv_simd_fp_uchar16_t value);
// HV_BAD_ARGUMENT for a register the vCPU does not have.
hv_return_t hv_vcpu_get_sys_reg(hv_vcpu_t vcpu, hv_sys_reg_t reg, uint64_t* value);
hv_return_t hv_vcpu_set_sys_reg(hv_vcpu_t vcpu, hv_sys_reg_t reg, uint64_t value);
hv_return_t hv_vcpu_get_vtimer_mask(hv_vcpu_t vcpu, bool* masked);
hv_return_t hv_vcpu_set_vtimer_mask(hv_vcpu_t vcpu, bool masked);
hv_return_t hv_vcpu_get_vtimer_offset(hv_vcpu_t vcpu, uint64_t* offset);
hv_return_t hv_vcpu_set_vtimer_offset(hv_vcpu_t vcpu, uint64_t offset);

// ---- GICv3 ----
// The distributor and the redistributors are served inside the library (no exits); the CPU
// interface is the guest's ICC_* system registers. The MSI region is not mapped for the guest:
// its accesses exit like any device, and the monitor forwards doorbell writes to
// hv_gic_send_msi. The GIC must be created before the first vCPU.
typedef struct hv_gic_config_s* hv_gic_config_t;
hv_gic_config_t hv_gic_config_create();
void hv_gic_config_release(hv_gic_config_t config);
hv_return_t hv_gic_config_set_distributor_base(hv_gic_config_t config, hv_ipa_t base);
hv_return_t hv_gic_config_set_redistributor_base(hv_gic_config_t config, hv_ipa_t base);
hv_return_t hv_gic_config_set_msi_region_base(hv_gic_config_t config, hv_ipa_t base);
hv_return_t hv_gic_config_set_msi_interrupt_range(hv_gic_config_t config, uint32_t intid_base,
                                                  uint32_t intid_count);
hv_return_t hv_gic_create(hv_gic_config_t config);

hv_return_t hv_gic_get_distributor_size(size_t* size);
hv_return_t hv_gic_get_distributor_base_alignment(size_t* alignment);
hv_return_t hv_gic_get_redistributor_region_size(size_t* size);
hv_return_t hv_gic_get_redistributor_size(size_t* size);
hv_return_t hv_gic_get_redistributor_base_alignment(size_t* alignment);
hv_return_t hv_gic_get_msi_region_size(size_t* size);
hv_return_t hv_gic_get_msi_region_base_alignment(size_t* alignment);
hv_return_t hv_gic_get_spi_interrupt_range(uint32_t* intid_base, uint32_t* intid_count);
hv_return_t hv_gic_get_redistributor_base(hv_vcpu_t vcpu, hv_ipa_t* base);

// Distributor registers by offset from its base.
typedef uint32_t hv_gic_distributor_reg_t;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_CTLR = 0x0000;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_TYPER = 0x0004;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_IIDR = 0x0008;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_ISENABLER0 = 0x0100;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_ISPENDR0 = 0x0200;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_ISACTIVER0 = 0x0300;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_IPRIORITYR0 = 0x0400;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_ICFGR0 = 0x0C00;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_IROUTER32 = 0x6100;
inline constexpr hv_gic_distributor_reg_t HV_GIC_DISTRIBUTOR_REG_GICD_PIDR2 = 0xFFE8;
// Redistributor registers by offset from the vCPU's redistributor base (SGI frame at +0x10000).
typedef uint32_t hv_gic_redistributor_reg_t;
inline constexpr hv_gic_redistributor_reg_t HV_GIC_REDISTRIBUTOR_REG_GICR_CTLR = 0x0000;
inline constexpr hv_gic_redistributor_reg_t HV_GIC_REDISTRIBUTOR_REG_GICR_TYPER = 0x0008;
inline constexpr hv_gic_redistributor_reg_t HV_GIC_REDISTRIBUTOR_REG_GICR_WAKER = 0x0014;
inline constexpr hv_gic_redistributor_reg_t HV_GIC_REDISTRIBUTOR_REG_GICR_IGROUPR0 = 0x10080;
inline constexpr hv_gic_redistributor_reg_t HV_GIC_REDISTRIBUTOR_REG_GICR_ISENABLER0 = 0x10100;
inline constexpr hv_gic_redistributor_reg_t HV_GIC_REDISTRIBUTOR_REG_GICR_ISPENDR0 = 0x10200;
inline constexpr hv_gic_redistributor_reg_t HV_GIC_REDISTRIBUTOR_REG_GICR_ISACTIVER0 = 0x10300;
inline constexpr hv_gic_redistributor_reg_t HV_GIC_REDISTRIBUTOR_REG_GICR_IPRIORITYR0 = 0x10400;
// CPU-interface registers by system-register encoding.
typedef uint16_t hv_gic_icc_reg_t;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_PMR_EL1 = 0xC230;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_BPR0_EL1 = 0xC643;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_AP0R0_EL1 = 0xC644;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_AP1R0_EL1 = 0xC648;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_RPR_EL1 = 0xC65B;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_BPR1_EL1 = 0xC663;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_CTLR_EL1 = 0xC664;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_SRE_EL1 = 0xC665;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_IGRPEN0_EL1 = 0xC666;
inline constexpr hv_gic_icc_reg_t HV_GIC_ICC_REG_IGRPEN1_EL1 = 0xC667;
// MSI frame registers by offset from the MSI region base.
typedef uint32_t hv_gic_msi_reg_t;
inline constexpr hv_gic_msi_reg_t HV_GIC_REG_GICM_TYPER = 0x0008;
inline constexpr hv_gic_msi_reg_t HV_GIC_REG_GICM_SET_SPI_NSR = 0x0040;

hv_return_t hv_gic_get_distributor_reg(hv_gic_distributor_reg_t reg, uint64_t* value);
hv_return_t hv_gic_get_redistributor_reg(hv_vcpu_t vcpu, hv_gic_redistributor_reg_t reg,
                                         uint64_t* value);
hv_return_t hv_gic_get_icc_reg(hv_vcpu_t vcpu, hv_gic_icc_reg_t reg, uint64_t* value);
hv_return_t hv_gic_set_icc_reg(hv_vcpu_t vcpu, hv_gic_icc_reg_t reg, uint64_t value);
hv_return_t hv_gic_get_msi_reg(hv_gic_msi_reg_t reg, uint64_t* value);
// Drives the input line of SPI intid (32..) to level.
hv_return_t hv_gic_set_spi(uint32_t intid, bool level);
// A message to the doorbell (MSI region base + 0x40) with an interrupt ID in the MSI range.
hv_return_t hv_gic_send_msi(hv_ipa_t address, uint32_t intid);

// The whole GIC state (distributor, redistributors, CPU interfaces) as bytes, for suspend.
typedef struct hv_gic_state_s* hv_gic_state_t;
// nullptr when there is no GIC.
hv_gic_state_t hv_gic_state_create();
void hv_gic_state_release(hv_gic_state_t state);
hv_return_t hv_gic_state_get_size(hv_gic_state_t state, size_t* size);
hv_return_t hv_gic_state_get_data(hv_gic_state_t state, void* data);
// Loads state taken from a GIC with the same configuration and vCPU count; HV_BAD_ARGUMENT when
// the bytes do not decode (nothing is changed then).
hv_return_t hv_gic_set_state(const void* data, size_t size);
