// Real guest programs (tests/guest/*.S) run through the hv_* interface.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/Clock.h"
#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/EnginePage.h"
#include "platform/hypervisor/HypervisorTestControl.h"
#include "platform/hypervisor/InterruptNotify.h"
#include "platform/hypervisor/StorePath.h"
#include "platform/hypervisor/LibrarySymbol.h"
#include "platform/hypervisor/TlbPages.h"
#include "platform/hypervisor/tests/GuestDir.h"
#include "platform/hypervisor/tests/GuestVm.h"

namespace {

using hvguest::ec;
using hvguest::GuestVm;
using hvguest::iss;
using hvguest::kDevice;
using hvguest::kRam;

using hvguest::kGuests;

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
      {"ldr x3, [x10, #8]!", 0, false, 0, 0, false, false, false, false, 0},
      {"ldxr x4", 0, false, 0, 0, false, false, false, false, 0},
      {"ldr q0", 0, false, 0, 0, false, false, false, false, 0},
      {"ldtr w12", 0x40, false, 2, 12, false, false, false, true, 0x1212},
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

// A device access in the middle of a translated block stops at that access, whether it is the
// block's only instruction that reaches memory or shares the block with a store to RAM, and the
// instructions before it in the block are not executed again.
TEST(HypervisorTest, DeviceAccessesInsideBlocksStopAtTheirInstruction) {
  struct Exit {
    uint64_t pc, ipa;
    bool write;
    uint32_t srt;
    uint64_t loadValue;
  };
  const Exit exits[] = {
      {kRam + 12, kDevice + 0x4, false, 2, 0x100},  // alone in its block
      {kRam + 24, kDevice + 0x8, false, 4, 0x20},   // after a store to RAM in the same block
      {kRam + 32, kDevice + 0xC, true, 6, 0},       // a store, alone again
  };
  GuestVm vm(kGuests, "blockaccess");
  constexpr uint64_t kScratch = kRam + 0x8000;
  vm.setX(11, kScratch);
  vm.setX(7, 0);
  for (const Exit& x : exits) {
    SCOPED_TRACE(x.pc - kRam);
    const hv_vcpu_exit_t& e = vm.run();
    ASSERT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
    ASSERT_EQ(ec(e.exception.syndrome), 0x24u);
    EXPECT_EQ(vm.reg(HV_REG_PC), x.pc);
    EXPECT_EQ(e.exception.physical_address, x.ipa);
    EXPECT_EQ((iss(e.exception.syndrome) >> 6) & 1, x.write ? 1u : 0u);
    EXPECT_EQ((iss(e.exception.syndrome) >> 16) & 31, x.srt);
    if (!x.write) vm.setX(x.srt, x.loadValue);
    else EXPECT_EQ(vm.x(x.srt), 0x121u) << "the stored value";
    vm.advancePC();
  }
  const hv_vcpu_exit_t& end = vm.run();
  ASSERT_EQ(end.reason, HV_EXIT_REASON_EXCEPTION);
  EXPECT_EQ(ec(end.exception.syndrome), 0x16u);
  EXPECT_EQ(vm.x(7), 1u) << "the first block ran once";
  EXPECT_EQ(vm.x(1), 8u);
  uint64_t stored = 0;
  std::memcpy(&stored, vm.ram() + (kScratch - kRam), 8);
  EXPECT_EQ(stored, 0x101u);
}

// An exit from a block met before with other instructions (the guest rewrote it, or pointed
// its page at other code) stops at the access the block holds now.
TEST(HypervisorTest, ABlockMetAgainWithOtherInstructionsExitsAtItsNewAccess) {
  struct Exit {
    const char* what;
    uint64_t pc;
    hv_ipa_t ipa;
    uint32_t srt;
  };
  const Exit exits[] = {
      {"first version", kRam + 0x200, kDevice, 1},
      {"rewritten in place", kRam + 0x204, kDevice + 4, 3},
      {"through a page", 0x50000000, kDevice, 1},
      {"the page pointed at the other version", 0x50000004, kDevice + 4, 3},
  };
  GuestVm vm(kGuests, "reblock");
  for (const Exit& x : exits) {
    SCOPED_TRACE(x.what);
    const hv_vcpu_exit_t& e = vm.run();
    ASSERT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
    ASSERT_EQ(ec(e.exception.syndrome), 0x24u) << std::hex << e.exception.syndrome;
    EXPECT_EQ(vm.reg(HV_REG_PC), x.pc);
    EXPECT_EQ(e.exception.physical_address, x.ipa);
    EXPECT_EQ((iss(e.exception.syndrome) >> 16) & 31, x.srt);
    vm.advancePC();
  }
  EXPECT_EQ(ec(vm.run().exception.syndrome), 0x16u);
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
      {"hvc #0xfffe", 0x16, 0xFFFE, 0x34, false},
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
  // On a busy machine the cancel may come before the guest executed at all (it then ends the
  // run just as well): longer delays until the guest has counted.
  uint64_t counted = 0;
  for (int delayMs = 20; counted == 0 && delayMs <= 5120; delayMs *= 4) {
    std::thread other([id, delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      EXPECT_EQ(hv_vcpus_exit(&id, 1), HV_SUCCESS);
    });
    const hv_vcpu_exit_t& e = vm.run();
    other.join();
    EXPECT_EQ(e.reason, HV_EXIT_REASON_CANCELED);
    counted = vm.x(0);
  }
  EXPECT_GT(counted, 0u) << "the guest ran before the exit";

  // A cancel made while the vCPU is outside the guest ends its next run at once.
  ASSERT_EQ(hv_vcpus_exit(&id, 1), HV_SUCCESS);
  EXPECT_EQ(vm.run().reason, HV_EXIT_REASON_CANCELED);
  EXPECT_EQ(vm.x(0), counted);
}

TEST(HypervisorTest, StopsFromAnotherThreadLandBetweenBlocks) {
  GuestVm vm(kGuests, "interleaved");
  constexpr uint64_t kScratch = 0x200000;
  vm.setX(1, kRam + kScratch);
  uint64_t* words = reinterpret_cast<uint64_t*>(vm.ram() + kScratch);
  hv_vcpu_t id = vm.vcpu;
  // Asks for an exit each time the guest has counted since the last one, so that every run but
  // those cancelled before they started stops the guest somewhere in its loop.
  std::atomic<bool> done{false};
  std::thread other([&] {
    uint64_t seen = 0;
    while (!done.load()) {
      const uint64_t now = std::atomic_ref<uint64_t>(words[0]).load(std::memory_order_relaxed);
      if (now == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = now;
      EXPECT_EQ(hv_vcpus_exit(&id, 1), HV_SUCCESS);
    }
  });
  int broken = 0, stoppedInLoop = 0;
  for (int round = 0; round < 400 && broken == 0; ++round) {
    const hv_vcpu_exit_t& e = vm.run();
    if (e.reason != HV_EXIT_REASON_CANCELED) {
      ADD_FAILURE() << "exit reason " << e.reason;
      break;
    }
    if (vm.x(2) != words[0] || words[0] != words[1]) ++broken;
    if (vm.x(2) != 0) ++stoppedInLoop;
  }
  done.store(true);
  other.join();
  EXPECT_EQ(broken, 0) << "x2 " << vm.x(2) << ", words " << words[0] << " and " << words[1];
  EXPECT_GT(stoppedInLoop, 0) << "the guest ran between the exits";
}

TEST(HypervisorTest, VirtualTimerExitsOnceItsDeadlinePasses) {
  GuestVm vm(kGuests, "timer");
  const uint64_t delay = 3'000'000;  // ticks (ns)
  vm.setX(1, delay);
  uint64_t offset = 0;
  ASSERT_EQ(hv_vcpu_get_vtimer_offset(vm.vcpu, &offset), HV_SUCCESS);
  const uint64_t before = base::hostTicks() - offset;
  const hv_vcpu_exit_t& reported = vm.run();
  ASSERT_EQ(ec(reported.exception.syndrome), 0x16u);
  EXPECT_EQ(vm.x(2), 1'000'000'000u) << "CNTFRQ_EL0";
  EXPECT_GE(vm.x(0), before) << "CNTVCT_EL0 is host time minus the offset";
  EXPECT_LE(vm.x(0), base::hostTicks() - offset);

  const hv_vcpu_exit_t& fired = vm.run();
  EXPECT_EQ(fired.reason, HV_EXIT_REASON_VTIMER_ACTIVATED);
  const uint64_t now = base::hostTicks() - offset;
  uint64_t cval = 0;
  ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, HV_SYS_REG_CNTV_CVAL_EL0, &cval), HV_SUCCESS);
  EXPECT_EQ(cval, vm.x(0));
  EXPECT_GE(now, cval) << "not before the deadline";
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

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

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

// Runs vCPU 1 of a two-vCPU guest program on its own thread, with x0 = 1 and `x4`, to its
// first exit; returns that exit's HVC immediate (0 when it ended otherwise).
uint64_t runSecondVcpu(uint64_t x4) {
  uint64_t stop = 0;
  std::thread second([&] {
    hv_vcpu_t id;
    hv_vcpu_exit_t* exit;
    if (hv_vcpu_create(&id, &exit, nullptr) != HV_SUCCESS) return;
    hv_vcpu_set_reg(id, HV_REG_PC, kRam);
    hv_vcpu_set_reg(id, HV_REG_X0, 1);
    hv_vcpu_set_reg(id, HV_REG_X4, x4);
    if (hv_vcpu_run(id) == HV_SUCCESS && exit->reason == HV_EXIT_REASON_EXCEPTION)
      stop = exit->exception.syndrome & 0xFFFF;
    hv_vcpu_destroy(id);
  });
  second.join();
  return stop;
}

TEST(HypervisorTest, AnotherVcpusBroadcastTlbInvalidationReachesThisVcpu) {
  GuestVm vm(kGuests, "remap");
  const uint64_t first = 0xAAAA, second = 0xBBBB;
  std::memcpy(vm.ram() + 0x400000, &first, 8);
  std::memcpy(vm.ram() + 0x600000, &second, 8);
  vm.setX(0, 0);
  ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 1u);
  ASSERT_EQ(vm.x(3), first);
  ASSERT_EQ(runSecondVcpu(0), 3u) << "vCPU 1 changed the mapping";
  ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 2u);
  EXPECT_EQ(vm.x(3), second) << "the new mapping, not the one vCPU 0 had cached";
}

struct CodeRewriteCase {
  const char* name;
  uint64_t invalidate;  // x4 of the writer: how it invalidates the instruction cache
  bool mmu;             // the reader runs the code through its MMU, at another address
};

void PrintTo(const CodeRewriteCase& c, std::ostream* os) { *os << c.name; }

class CodeRewriteTest : public testing::TestWithParam<CodeRewriteCase> {};

TEST_P(CodeRewriteTest, AnotherVcpusRewriteReachesCodeThisVcpuAlreadyRan) {
  GuestVm vm(kGuests, "rewrite");
  vm.setX(0, 0);
  vm.setX(5, GetParam().mmu);
  const hv_vcpu_exit_t& before = vm.run();
  ASSERT_EQ(iss(before.exception.syndrome) & 0xFFFF, 1u);
  ASSERT_EQ(vm.x(1), 1u) << "the original code ran";

  ASSERT_EQ(runSecondVcpu(GetParam().invalidate), 3u) << "vCPU 1 rewrote the code";

  const hv_vcpu_exit_t& after = vm.run();
  ASSERT_EQ(iss(after.exception.syndrome) & 0xFFFF, 2u);
  EXPECT_EQ(vm.x(1), 2u) << "the rewritten code ran, not a translation of the old one";
  uint64_t sctlr = 0;
  ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, HV_SYS_REG_SCTLR_EL1, &sctlr), HV_SUCCESS);
  EXPECT_EQ(sctlr & 1, uint64_t{GetParam().mmu}) << "the reader's MMU as it left it";
}

INSTANTIATE_TEST_SUITE_P(
    Invalidations, CodeRewriteTest,
    testing::Values(CodeRewriteCase{"ic_ivau", 0, false}, CodeRewriteCase{"ic_iallu", 1, false},
                    CodeRewriteCase{"ic_ialluis", 2, false},
                    CodeRewriteCase{"ic_ivau_mmu_on", 0, true}),
    [](const testing::TestParamInfo<CodeRewriteCase>& info) { return info.param.name; });


// Stores to RAM skip the engine's page-lock set (StorePath.h); its check for translated code on
// the stored page must still catch a vCPU rewriting code it has run.
TEST(StorePath, AVcpuRewritingItsOwnCodeRunsTheNewCode) {
  for (uint64_t maintenance : {0, 1}) {
    SCOPED_TRACE(maintenance ? "with cache maintenance" : "plain store");
    GuestVm vm(kGuests, "selfmod");
    vm.setX(5, maintenance);
    const hv_vcpu_exit_t& e = vm.run();
    ASSERT_EQ(ec(e.exception.syndrome), 0x16u);
    EXPECT_EQ(vm.x(2), 1u) << "the original code ran first";
    EXPECT_EQ(vm.x(1), 2u) << "the rewritten code ran, not the old translation";
  }
  EXPECT_TRUE(hypervisor::storePathActive())
      << "the engine library did not call the program's page-lock set functions";
}

// One page holds data, then code, then data and code again (datacode.S). Stores to it while it
// holds no code stay in translated code; once code runs from it, a plain store over that code
// must reach the engine's check again, also when the page was stored to through another
// virtual address before.
TEST(StorePath, APageTakingTurnsAsDataAndCodeRunsTheNewestCodeAndTakesDataStoresFast) {
  constexpr uint64_t kPasses = 16;
  constexpr uint64_t kStores = kPasses * 4096 / 8;
  for (uint64_t alias : {0, 1}) {
    SCOPED_TRACE(alias ? "stored through an alias, MMU on" : "MMU off");
    GuestVm vm(kGuests, "datacode");
    vm.setX(1, kPasses);
    vm.setX(5, alias);
    for (const char* round : {"a page that held no code", "a page that held code"}) {
      SCOPED_TRACE(round);
      const uint64_t before = hypervisor::storePathSlowStores();
      const hv_vcpu_exit_t& data = vm.run();
      ASSERT_EQ(ec(data.exception.syndrome), 0x16u);
      ASSERT_EQ(iss(data.exception.syndrome) & 0xFFFF, 1u);
      EXPECT_LT(hypervisor::storePathSlowStores() - before, kStores / 16)
          << "data stores left translated code";
      const hv_vcpu_exit_t& code = vm.run();
      ASSERT_EQ(ec(code.exception.syndrome), 0x16u);
      ASSERT_EQ(iss(code.exception.syndrome) & 0xFFFF, 2u);
      EXPECT_EQ(vm.x(2), 1u) << "the code copied to the page ran";
      EXPECT_EQ(vm.x(1), 2u) << "the code stored over it ran, not the old translation";
    }
  }
}

class HostWrittenCodeTest : public testing::TestWithParam<CodeRewriteCase> {};

// A device's DMA writes guest memory behind the engine's back: the guest's own cache
// maintenance is what tells the engine that the page holds new code. With the MMU on the code
// runs at an alias, and what the engine drops is found by the page, not by the address.
TEST_P(HostWrittenCodeTest, CodeTheHostWroteRunsOnceTheGuestMadeItExecutable) {
  GuestVm vm(kGuests, "hostcode");
  vm.setX(4, GetParam().invalidate);
  vm.setX(5, GetParam().mmu ? 1 : 0);
  ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 1u);
  ASSERT_EQ(vm.x(1), 1u) << "the original code ran";
  const uint64_t kAlias = 0x10000000;  // hostcode.S: VA 0x50000000 is RAM 0x40000000
  const uint64_t f = vm.x(6) - (GetParam().mmu ? kAlias : 0) - hvguest::kRam;
  const uint32_t mov_x1_2 = 0xD2800041;
  std::memcpy(vm.ram() + f, &mov_x1_2, sizeof mov_x1_2);
  ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 2u);
  EXPECT_EQ(vm.x(1), 2u) << "the code the host wrote ran, not a translation of the old one";
}

INSTANTIATE_TEST_SUITE_P(
    Invalidations, HostWrittenCodeTest,
    testing::Values(CodeRewriteCase{"ic_ivau", 0, false}, CodeRewriteCase{"ic_iallu", 1, false},
                    CodeRewriteCase{"ic_ialluis", 2, false},
                    CodeRewriteCase{"ic_iallu_nothing_cleaned", 3, false},
                    CodeRewriteCase{"ic_ivau_at_an_alias", 0, true},
                    CodeRewriteCase{"ic_iallu_at_an_alias", 1, true},
                    CodeRewriteCase{"ic_iallu_nothing_cleaned_at_an_alias", 3, true}),
    [](const testing::TestParamInfo<CodeRewriteCase>& info) { return info.param.name; });

// The guest drops a page once per cleaning: a page cleaned again (DC CVAU) must be dropped again
// at the next IC IVAU, also while the block that invalidates it was translated from it.
TEST(HypervisorTest, EachVersionOfCodeTheHostRewritesRunsOnceTheGuestCleanedIt) {
  struct Case {
    const char* name;
    uint64_t beside;  // x5: the function shares its page with the code that cleans it
  };
  for (const Case c : {Case{"alone in its page", 0}, Case{"beside the cleaning code", 1}}) {
    SCOPED_TRACE(c.name);
    GuestVm vm(kGuests, "hostcode_again");
    vm.setX(5, c.beside);
    ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 1u);
    ASSERT_EQ(vm.x(1), 1u);
    const uint64_t fn = vm.x(6) - hvguest::kRam;
    for (uint32_t version = 2; version <= 5; ++version) {
      const uint32_t mov_x1 = 0xD2800001 | version << 5;  // mov x1, #version
      std::memcpy(vm.ram() + fn, &mov_x1, sizeof mov_x1);
      ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 1u);
      EXPECT_EQ(vm.x(1), version) << "an older version of the code ran";
    }
  }
}

// Two vCPUs exiting on every load hand the engine to each other thousands of times; a lost
// hand-over would leave one waiting for ever (the guard then cancels both and the counts fail).
TEST(HypervisorTest, TwoVcpusExitingConstantlyBothFinish) {
  constexpr uint64_t kLoads = 20000;
  GuestVm vm(kGuests, "devreads");
  struct Outcome {
    uint64_t exits = 0;
    bool finished = false;  // reached the closing HVC
  };
  const auto drive = [&](hv_vcpu_t id, const hv_vcpu_exit_t* exit, Outcome& out) {
    hv_vcpu_set_reg(id, HV_REG_PC, kRam);
    hv_vcpu_set_reg(id, HV_REG_X1, kLoads);
    for (;;) {
      if (hv_vcpu_run(id) != HV_SUCCESS || exit->reason != HV_EXIT_REASON_EXCEPTION) return;
      if (ec(exit->exception.syndrome) == 0x16) break;
      if (ec(exit->exception.syndrome) != 0x24) return;
      ++out.exits;
      uint64_t pc = 0;
      hv_vcpu_get_reg(id, HV_REG_PC, &pc);
      hv_vcpu_set_reg(id, HV_REG_X2, out.exits);
      hv_vcpu_set_reg(id, HV_REG_PC, pc + 4);
    }
    uint64_t counted = 0;
    hv_vcpu_get_reg(id, HV_REG_X0, &counted);
    out.finished = counted == kLoads;
  };
  std::atomic<hv_vcpu_t> secondId{~hv_vcpu_t{0}};
  std::atomic<int> running{2};
  std::atomic<bool> created{false};
  Outcome first, second;
  std::thread other([&] {
    hv_vcpu_t id;
    hv_vcpu_exit_t* exit;
    const bool ok = hv_vcpu_create(&id, &exit, nullptr) == HV_SUCCESS;
    if (ok) secondId = id;
    created = true;  // both start together, so that they contend from the first exit
    if (ok) {
      drive(id, exit, second);
      hv_vcpu_destroy(id);
    }
    --running;
  });
  while (!created.load()) std::this_thread::yield();
  std::thread guard([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running.load() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (running.load() > 0) {  // stuck: end both runs so the failure shows
      for (hv_vcpu_t id : {vm.vcpu, secondId.load()}) hv_vcpus_exit(&id, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  drive(vm.vcpu, vm.exit, first);
  --running;
  other.join();
  guard.join();
  EXPECT_TRUE(first.finished);
  EXPECT_TRUE(second.finished);
  EXPECT_EQ(first.exits, kLoads);
  EXPECT_EQ(second.exits, kLoads);
}

}  // namespace

namespace {

TEST(HypervisorTest, RegistersRoundTripOnTheOwnerThreadOnly) {
  GuestVm vm(kGuests, "spin");
  const std::pair<hv_reg_t, uint64_t> general[] = {
      {HV_REG_X0, 0x0123456789ABCDEF}, {HV_REG_X28, 28}, {HV_REG_FP, 0xF0F0},
      {HV_REG_LR, 0x40000100},         {HV_REG_PC, 0x40000040},
      {HV_REG_CPSR, 0x600003C5},  // Z and C set, EL1h, DAIF masked
      {HV_REG_FPSR, 0x08000000},
  };
  for (auto [reg, value] : general) {
    ASSERT_EQ(hv_vcpu_set_reg(vm.vcpu, reg, value), HV_SUCCESS) << reg;
    EXPECT_EQ(vm.reg(reg), value) << reg;
  }
  const std::pair<hv_sys_reg_t, uint64_t> system[] = {
      {HV_SYS_REG_VBAR_EL1, 0x40001800},       {HV_SYS_REG_TTBR0_EL1, 0x40200000},
      {HV_SYS_REG_TTBR1_EL1, 0x40300000},      {HV_SYS_REG_ELR_EL1, 0x40000404},
      {HV_SYS_REG_SPSR_EL1, 0x3C5},            {HV_SYS_REG_FAR_EL1, 0x9000010},
      {HV_SYS_REG_ESR_EL1, 0x96000045},        {HV_SYS_REG_SP_EL0, 0x40E00000},
      {HV_SYS_REG_SP_EL1, 0x40F00000},         {HV_SYS_REG_TPIDR_EL1, 0x1234},
      {HV_SYS_REG_MAIR_EL1, 0x00000000004404FF}, {HV_SYS_REG_CNTV_CVAL_EL0, 0x55555},
      {HV_SYS_REG_MPIDR_EL1, 0x80000003},      {HV_SYS_REG_ID_AA64DFR0_EL1, 0x10305106},
  };
  for (auto [reg, value] : system) {
    ASSERT_EQ(hv_vcpu_set_sys_reg(vm.vcpu, reg, value), HV_SUCCESS) << std::hex << reg;
    uint64_t back = 0;
    ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, reg, &back), HV_SUCCESS) << std::hex << reg;
    EXPECT_EQ(back, value) << std::hex << reg;
  }
  const hv_simd_fp_uchar16_t q{0x1111222233334444, 0x5555666677778888};
  ASSERT_EQ(hv_vcpu_set_simd_fp_reg(vm.vcpu, 7, q), HV_SUCCESS);
  hv_simd_fp_uchar16_t back{};
  ASSERT_EQ(hv_vcpu_get_simd_fp_reg(vm.vcpu, 7, &back), HV_SUCCESS);
  EXPECT_EQ(back.low, q.low);
  EXPECT_EQ(back.high, q.high);

  uint64_t value = 0;
  EXPECT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, hv_sys_reg_encode(3, 5, 15, 1, 0), &value),
            HV_BAD_ARGUMENT)
      << "a register the CPU does not have";
  EXPECT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, HV_SYS_REG_MDCCINT_EL1, &value), HV_BAD_ARGUMENT)
      << "refused rather than crashing the emulator";
  EXPECT_EQ(hv_vcpu_set_sys_reg(vm.vcpu, HV_SYS_REG_MDCCINT_EL1, 0), HV_BAD_ARGUMENT);
  EXPECT_EQ(hv_vcpu_get_reg(vm.vcpu, static_cast<hv_reg_t>(35), &value), HV_BAD_ARGUMENT);

  hv_vcpu_t id = vm.vcpu;
  std::vector<hv_return_t> foreign;
  std::thread other([&] {
    uint64_t v = 0;
    foreign.push_back(hv_vcpu_get_reg(id, HV_REG_X0, &v));
    foreign.push_back(hv_vcpu_set_sys_reg(id, HV_SYS_REG_VBAR_EL1, 0));
    foreign.push_back(hv_vcpu_run(id));
    foreign.push_back(hv_vcpu_destroy(id));
  });
  other.join();
  for (hv_return_t r : foreign) EXPECT_EQ(r, HV_DENIED);
}

TEST(HypervisorTest, MappingChangesReachARunningVcpu) {
  GuestVm vm(kGuests, "spin");
  constexpr hv_ipa_t kExtra = 0x50000000;
  void* page = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const uint32_t code[] = {
      0xD28000A3,  // mov x3, #5
      0xF9000040,  // str x0, [x2]
      0xD28000C4,  // mov x4, #6
      0xD40000E2,  // hvc #7
  };
  std::memcpy(page, code, sizeof code);
  ASSERT_EQ(hv_vm_map(page, kExtra, 0x1000, HV_MEMORY_READ | HV_MEMORY_EXEC), HV_SUCCESS);
  vm.setReg(HV_REG_PC, kExtra);
  vm.setX(2, kExtra + 0x800);
  const hv_vcpu_exit_t& store = vm.run();
  ASSERT_EQ(ec(store.exception.syndrome), 0x24u) << "a store to read-only memory";
  EXPECT_EQ(store.exception.physical_address, kExtra + 0x800);
  EXPECT_EQ(iss(store.exception.syndrome) & (kISV | 1u << 6), kISV | 1u << 6);
  EXPECT_EQ(vm.reg(HV_REG_PC), kExtra + 4) << "at the store, in the middle of its block";
  EXPECT_EQ(vm.x(3), 5u);
  EXPECT_NE(vm.x(4), 6u) << "nothing after the store ran";
  vm.advancePC();
  const hv_vcpu_exit_t& e = vm.run();
  EXPECT_EQ(ec(e.exception.syndrome), 0x16u);
  EXPECT_EQ(iss(e.exception.syndrome) & 0xFFFF, 7u);
  EXPECT_EQ(vm.x(4), 6u);

  ASSERT_EQ(hv_vm_unmap(kExtra, 0x1000), HV_SUCCESS);
  vm.setReg(HV_REG_PC, kExtra);
  const hv_vcpu_exit_t& fetch = vm.run();
  EXPECT_EQ(ec(fetch.exception.syndrome), 0x20u) << "instruction fetch outside memory";
  EXPECT_EQ(fetch.exception.physical_address, kExtra);
  munmap(page, 0x1000);
}

// A region of many MiB removed and mapped again over other pages: its removal empties the
// engine's TLB at once instead of page by page, and what the guest read before is read anew.
TEST(HypervisorTest, ALargeRegionMappedAgainIsReadFromItsNewPages) {
  GuestVm vm(kGuests, "spin");
  constexpr hv_ipa_t kExtra = 0x50000000;
  constexpr size_t kSize = 32u << 20;
  const uint32_t code[] = {
      0xF9400043,  // ldr x3, [x2]
      0xF94000A4,  // ldr x4, [x5]
      0xD40000E2,  // hvc #7
  };
  const auto region = [&](uint64_t value) {
    auto* bytes = static_cast<uint8_t*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (bytes == MAP_FAILED) return static_cast<uint8_t*>(nullptr);
    std::memcpy(bytes, code, sizeof code);
    std::memcpy(bytes + 0x1000, &value, 8);
    std::memcpy(bytes + kSize - 8, &value, 8);
    return bytes;
  };
  uint8_t* first = region(0x1111);
  uint8_t* second = region(0x2222);
  ASSERT_TRUE(first && second);
  const auto readsThrough = [&](uint64_t value) {
    vm.setReg(HV_REG_PC, kExtra);
    vm.setX(2, kExtra + 0x1000);
    vm.setX(5, kExtra + kSize - 8);
    const hv_vcpu_exit_t& e = vm.run();
    EXPECT_EQ(ec(e.exception.syndrome), 0x16u) << std::hex << e.exception.physical_address;
    EXPECT_EQ(vm.x(3), value) << "near the region's start";
    EXPECT_EQ(vm.x(4), value) << "at the region's end";
  };
  ASSERT_EQ(hv_vm_map(first, kExtra, kSize, HV_MEMORY_READ | HV_MEMORY_EXEC), HV_SUCCESS);
  readsThrough(0x1111);
  ASSERT_EQ(hv_vm_unmap(kExtra, kSize), HV_SUCCESS);
  ASSERT_EQ(hv_vm_map(second, kExtra, kSize, HV_MEMORY_READ | HV_MEMORY_EXEC), HV_SUCCESS);
  readsThrough(0x2222);
  ASSERT_EQ(hv_vm_unmap(kExtra, kSize), HV_SUCCESS);
  munmap(first, kSize);
  munmap(second, kSize);
}

TEST(HypervisorTest, ReadOnlyMemoryIsReadInPlaceUntilUnmapped) {
  GuestVm vm(kGuests, "readonly");
  constexpr hv_ipa_t kRom = 0x50000000;
  constexpr size_t kRomSize = 0x4000;
  auto* rom = static_cast<uint8_t*>(
      mmap(nullptr, kRomSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(rom, MAP_FAILED);
  for (size_t i = 0; i < 0x100; ++i) rom[i] = static_cast<uint8_t>(0x10 + i);
  ASSERT_EQ(hv_vm_map(rom, kRom, kRomSize, HV_MEMORY_READ), HV_SUCCESS);
  const auto word = [&](size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, rom + at, 8);
    return v;
  };

  const hv_vcpu_exit_t& loaded = vm.run();
  ASSERT_EQ(ec(loaded.exception.syndrome), 0x16u) << std::hex << loaded.exception.physical_address;
  EXPECT_EQ(iss(loaded.exception.syndrome) & 0xFFFF, 1u);
  EXPECT_EQ(vm.x(1), word(0)) << "ldp, first register";
  EXPECT_EQ(vm.x(2), word(8)) << "ldp, second register";
  EXPECT_EQ(vm.x(3), 0x21u) << "ldrb";
  hv_simd_fp_uchar16_t q{};
  ASSERT_EQ(hv_vcpu_get_simd_fp_reg(vm.vcpu, 0, &q), HV_SUCCESS);
  EXPECT_EQ(q.low, word(0x40));
  EXPECT_EQ(q.high, word(0x48));

  const hv_vcpu_exit_t& store = vm.run();
  ASSERT_EQ(ec(store.exception.syndrome), 0x24u);
  EXPECT_EQ(store.exception.physical_address, kRom + 0x20);
  EXPECT_EQ(iss(store.exception.syndrome) & (kISV | 1u << 6), kISV | 1u << 6);
  EXPECT_EQ(vm.reg(HV_REG_PC), kRam + 0x14);
  EXPECT_EQ(word(0x20), 0x3736353433323130u) << "the store changed nothing";
  vm.advancePC();
  ASSERT_EQ(ec(vm.run().exception.syndrome), 0x16u);

  ASSERT_EQ(hv_vm_unmap(kRom, kRomSize), HV_SUCCESS);
  const hv_vcpu_exit_t& unmapped = vm.run();
  ASSERT_EQ(ec(unmapped.exception.syndrome), 0x24u);
  EXPECT_EQ(unmapped.exception.physical_address, kRom + 0x8);
  EXPECT_EQ(iss(unmapped.exception.syndrome) & (kISV | 1u << 6 | 31u << 16), kISV | 4u << 16)
      << "a read into x4";
  vm.setX(4, 0xAA);
  vm.advancePC();
  rom[0x8] = 0x99;
  ASSERT_EQ(hv_vm_map(rom, kRom, kRomSize, HV_MEMORY_READ), HV_SUCCESS);
  const hv_vcpu_exit_t& remapped = vm.run();
  ASSERT_EQ(ec(remapped.exception.syndrome), 0x16u) << std::hex << remapped.exception.physical_address;
  EXPECT_EQ(vm.x(4), 0xAAu);
  EXPECT_EQ(vm.x(5), word(0x8)) << "the mapping's current contents";

  const hv_vcpu_exit_t& fetch = vm.run();
  EXPECT_EQ(ec(fetch.exception.syndrome), 0x20u) << "no execution from read-only memory";
  EXPECT_EQ(fetch.exception.physical_address, kRom);
  ASSERT_EQ(hv_vm_unmap(kRom, kRomSize), HV_SUCCESS);
  munmap(rom, kRomSize);
}

TEST(HypervisorTest, AVirtualAddressIsCheckedAtThePageItReaches) {
  GuestVm vm(kGuests, "aliases");
  constexpr hv_ipa_t kFlash = 0x50000000;
  constexpr size_t kFlashSize = 4u << 20;
  void* flash = mmap(nullptr, kFlashSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(flash, MAP_FAILED);
  ASSERT_EQ(hv_vm_map(flash, kFlash, kFlashSize, HV_MEMORY_READ | HV_MEMORY_EXEC), HV_SUCCESS);
  constexpr uint64_t kPattern = 0x1122334455667788ull;

  // VA 0x50000010 is RAM at 0x40400010, whatever is mapped at that physical address.
  const hv_vcpu_exit_t& first = vm.run();
  ASSERT_EQ(ec(first.exception.syndrome), 0x16u) << std::hex << first.exception.physical_address;
  EXPECT_EQ(iss(first.exception.syndrome) & 0xFFFF, 1u);
  EXPECT_EQ(vm.x(3), kPattern);
  uint64_t inRam = 0;
  std::memcpy(&inRam, vm.ram() + 0x400010, 8);
  EXPECT_EQ(inRam, kPattern);

  // VA 0x50200010 reaches the read-only range: a stage-2 fault at the real address.
  const hv_vcpu_exit_t& store = vm.run();
  ASSERT_EQ(ec(store.exception.syndrome), 0x24u);
  EXPECT_EQ(store.exception.physical_address, kFlash + 0x200010);
  EXPECT_EQ(static_cast<uint8_t*>(flash)[0x200010], 0);
  ASSERT_EQ(hv_vm_unmap(kFlash, kFlashSize), HV_SUCCESS);
  munmap(flash, kFlashSize);
}

// A virtual code address mapped to another physical page, with the guest's TLB invalidation by
// address of that page, runs the new page's code also where the engine's own invalidation does
// not reach (2 KiB into a 4 KiB page), when an indirect call finds the block by its address.
TEST(HypervisorTest, CodeAtARemappedVirtualPageIsTheNewPagesCode) {
  GuestVm vm(kGuests, "remap_code");
  const hv_vcpu_exit_t& e = vm.run();
  ASSERT_EQ(ec(e.exception.syndrome), 0x16u) << std::hex << e.exception.syndrome;
  EXPECT_EQ(vm.x(1), 1u) << "the first page's code";
  EXPECT_EQ(vm.x(2), 2u) << "the second page's code, not the first page's translation";
}

// The guest's invalidation of one 4 KiB page drops that page's entries (the new mapping is read
// at +0xC00 too, another page of the library's own 1 KiB) and nothing else: the other pages are
// read again without a fill. The vCPU's engine has 4 KiB pages, so the page refills once.
TEST(HypervisorTest, InvalidatingOnePageDropsThatWholePageAndKeepsTheOthers) {
  GuestVm vm(kGuests, "tlb_page");
  const auto put = [&](uint64_t offset, uint64_t v) { std::memcpy(vm.ram() + offset, &v, 8); };
  put(0x300000, 0xA0);
  put(0x300C00, 0xA1);
  put(0x308000, 0xB0);
  put(0x308C00, 0xB1);
  for (uint64_t i = 1; i < 8; ++i) put(0x300000 + i * 0x1000, i);
  const hv_vcpu_exit_t& first = vm.run();
  ASSERT_EQ(iss(first.exception.syndrome) & 0xFFFF, 1u) << std::hex << first.exception.syndrome;
  EXPECT_EQ(vm.x(1), 0xA0u);
  EXPECT_EQ(vm.x(2), 0xA1u);
  EXPECT_EQ(vm.x(3), 28u);
  const uint64_t fills = hypervisor::tlbGuestPageFills();
  const hv_vcpu_exit_t& second = vm.run();
  ASSERT_EQ(iss(second.exception.syndrome) & 0xFFFF, 2u) << std::hex << second.exception.syndrome;
  EXPECT_EQ(vm.x(1), 0xB0u) << "the new page";
  EXPECT_EQ(vm.x(2), 0xB1u) << "the new page, beyond the library's first 1 KiB of it";
  EXPECT_EQ(vm.x(3), 28u);
  ASSERT_EQ(hypervisor::tlbPagesActive(), hypervisor::knownLibraryBuild());
  if (hypervisor::tlbPagesActive()) {
    ASSERT_NE(hypervisor::EnginePage::get(), nullptr) << hypervisor::EnginePage::problem();
    EXPECT_EQ(hypervisor::tlbGuestPageFills() - fills, 1u) << "only the invalidated page, in one entry";
  }
}

// A working set larger than the engine's TLB, read round after round with nothing emptying the
// TLB in between: the TLB grows to hold it, so the later rounds fill nothing (the library resizes
// its TLB only when it is emptied). 2 MiB in 4 KiB entries is 512 fills a round, twice the
// TLB's first 256 entries.
TEST(HypervisorTest, AWorkingSetLargerThanTheTlbStopsMissingOnceTheTlbHasGrown) {
  if (!hypervisor::knownLibraryBuild()) GTEST_SKIP() << "another build of the engine library";
  ASSERT_NE(hypervisor::EnginePage::get(), nullptr) << hypervisor::EnginePage::problem();
  constexpr uint64_t kEntries = (2u << 20) >> hypervisor::EnginePage::kBits;
  GuestVm vm(kGuests, "loads");
  for (uint64_t i = 0; i < (2u << 20) / 8; ++i) {
    const uint64_t v = i;
    std::memcpy(vm.ram() + 0x400000 + i * 8, &v, 8);
  }
  constexpr uint64_t kRounds = 16;
  vm.setX(1, kRounds);
  vm.setX(2, 2048);
  const uint64_t fills = hypervisor::tlbGuestPageFills();
  const uint64_t growths = hypervisor::tlbGrowths();
  const hv_vcpu_exit_t& e = vm.run();
  ASSERT_EQ(iss(e.exception.syndrome) & 0xFFFF, 1u) << std::hex << e.exception.syndrome;
  const uint64_t words = (2u << 20) / 8;
  EXPECT_EQ(vm.x(3), kRounds * (words * (words - 1) / 2)) << "every round read every word";
  ASSERT_TRUE(hypervisor::tlbPagesActive());
  EXPECT_LT(hypervisor::tlbGuestPageFills() - fills, 4 * kEntries)
      << "a few rounds' fills while the TLB grows, none after";
  // 256 to 512 entries, one for each page: at least one doubling. The library may also shrink a
  // table it empties (by its own measure of use over time, so a slower build sees more of that)
  // and it is grown again; a growth asked for at every fill would be thousands.
  const uint64_t grown = hypervisor::tlbGrowths() - growths;
  EXPECT_GE(grown, 1u);
  EXPECT_LE(grown, 12u);
}

// Blocks reaching past the code buffer's limit make the vCPU empty the engine's code when it next
// stops; the guest then runs on, translated again, with the same results.
TEST(HypervisorTest, AFilledCodeBufferIsEmptiedAtAStopAndTheGuestRunsOn) {
  hvtest::setCodeBufferLimit(256 << 10);  // 8192 blocks take a few MiB
  GuestVm vm(kGuests, "many_blocks");
  const uint64_t flushesBefore = hvtest::codeBufferFlushes();
  const uint64_t releasedBefore = hvtest::codeBufferReleased();
  for (uint64_t pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    const hv_vcpu_exit_t& e = vm.run();
    ASSERT_EQ(ec(e.exception.syndrome), 0x16u) << std::hex << e.exception.syndrome;
    EXPECT_EQ(vm.x(0), 8192 * pass);
    // Every pass translates its blocks again after the empty at the previous stop, into pages
    // handed back to the host at that empty (all but the prologue's and the guard page).
    EXPECT_EQ(hvtest::codeBufferFlushes() - flushesBefore, pass);
    EXPECT_GE(hvtest::codeBufferReleased() - releasedBefore, pass * (uint64_t{255} << 20));
  }
  hvtest::setCodeBufferLimit(0);
}

// An exit reads the faulting instruction through the guest's translation; the MMU's state
// must be the one in force at that exit, whoever switched it (the guest's MSR or the host).
TEST(HypervisorTest, DeviceExitsFollowTheMMUSwitchedOnAndOff) {
  struct Case {
    const char* who;
    bool hostSwitchesOn;
  };
  for (const Case& c : {Case{"guest", false}, Case{"host", true}}) {
    SCOPED_TRACE(c.who);
    GuestVm vm(kGuests, "mmu_switch");
    const auto expectLoad = [&](unsigned rt, hv_ipa_t ipa) {
      const hv_vcpu_exit_t& e = vm.run();
      ASSERT_EQ(ec(e.exception.syndrome), 0x24u) << std::hex << e.exception.syndrome;
      EXPECT_TRUE(iss(e.exception.syndrome) >> 24 & 1) << "ISV";
      EXPECT_EQ(iss(e.exception.syndrome) >> 16 & 0x1F, rt);
      EXPECT_EQ(e.exception.physical_address, ipa);
      vm.advancePC();
    };
    expectLoad(1, hvguest::kDevice);
    if (c.hostSwitchesOn) {
      // The guest's tables, written by the host; then enter at the alias directly.
      const auto put = [&](uint64_t gpa, uint64_t v) {
        std::memcpy(vm.ram() + (gpa - hvguest::kRam), &v, 8);
      };
      put(0x40200000, 0x405);
      put(0x40200008, 0x40201003);
      for (uint64_t i = 0; i < 8; ++i) put(0x40201000 + 8 * i, 0x40000701 + i * 0x200000);
      put(0x40201800, 0x40000701);
      const std::pair<hv_sys_reg_t, uint64_t> regs[] = {{HV_SYS_REG_MAIR_EL1, 0xFF},
                                                        {HV_SYS_REG_TCR_EL1, 0x803519},
                                                        {HV_SYS_REG_TTBR0_EL1, 0x40200000}};
      for (const auto& [reg, value] : regs)
        ASSERT_EQ(hv_vcpu_set_sys_reg(vm.vcpu, reg, value), HV_SUCCESS);
      uint64_t sctlr = 0;
      ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, HV_SYS_REG_SCTLR_EL1, &sctlr), HV_SUCCESS);
      ASSERT_EQ(hv_vcpu_set_sys_reg(vm.vcpu, HV_SYS_REG_SCTLR_EL1, sctlr | 1), HV_SUCCESS);
      vm.setReg(HV_REG_PC, 0x60000100);
    }
    expectLoad(2, hvguest::kDevice + 4);
    EXPECT_EQ(vm.reg(HV_REG_PC), 0x60000104u);
    expectLoad(3, hvguest::kDevice + 8);
    EXPECT_EQ(ec(vm.run().exception.syndrome), 0x16u);
  }
}

TEST(HypervisorTest, InvalidRequestsAreRefused) {
  GuestVm vm(kGuests, "spin", /*gic=*/true);
  alignas(4096) static uint8_t spare[0x2000];
  hv_gic_config_t config = hv_gic_config_create();
  struct Case {
    const char* what;
    hv_return_t got;
    hv_return_t want;
  };
  const Case cases[] = {
      {"second VM", hv_vm_create(nullptr), HV_BUSY},
      {"unaligned map", hv_vm_map(spare + 1, 0x50000000, 0x1000, HV_MEMORY_READ),
       HV_BAD_ARGUMENT},
      {"map over RAM", hv_vm_map(spare, hvguest::kRam + 0x1000, 0x1000, HV_MEMORY_READ),
       HV_BAD_ARGUMENT},
      {"map over the distributor",
       hv_vm_map(spare, hvguest::kDistributor, 0x1000, HV_MEMORY_READ), HV_BAD_ARGUMENT},
      {"unmap part of RAM", hv_vm_unmap(hvguest::kRam, 0x1000), HV_BAD_ARGUMENT},
      {"unmap nothing", hv_vm_unmap(0x70000000, 0x1000), HV_BAD_ARGUMENT},
      {"destroy with a vCPU", hv_vm_destroy(), HV_BUSY},
      {"GIC after the vCPUs", hv_gic_create(config), HV_BAD_ARGUMENT},
      {"unaligned distributor", hv_gic_config_set_distributor_base(config, 0x08001000),
       HV_BAD_ARGUMENT},
      {"MSI range outside the SPIs", hv_gic_config_set_msi_interrupt_range(config, 16, 8),
       HV_BAD_ARGUMENT},
      {"SPI below 32", hv_gic_set_spi(27, true), HV_BAD_ARGUMENT},
      {"SPI above the range", hv_gic_set_spi(512, true), HV_BAD_ARGUMENT},
      {"MSI to another address", hv_gic_send_msi(hvguest::kMsiFrame + 0x44, 300),
       HV_BAD_ARGUMENT},
      {"MSI below the range", hv_gic_send_msi(hvguest::kMsiFrame + 0x40, 255), HV_BAD_ARGUMENT},
      {"MSI above the range", hv_gic_send_msi(hvguest::kMsiFrame + 0x40, 320), HV_BAD_ARGUMENT},
      {"unknown vCPU", hv_vcpus_exit(std::array<hv_vcpu_t, 1>{9}.data(), 1), HV_BAD_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  ASSERT_EQ(hv_gic_config_set_distributor_base(config, 0x08000000), HV_SUCCESS);
  ASSERT_EQ(hv_gic_config_set_redistributor_base(config, 0x08100000), HV_SUCCESS);
  EXPECT_EQ(hv_gic_create(config), HV_BUSY) << "a GIC exists and vCPUs too";
  hv_gic_config_release(config);
}

TEST(HypervisorTest, CountsExecutedInstructions) {
  hvtest::setCountInstructions(true);
  GuestVm vm(kGuests, "loop");
  hvtest::setCountInstructions(false);
  constexpr uint64_t kIterations = 1000;
  vm.setX(1, kIterations);
  ASSERT_EQ(ec(vm.run().exception.syndrome), 0x16u);
  // movz, four per iteration, hvc
  EXPECT_EQ(hvtest::instructionsExecuted(vm.vcpu), 2 + 4 * kIterations);
}

// ---- failure injection ----

constexpr hv_return_t kInjected = static_cast<hv_return_t>(0xE5A0BEEF);

struct InjectionCase {
  const char* call;
  std::optional<uint64_t> argument;
  std::function<hv_return_t(GuestVm&, bool matching)> invoke;
};

void PrintTo(const InjectionCase& c, std::ostream* os) { *os << c.call; }

class InjectionTest : public testing::TestWithParam<InjectionCase> {
 protected:
  void TearDown() override { hvtest::clearFailures(); }
};

TEST_P(InjectionTest, SurfacesAsTheReturnCodeOnce) {
  const InjectionCase& c = GetParam();
  GuestVm vm(kGuests, "calls", /*gic=*/true);
  hvtest::injectFailure(c.call, kInjected, c.argument);
  if (c.argument) {
    EXPECT_EQ(c.invoke(vm, false), HV_SUCCESS) << "another argument is not affected";
  }
  EXPECT_EQ(c.invoke(vm, true), kInjected);
  EXPECT_EQ(c.invoke(vm, true), HV_SUCCESS) << "injected once";
}

uint64_t sink;

INSTANTIATE_TEST_SUITE_P(
    Calls, InjectionTest,
    testing::Values(
        InjectionCase{"hv_vcpu_run", {}, [](GuestVm& vm, bool) { return hv_vcpu_run(vm.vcpu); }},
        InjectionCase{"hv_vcpu_get_reg", HV_REG_PC,
                      [](GuestVm& vm, bool m) {
                        return hv_vcpu_get_reg(vm.vcpu, m ? HV_REG_PC : HV_REG_X0, &sink);
                      }},
        InjectionCase{"hv_vcpu_set_reg", HV_REG_CPSR,
                      [](GuestVm& vm, bool m) {
                        return hv_vcpu_set_reg(vm.vcpu, m ? HV_REG_CPSR : HV_REG_X0, 0x3C5);
                      }},
        InjectionCase{"hv_vcpu_get_sys_reg", HV_SYS_REG_ID_AA64DFR0_EL1,
                      [](GuestVm& vm, bool m) {
                        return hv_vcpu_get_sys_reg(
                            vm.vcpu, m ? HV_SYS_REG_ID_AA64DFR0_EL1 : HV_SYS_REG_SCTLR_EL1,
                            &sink);
                      }},
        InjectionCase{"hv_vcpu_set_sys_reg", HV_SYS_REG_MPIDR_EL1,
                      [](GuestVm& vm, bool m) {
                        return hv_vcpu_set_sys_reg(
                            vm.vcpu, m ? HV_SYS_REG_MPIDR_EL1 : HV_SYS_REG_VBAR_EL1,
                            0x80000000);
                      }},
        InjectionCase{"hv_vcpu_get_simd_fp_reg", 3,
                      [](GuestVm& vm, bool m) {
                        hv_simd_fp_uchar16_t q;
                        return hv_vcpu_get_simd_fp_reg(vm.vcpu, m ? 3 : 4, &q);
                      }},
        InjectionCase{"hv_vcpu_set_vtimer_mask", {},
                      [](GuestVm& vm, bool) { return hv_vcpu_set_vtimer_mask(vm.vcpu, false); }},
        InjectionCase{"hv_vcpu_get_vtimer_offset", {},
                      [](GuestVm& vm, bool) {
                        return hv_vcpu_get_vtimer_offset(vm.vcpu, &sink);
                      }},
        InjectionCase{"hv_vcpus_exit", {},
                      [](GuestVm& vm, bool) { return hv_vcpus_exit(&vm.vcpu, 1); }},
        InjectionCase{"hv_vcpu_set_interrupt_notify", {},
                      [](GuestVm& vm, bool) {
                        return hv_vcpu_set_interrupt_notify(vm.vcpu, nullptr, nullptr);
                      }},
        InjectionCase{"hv_vm_map", {},
                      [](GuestVm&, bool) {
                        static uint8_t* page = static_cast<uint8_t*>(
                            aligned_alloc(0x1000, 0x1000));
                        hv_vm_unmap(0x50000000, 0x1000);
                        return hv_vm_map(page, 0x50000000, 0x1000, HV_MEMORY_READ);
                      }},
        InjectionCase{"hv_gic_set_spi", 40,
                      [](GuestVm&, bool m) { return hv_gic_set_spi(m ? 40 : 41, true); }},
        InjectionCase{"hv_gic_send_msi", 300,
                      [](GuestVm&, bool m) {
                        return hv_gic_send_msi(hvguest::kMsiFrame + 0x40, m ? 300 : 301);
                      }},
        InjectionCase{"hv_gic_get_redistributor_reg", HV_GIC_REDISTRIBUTOR_REG_GICR_ISPENDR0,
                      [](GuestVm& vm, bool m) {
                        return hv_gic_get_redistributor_reg(
                            vm.vcpu,
                            m ? HV_GIC_REDISTRIBUTOR_REG_GICR_ISPENDR0
                              : HV_GIC_REDISTRIBUTOR_REG_GICR_ISENABLER0,
                            &sink);
                      }},
        InjectionCase{"hv_gic_get_icc_reg", HV_GIC_ICC_REG_PMR_EL1,
                      [](GuestVm& vm, bool m) {
                        return hv_gic_get_icc_reg(
                            vm.vcpu, m ? HV_GIC_ICC_REG_PMR_EL1 : HV_GIC_ICC_REG_CTLR_EL1,
                            &sink);
                      }},
        InjectionCase{"hv_gic_get_msi_reg", {},
                      [](GuestVm&, bool) {
                        return hv_gic_get_msi_reg(HV_GIC_REG_GICM_TYPER, &sink);
                      }},
        InjectionCase{"hv_gic_get_redistributor_base", {},
                      [](GuestVm& vm, bool) {
                        return hv_gic_get_redistributor_base(vm.vcpu, &sink);
                      }},
        InjectionCase{"hv_gic_get_spi_interrupt_range", {},
                      [](GuestVm&, bool) {
                        uint32_t a, b;
                        return hv_gic_get_spi_interrupt_range(&a, &b);
                      }},
        InjectionCase{"hv_gic_get_redistributor_size", {},
                      [](GuestVm&, bool) {
                        size_t size;
                        return hv_gic_get_redistributor_size(&size);
                      }}),
    [](const testing::TestParamInfo<InjectionCase>& info) {
      return std::string(info.param.call).substr(3);
    });

TEST(HypervisorTest, InjectedCreationFailuresCreateNothing) {
  const hv_return_t code = static_cast<hv_return_t>(0xE5A0C0DE);
  hvtest::injectFailure("hv_vm_create", code);
  EXPECT_EQ(hv_vm_create(nullptr), code);
  ASSERT_EQ(hv_vm_create(nullptr), HV_SUCCESS) << "no VM was left behind";

  hvtest::injectFailure("hv_gic_create", code);
  hv_gic_config_t config = hv_gic_config_create();
  hv_gic_config_set_distributor_base(config, hvguest::kDistributor);
  hv_gic_config_set_redistributor_base(config, hvguest::kRedistributors);
  EXPECT_EQ(hv_gic_create(config), code);
  EXPECT_EQ(hv_gic_create(config), HV_SUCCESS);
  hv_gic_config_release(config);

  hvtest::injectFailure("hv_vcpu_create", code, /*argument=*/0);
  hv_vcpu_t id;
  hv_vcpu_exit_t* exit;
  EXPECT_EQ(hv_vcpu_create(&id, &exit, nullptr), code);
  ASSERT_EQ(hv_vcpu_create(&id, &exit, nullptr), HV_SUCCESS);
  EXPECT_EQ(id, 0u) << "the failed creation took no slot";

  hvtest::injectFailure("hv_gic_state_create", code);
  EXPECT_EQ(hv_gic_state_create(), nullptr);
  hvtest::clearFailures();
  EXPECT_EQ(hv_vcpu_destroy(id), HV_SUCCESS);
  EXPECT_EQ(hv_vm_destroy(), HV_SUCCESS);
}

}  // namespace

namespace {

TEST(HypervisorTest, GicStateCarriesAPendingInterruptIntoANewVm) {
  std::vector<uint8_t> saved;
  {
    GuestVm vm(kGuests, "irq", /*gic=*/true);
    ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 1u);
    ASSERT_EQ(hv_gic_send_msi(hvguest::kMsiFrame + 0x40, 300), HV_SUCCESS);
    ASSERT_EQ(hv_gic_set_icc_reg(vm.vcpu, HV_GIC_ICC_REG_BPR1_EL1, 4), HV_SUCCESS);
    hv_gic_state_t state = hv_gic_state_create();
    ASSERT_NE(state, nullptr);
    size_t size = 0;
    ASSERT_EQ(hv_gic_state_get_size(state, &size), HV_SUCCESS);
    saved.resize(size);
    ASSERT_EQ(hv_gic_state_get_data(state, saved.data()), HV_SUCCESS);
    hv_gic_state_release(state);
  }
  GuestVm vm(kGuests, "irq", /*gic=*/true);
  ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 1u);
  hv_gic_state_t before = hv_gic_state_create();
  size_t beforeSize = 0;
  ASSERT_EQ(hv_gic_state_get_size(before, &beforeSize), HV_SUCCESS);
  std::vector<uint8_t> truncated(saved.begin(), saved.end() - 8);
  EXPECT_EQ(hv_gic_set_state(truncated.data(), truncated.size()), HV_BAD_ARGUMENT);
  uint64_t bpr1 = 0;
  ASSERT_EQ(hv_gic_get_icc_reg(vm.vcpu, HV_GIC_ICC_REG_BPR1_EL1, &bpr1), HV_SUCCESS);
  EXPECT_NE(bpr1, 4u) << "a refused state changes nothing";
  hv_gic_state_release(before);

  ASSERT_EQ(hv_gic_set_state(saved.data(), saved.size()), HV_SUCCESS);
  ASSERT_EQ(hv_gic_get_icc_reg(vm.vcpu, HV_GIC_ICC_REG_BPR1_EL1, &bpr1), HV_SUCCESS);
  EXPECT_EQ(bpr1, 4u);
  const hv_vcpu_exit_t& taken = vm.run();
  ASSERT_EQ(iss(taken.exception.syndrome) & 0xFFFF, 2u) << "the saved MSI is taken";
  EXPECT_EQ(vm.x(0), 300u);
}

}  // namespace

namespace {

TEST(HypervisorTest, EmulatedAccessesInStraightLineCodeRunEveryInstructionOnce) {
  GuestVm vm(kGuests, "once", /*gic=*/true);
  constexpr uint64_t kScratch = 0x200000;
  vm.setX(1, kRam + kScratch);
  const hv_vcpu_exit_t& device = vm.run();
  ASSERT_EQ(ec(device.exception.syndrome), 0x24u);
  EXPECT_EQ(device.exception.physical_address, kDevice);
  vm.setX(3, 0x33);
  vm.advancePC();
  const hv_vcpu_exit_t& end = vm.run();
  ASSERT_EQ(ec(end.exception.syndrome), 0x16u);
  constexpr uint64_t kSteps = 5;
  EXPECT_EQ(vm.x(5), kSteps);
  EXPECT_EQ(vm.x(1), kRam + kScratch + 8 * kSteps);
  uint64_t stored[kSteps + 1] = {};
  std::memcpy(stored, vm.ram() + kScratch, sizeof stored);
  for (uint64_t i = 0; i < kSteps; ++i) EXPECT_EQ(stored[i], i + 1) << i;
  EXPECT_EQ(stored[kSteps], 0u);
  EXPECT_EQ(vm.x(0), 1023u) << "nothing pending: spurious";
  EXPECT_EQ(vm.x(3), 0x33u);
  uint64_t enabled = 0;
  ASSERT_EQ(hv_gic_get_distributor_reg(0x104, &enabled), HV_SUCCESS);
  EXPECT_EQ(enabled, vm.x(2)) << "the GICD_TYPER value written to ISENABLER1";
}

}  // namespace

namespace {

TEST(HypervisorTest, VirtualTimerInterruptReachesTheGuestThroughItsRedistributor) {
  GuestVm vm(kGuests, "vtimer_irq", /*gic=*/true);
  vm.setX(9, 2'000'000);
  const hv_vcpu_exit_t& fired = vm.run();
  ASSERT_EQ(fired.reason, HV_EXIT_REASON_VTIMER_ACTIVATED);
  uint64_t pending = 0;
  ASSERT_EQ(hv_gic_get_redistributor_reg(vm.vcpu, HV_GIC_REDISTRIBUTOR_REG_GICR_ISPENDR0,
                                         &pending),
            HV_SUCCESS);
  EXPECT_EQ(pending >> 27 & 1, 1u) << "the timer drives PPI 27";

  // The monitor leaves the timer masked while it still fires; the guest takes the interrupt.
  const hv_vcpu_exit_t& taken = vm.run();
  ASSERT_EQ(taken.reason, HV_EXIT_REASON_EXCEPTION);
  ASSERT_EQ(iss(taken.exception.syndrome) & 0xFFFF, 2u);
  EXPECT_EQ(vm.x(0), 27u);
  uint64_t ctl = 0;
  ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, HV_SYS_REG_CNTV_CTL_EL0, &ctl), HV_SUCCESS);
  EXPECT_EQ(ctl & 7, 0u) << "the guest stopped its timer";
}

}  // namespace

namespace {

TEST(HypervisorTest, AnInterruptAVcpuSendsItselfIsTakenAtTheNextBlock) {
  // The hook serving the write moves PC and so restarts the engine's execution loop, which
  // forgets the stop the write asked for unless it is asked for again there.
  GuestVm vm(kGuests, "sgi_self", /*gic=*/true);
  const hv_vcpu_exit_t& e = vm.run();
  ASSERT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
  EXPECT_EQ(iss(e.exception.syndrome) & 0xFFFF, 2u) << "the loop ran to its end: " << vm.x(5);
  EXPECT_EQ(vm.x(0), 3u);
}

TEST(HypervisorTest, SoftwareGeneratedInterruptReachesTheOtherVcpu) {
  GuestVm vm(kGuests, "sgi", /*gic=*/true);
  std::atomic<bool> ready{false};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> secondStops{0};
  std::atomic<bool> done{false};
  std::thread second([&] {
    hv_vcpu_t id;
    hv_vcpu_exit_t* exit;
    if (hv_vcpu_create(&id, &exit, nullptr) != HV_SUCCESS) return;
    hv_vcpu_set_reg(id, HV_REG_PC, kRam);
    hv_vcpu_set_reg(id, HV_REG_X0, 1);
    for (int i = 0; i < 2 && hv_vcpu_run(id) == HV_SUCCESS; ++i) {
      if (exit->reason != HV_EXIT_REASON_EXCEPTION) break;
      const uint64_t imm = exit->exception.syndrome & 0xFFFF;
      secondStops = secondStops * 10 + imm;
      if (imm == 1) ready = true;
      if (imm == 2) {
        uint64_t x0 = 0;
        hv_vcpu_get_reg(id, HV_REG_X0, &x0);
        received = x0;
      }
    }
    hv_vcpu_destroy(id);
    done = true;
  });
  vm.setX(0, 0);
  ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 1u);
  while (!ready) std::this_thread::yield();
  const hv_vcpu_exit_t& sent = vm.run();
  EXPECT_EQ(iss(sent.exception.syndrome) & 0xFFFF, 4u);
  // Should the interrupt never arrive, end vCPU 1's spin instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done) {
    const hv_vcpu_t other = 1;
    hv_vcpus_exit(&other, 1);
  }
  second.join();
  EXPECT_EQ(secondStops.load(), 12u) << "ready, then the handler";
  EXPECT_EQ(received.load(), 3u) << "SGI 3 acknowledged by vCPU 1";
}

// What a monitor's WFI wait does with the notification: note that it is about to read the
// redistributor, read it, and sleep only if nothing was pending and nothing was signalled since.
struct Sleeper {
  std::mutex mutex;
  std::condition_variable cond;
  bool signalled = false;
  int calls = 0;
  static void notify(void* self) {
    auto* s = static_cast<Sleeper*>(self);
    std::lock_guard lock(s->mutex);
    s->signalled = true;
    ++s->calls;
    s->cond.notify_all();
  }
};

bool sgi3Pending(hv_vcpu_t vcpu) {
  uint64_t pending = 0;
  hv_gic_get_redistributor_reg(vcpu, HV_GIC_REDISTRIBUTOR_REG_GICR_ISPENDR0, &pending);
  return pending >> 3 & 1;
}

TEST(HypervisorTest, AnSGIToASleepingVcpuIsSignalledRoundAfterRoundWithNoneLost) {
  constexpr int kRounds = 300;
  GuestVm vm(kGuests, "sgi", /*gic=*/true);
  Sleeper sleeper;
  std::mutex turnLock;
  std::condition_variable turnCond;
  int checked = 0, handled = 0;  // rounds vCPU 1 found nothing pending / took the SGI in
  int lost = 0, wrong = 0;
  std::atomic<bool> ready{false};
  std::thread second([&] {
    hv_vcpu_t id;
    hv_vcpu_exit_t* exit;
    if (hv_vcpu_create(&id, &exit, nullptr) != HV_SUCCESS) return;
    hv_vcpu_set_reg(id, HV_REG_PC, kRam);
    hv_vcpu_set_reg(id, HV_REG_X0, 1);
    if (hv_vcpu_set_interrupt_notify(id, &Sleeper::notify, &sleeper) != HV_SUCCESS ||
        hv_vcpu_run(id) != HV_SUCCESS || (exit->exception.syndrome & 0xFFFF) != 1) {
      wrong = -1;
      hv_vcpu_destroy(id);
      return;
    }
    ready = true;
    for (int round = 0; round < kRounds; ++round) {
      {
        std::lock_guard lock(sleeper.mutex);
        sleeper.signalled = false;
      }
      const bool early = sgi3Pending(id);
      {
        std::lock_guard lock(turnLock);
        ++checked;
      }
      turnCond.notify_all();
      if (!early && lost == 0) {  // after a lost signal, the rounds only finish
        std::unique_lock lock(sleeper.mutex);
        // Only a guard against hanging: a lost signal shows as `lost`, not as slowness.
        if (!sleeper.cond.wait_for(lock, std::chrono::seconds(20), [&] { return sleeper.signalled; }))
          ++lost;
      }
      // The SGI must be there now; running takes it (the handler reports it with HVC #2).
      uint64_t x0 = 0;
      if (!sgi3Pending(id) || hv_vcpu_run(id) != HV_SUCCESS ||
          (exit->exception.syndrome & 0xFFFF) != 2 || hv_vcpu_get_reg(id, HV_REG_X0, &x0) ||
          x0 != 3)
        ++wrong;
      {
        std::lock_guard lock(turnLock);
        ++handled;
      }
      turnCond.notify_all();
    }
    hv_vcpu_destroy(id);
  });
  vm.setX(0, 0);
  ASSERT_EQ(iss(vm.run().exception.syndrome) & 0xFFFF, 1u);
  while (!ready && wrong == 0) std::this_thread::yield();
  for (int round = 0; round < kRounds && wrong == 0; ++round) {
    {
      // Send only after vCPU 1 read its redistributor: the SGI lands between that read and
      // its sleep, or during the sleep.
      std::unique_lock lock(turnLock);
      turnCond.wait(lock, [&] { return checked > round; });
    }
    const hv_vcpu_exit_t& sent = vm.run();
    ASSERT_EQ(iss(sent.exception.syndrome) & 0xFFFF, 4u);
    vm.setReg(HV_REG_PC, vm.reg(HV_REG_PC) - 8);  // back to the ICC_SGI1R_EL1 write
    std::unique_lock lock(turnLock);
    turnCond.wait(lock, [&] { return handled > round; });
  }
  second.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(handled, kRounds);
  EXPECT_EQ(lost, 0) << "signals lost between the pending check and the sleep";
  EXPECT_GE(sleeper.calls, kRounds) << "one signal at least for every SGI sent";
}

TEST(HypervisorTest, AnInterruptNotificationEndsWithItsVcpu) {
  GuestVm vm(kGuests, "sgi", /*gic=*/true);
  Sleeper sleeper;
  ASSERT_EQ(hv_vcpu_set_interrupt_notify(vm.vcpu, &Sleeper::notify, &sleeper), HV_SUCCESS);
  ASSERT_EQ(hv_gic_set_spi(40, true), HV_SUCCESS);  // routed to vCPU 0 by default
  const int seen = sleeper.calls;
  EXPECT_GE(seen, 1);
  ASSERT_EQ(hv_vcpu_set_interrupt_notify(vm.vcpu, nullptr, &sleeper), HV_SUCCESS);
  ASSERT_EQ(hv_gic_set_spi(40, false), HV_SUCCESS);
  EXPECT_EQ(sleeper.calls, seen) << "removed";
  EXPECT_EQ(hv_vcpu_set_interrupt_notify(7, &Sleeper::notify, &sleeper), HV_BAD_ARGUMENT)
      << "no such vCPU";
}

}  // namespace
