// Real guest programs (tests/guest/*.S) run through the hv_* interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/Clock.h"
#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/HypervisorTestControl.h"
#include "platform/hypervisor/tests/GuestVm.h"

namespace {

using hvguest::ec;
using hvguest::GuestVm;
using hvguest::iss;
using hvguest::kDevice;
using hvguest::kRam;

const std::string kGuests = std::string(KELTO_BINARY_DIR) + "/guest";

constexpr uint32_t kISV = 1u << 24;

// ISS of a trapped MSR/MRS, as the architecture lays it out.
uint32_t sysregIss(uint32_t op0, uint32_t op1, uint32_t crn, uint32_t crm, uint32_t op2,
                   uint32_t rt, bool read) {
  return (read ? 1u : 0u) | crm << 1 | rt << 5 | crn << 10 | op1 << 14 | op2 << 17 | op0 << 20;
}

struct Access {
  const char* what;
  int64_t offset;  // from the device base
  bool write;
  uint32_t sas, srt;
  bool sse, sf, ar, isv;
  uint64_t loadValue;  // what the "device" returns for a load
};

TEST(HypervisorTest, DataAbortsDescribeEachLoadAndStore) {
  const Access accesses[] = {
      {"ldrb w1", 0x1, false, 0, 1, false, false, false, true, 0xA1},
      {"ldrh w2", 0x2, false, 1, 2, false, false, false, true, 0xB2B2},
      {"ldr w3", 0x4, false, 2, 3, false, false, false, true, 0xC3C3C3C3},
      {"ldr x4", 0x8, false, 3, 4, false, true, false, true, 0xD4D4D4D4D4D4D4D4},
      {"ldrsb x5", 0x10, false, 0, 5, true, true, false, true, 0xFF},
      {"ldrsh w6", 0x12, false, 1, 6, true, false, false, true, 0x8001},
      {"ldrsw x7", 0x14, false, 2, 7, true, true, false, true, 0x80000001},
      {"strb w11", 0x20, true, 0, 11, false, false, false, true, 0},
      {"strh w12", 0x22, true, 1, 12, false, false, false, true, 0},
      {"str w13", 0x24, true, 2, 13, false, false, false, true, 0},
      {"str x14", 0x28, true, 3, 14, false, true, false, true, 0},
      {"ldr x15, [x10, x9]", 0x30, false, 3, 15, false, true, false, true, 0x1515},
      {"ldur w16, [x10, #-4]", -4, false, 2, 16, false, false, false, true, 0x1616},
      {"stlr x14", 0, true, 3, 14, false, true, true, true, 0},
      {"ldr xzr", 0x38, false, 3, 31, false, true, false, true, 0x3131},
      {"ldp x1, x2", 0, false, 0, 0, false, false, false, false, 0},
      {"ldr x3, [x10], #8", 0, false, 0, 0, false, false, false, false, 0},
  };
  GuestVm vm(kGuests, "mmio");
  vm.setX(9, 0x30);
  vm.setX(11, 0x1B);
  vm.setX(12, 0x1C1C);
  vm.setX(13, 0x1D1D1D1D);
  vm.setX(14, 0x1E1E1E1E1E1E1E1E);
  uint64_t pc = kRam + 4;  // after the movz of the device base
  for (const Access& a : accesses) {
    SCOPED_TRACE(a.what);
    const hv_vcpu_exit_t& e = vm.run();
    ASSERT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
    const uint64_t s = e.exception.syndrome;
    ASSERT_EQ(ec(s), 0x24u);
    EXPECT_EQ(vm.reg(HV_REG_PC), pc) << "PC must point at the access";
    EXPECT_EQ((iss(s) >> 6) & 1, a.write ? 1u : 0u) << "WnR";
    EXPECT_EQ(iss(s) & kISV, a.isv ? kISV : 0u);
    if (a.isv) {
      const uint64_t address = kDevice + static_cast<uint64_t>(a.offset);
      EXPECT_EQ(e.exception.physical_address, address);
      EXPECT_EQ(e.exception.virtual_address, address);
      EXPECT_EQ((iss(s) >> 22) & 3, a.sas);
      EXPECT_EQ((iss(s) >> 16) & 31, a.srt);
      EXPECT_EQ((iss(s) >> 21) & 1, a.sse ? 1u : 0u) << "SSE";
      EXPECT_EQ((iss(s) >> 15) & 1, a.sf ? 1u : 0u) << "SF";
      EXPECT_EQ((iss(s) >> 14) & 1, a.ar ? 1u : 0u) << "AR";
      if (!a.write && a.srt != 31) vm.setX(a.srt, a.loadValue);
    }
    vm.advancePC();
    pc += 4;
  }
  const hv_vcpu_exit_t& end = vm.run();
  ASSERT_EQ(end.reason, HV_EXIT_REASON_EXCEPTION);
  EXPECT_EQ(ec(end.exception.syndrome), 0x16u);
  // The values the monitor wrote reached the registers unchanged, and the registers the
  // ISV=0 accesses name were left alone.
  for (const Access& a : accesses) {
    if (a.write || !a.isv || a.srt == 31 || a.srt <= 3) continue;
    EXPECT_EQ(vm.x(a.srt), a.loadValue) << a.what;
  }
  EXPECT_EQ(vm.x(1), 0xA1u);
  EXPECT_EQ(vm.x(2), 0xB2B2u);
  EXPECT_EQ(vm.x(3), 0xC3C3C3C3u);
}

TEST(HypervisorTest, CallsWaitsAndTrappedRegistersExitWhereThePlatformReportsThem) {
  struct Expected {
    const char* what;
    uint32_t ec;
    uint32_t iss;
    uint64_t pcOffset;  // PC at the exit, from the program start
    bool advance;       // the monitor steps over the instruction
  };
  const Expected expected[] = {
      {"hvc #0x1234", 0x16, 0x1234, 0x14, false},
      {"smc #0x42", 0x17, 0x42, 0x18, true},
      {"wfi", 0x01, 0, 0x1C, true},
      {"mrs x5, pmcr_el0", 0x18, sysregIss(3, 3, 9, 12, 0, 5, true), 0x20, true},
      {"msr pmselr_el0, x6", 0x18, sysregIss(3, 3, 9, 12, 5, 6, false), 0x24, true},
      {"mrs x7, S3_5_C15_C1_0", 0x18, sysregIss(3, 5, 15, 1, 0, 7, true), 0x28, true},
      {"hvc #0xffff", 0x16, 0xFFFF, 0x30, false},
  };
  GuestVm vm(kGuests, "calls");
  bool first = true;
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.what);
    const hv_vcpu_exit_t& e = vm.run();
    ASSERT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
    EXPECT_EQ(ec(e.exception.syndrome), x.ec);
    // A WFI syndrome carries the condition fields besides TI (bit 0).
    const uint32_t mask = x.ec == 0x01 ? 1u : 0x1FFFFFFu;
    EXPECT_EQ(iss(e.exception.syndrome) & mask, x.iss);
    EXPECT_EQ(vm.reg(HV_REG_PC), kRam + x.pcOffset);
    if (first) {
      for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(vm.x(r), 0x10u + r);
      first = false;
    }
    if (x.ec == 0x17) {
      EXPECT_EQ(vm.x(0), 0x20u);
    }
    if (x.advance) vm.advancePC();
  }
}

TEST(HypervisorTest, ExitFromAnotherThreadCancelsASpinningGuest) {
  GuestVm vm(kGuests, "spin");
  hv_vcpu_t id = vm.vcpu;
  std::thread other([id] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(hv_vcpus_exit(&id, 1), HV_SUCCESS);
  });
  const hv_vcpu_exit_t& e = vm.run();
  other.join();
  EXPECT_EQ(e.reason, HV_EXIT_REASON_CANCELED);
  const uint64_t counted = vm.x(0);
  EXPECT_GT(counted, 0u) << "the guest ran before the exit";

  // A cancel made while the vCPU is outside the guest ends its next run at once.
  ASSERT_EQ(hv_vcpus_exit(&id, 1), HV_SUCCESS);
  EXPECT_EQ(vm.run().reason, HV_EXIT_REASON_CANCELED);
  EXPECT_EQ(vm.x(0), counted);
}

TEST(HypervisorTest, VirtualTimerExitsOnceItsDeadlinePasses) {
  GuestVm vm(kGuests, "timer");
  const uint64_t delay = 3'000'000;  // ticks (ns)
  vm.setX(1, delay);
  const hv_vcpu_exit_t& armed = vm.run();
  ASSERT_EQ(ec(armed.exception.syndrome), 0x16u);
  EXPECT_EQ(vm.x(2), 1'000'000'000u) << "CNTFRQ_EL0";
  uint64_t offset = 0, cval = 0;
  ASSERT_EQ(hv_vcpu_get_vtimer_offset(vm.vcpu, &offset), HV_SUCCESS);
  ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, HV_SYS_REG_CNTV_CVAL_EL0, &cval), HV_SUCCESS);
  EXPECT_EQ(cval, vm.x(0));

  const hv_vcpu_exit_t& fired = vm.run();
  EXPECT_EQ(fired.reason, HV_EXIT_REASON_VTIMER_ACTIVATED);
  EXPECT_GE(base::hostTicks() - offset, cval) << "not before the deadline";
  bool masked = false;
  ASSERT_EQ(hv_vcpu_get_vtimer_mask(vm.vcpu, &masked), HV_SUCCESS);
  EXPECT_TRUE(masked);
  uint64_t ctl = 0;
  ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, HV_SYS_REG_CNTV_CTL_EL0, &ctl), HV_SUCCESS);
  EXPECT_EQ(ctl & 7, 0b101u) << "enabled, unmasked, condition met";

  // Unmasked while the condition still holds, the timer exits again at once.
  ASSERT_EQ(hv_vcpu_set_vtimer_mask(vm.vcpu, false), HV_SUCCESS);
  EXPECT_EQ(vm.run().reason, HV_EXIT_REASON_VTIMER_ACTIVATED);
}

}  // namespace

namespace {

struct InterruptCase {
  const char* name;
  uint32_t intid;
  std::function<hv_return_t(bool)> drive;  // raise (true) or lower (false) the interrupt
};

class InterruptTest : public testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTest, ReachesTheGuestVectorAndIsAcknowledgedAndEnded) {
  const InterruptCase& c = GetParam();
  GuestVm vm(kGuests, "irq", /*gic=*/true);
  ASSERT_EQ(hv_vcpu_set_sys_reg(vm.vcpu, HV_SYS_REG_MPIDR_EL1, 0x80000000), HV_SUCCESS);
  const hv_vcpu_exit_t& ready = vm.run();
  ASSERT_EQ(ready.reason, HV_EXIT_REASON_EXCEPTION);
  ASSERT_EQ(iss(ready.exception.syndrome) & 0xFFFF, 1u) << "the guest set up its GIC";
  hvtest::clearGicLog();

  ASSERT_EQ(c.drive(true), HV_SUCCESS);
  const hv_vcpu_exit_t& taken = vm.run();
  ASSERT_EQ(taken.reason, HV_EXIT_REASON_EXCEPTION);
  ASSERT_EQ(ec(taken.exception.syndrome), 0x16u);
  ASSERT_EQ(iss(taken.exception.syndrome) & 0xFFFF, 2u) << "in the IRQ handler";
  EXPECT_EQ(vm.x(0), c.intid) << "ICC_IAR1_EL1";
  EXPECT_EQ(vm.x(3), 0x80u) << "running priority while active";
  uint64_t spsr = 0;
  ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, HV_SYS_REG_SPSR_EL1, &spsr), HV_SUCCESS);
  EXPECT_EQ(spsr & 0xF, 0x5u) << "taken from EL1h";
  const uint32_t word = 4 * (c.intid / 32), bit = c.intid % 32;
  uint64_t active = 0, pending = 0;
  ASSERT_EQ(hv_gic_get_distributor_reg(0x300 + word, &active), HV_SUCCESS);
  EXPECT_EQ(active >> bit & 1, 1u) << "active while handled";
  ASSERT_EQ(c.drive(false), HV_SUCCESS);
  ASSERT_EQ(hv_gic_get_distributor_reg(0x200 + word, &pending), HV_SUCCESS);
  EXPECT_EQ(pending >> bit & 1, 0u) << "acknowledged and no longer driven";

  const hv_vcpu_exit_t& ended = vm.run();
  ASSERT_EQ(iss(ended.exception.syndrome) & 0xFFFF, 3u);
  EXPECT_EQ(vm.x(4), 0xFFu) << "idle priority after ICC_EOIR1_EL1";
  ASSERT_EQ(hv_gic_get_distributor_reg(0x300 + word, &active), HV_SUCCESS);
  EXPECT_EQ(active >> bit & 1, 0u) << "deactivated";

  // Back in the spin loop after ERET, with nothing pending: only a cancel ends the run.
  hv_vcpu_t id = vm.vcpu;
  std::thread other([id] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    hv_vcpus_exit(&id, 1);
  });
  EXPECT_EQ(vm.run().reason, HV_EXIT_REASON_CANCELED);
  other.join();

  const auto log = hvtest::gicLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().intid, c.intid);
  EXPECT_EQ(log.front().result, HV_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, InterruptTest,
    testing::Values(
        InterruptCase{"spi", 37, [](bool level) { return hv_gic_set_spi(37, level); }},
        InterruptCase{"msi", 300,
                      [](bool raise) {
                        return raise ? hv_gic_send_msi(hvguest::kMsiFrame + 0x40, 300)
                                     : HV_SUCCESS;
                      }}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

TEST(HypervisorTest, TwoVcpusOnTwoThreadsShareMemory) {
  constexpr uint64_t kIncrements = 20000;
  constexpr uint64_t kShared = 0x100000;  // offset of the shared page in RAM
  GuestVm vm(kGuests, "smp");
  std::atomic<uint64_t> secondCount{0}, secondSaw{0};
  std::atomic<bool> secondOk{false};
  std::thread second([&] {
    hv_vcpu_t id;
    hv_vcpu_exit_t* exit;
    if (hv_vcpu_create(&id, &exit, nullptr) != HV_SUCCESS) return;
    hv_vcpu_set_reg(id, HV_REG_PC, kRam);
    hv_vcpu_set_reg(id, HV_REG_X0, 1);
    hv_vcpu_set_reg(id, HV_REG_X1, kRam + kShared);
    hv_vcpu_set_reg(id, HV_REG_X2, kIncrements);
    if (hv_vcpu_run(id) == HV_SUCCESS && exit->reason == HV_EXIT_REASON_EXCEPTION &&
        (exit->exception.syndrome >> 26) == 0x16) {
      uint64_t v = 0;
      hv_vcpu_get_reg(id, HV_REG_X3, &v);
      secondCount = v;
      hv_vcpu_get_reg(id, HV_REG_X4, &v);
      secondSaw = v;
      secondOk = true;
    }
    hv_vcpu_destroy(id);
  });
  vm.setX(0, 0);
  vm.setX(1, kRam + kShared);
  vm.setX(2, kIncrements);
  const hv_vcpu_exit_t& e = vm.run();
  second.join();
  ASSERT_EQ(ec(e.exception.syndrome), 0x16u);
  ASSERT_TRUE(secondOk.load());
  EXPECT_EQ(vm.x(4), 0x2222u) << "vCPU 0 saw vCPU 1's store";
  EXPECT_EQ(secondSaw.load(), 0x1111u) << "vCPU 1 saw vCPU 0's store";
  EXPECT_EQ(vm.x(3), 2 * kIncrements) << "no increment lost";
  EXPECT_EQ(secondCount.load(), 2 * kIncrements);
}

}  // namespace
