// Synchronous exceptions reach the guest's own vectors (guest program exceptions.S).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/hypervisor/tests/GuestDir.h"
#include "platform/hypervisor/tests/GuestVm.h"

namespace {

using hvguest::ec;
using hvguest::GuestVm;
using hvguest::iss;
using hvguest::kRam;

// Where exceptions.S keeps what the reports refer to.
constexpr uint64_t kUndefAt = kRam + 0x14, kBrkAt = kRam + 0x18, kSvcAt = kRam + 0xB8;
constexpr uint64_t kUserLoadAt = kRam + 0xC0;
constexpr uint64_t kEl1Stack = 0x40180000, kEl0Stack = 0x401C0000;
constexpr uint64_t kUserPage = 0x80000010, kUserPagePhysical = 0x300010;
using hvguest::kGuests;
constexpr uint64_t kCurrentElVector = 0x200, kLowerElVector = 0x400;

TEST(GuestExceptionTest, UndefBrkSvcAndAPageFaultReachTheGuestsVectors) {
  GuestVm vm(kGuests, "exceptions");
  const uint64_t planted = 0x1122334455667788ull;
  std::memcpy(vm.ram() + kUserPagePhysical, &planted, 8);
  struct Report {
    const char* what;
    uint64_t vector;
    uint32_t ec;
    uint32_t iss;  // compared under issMask
    uint32_t issMask;
    uint64_t elr;
    uint32_t fromEl;  // SPSR_EL1.M[3:2]
    std::optional<uint64_t> far;
  };
  const Report reports[] = {
      {"udf at EL1", kCurrentElVector, 0x00, 0, 0x1FFFFFF, kUndefAt, 1, std::nullopt},
      {"brk at EL1", kCurrentElVector, 0x3C, 0x77, 0xFFFF, kBrkAt, 1, std::nullopt},
      {"svc from EL0", kLowerElVector, 0x15, 0x42, 0xFFFF, kSvcAt + 4, 0, std::nullopt},
      {"svc to leave EL0", kLowerElVector, 0x15, 0x44, 0xFFFF, kSvcAt + 8, 0, std::nullopt},
      // Translation fault, level 3, on a load (WnR = 0).
      {"user page not mapped", kLowerElVector, 0x24, 0x07, 0x7F, kUserLoadAt, 0, kUserPage},
      {"load done", kLowerElVector, 0x15, 0x45, 0xFFFF, kUserLoadAt + 8, 0, std::nullopt},
  };
  for (const Report& r : reports) {
    SCOPED_TRACE(r.what);
    const hv_vcpu_exit_t& e = vm.run();
    ASSERT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
    ASSERT_EQ(ec(e.exception.syndrome), 0x16u) << "the handler's report";
    ASSERT_EQ(vm.x(15), r.vector);
    const uint64_t esr = vm.x(10);
    EXPECT_EQ(esr >> 26, r.ec);
    EXPECT_EQ(iss(esr) & r.issMask, r.iss);
    EXPECT_EQ(vm.x(11), r.elr);
    EXPECT_EQ(vm.x(13) >> 2 & 3, r.fromEl);
    if (r.far) {
      EXPECT_EQ(vm.x(12), *r.far);
    }
    // The handler runs on the EL1 stack whatever the interrupted code used.
    EXPECT_EQ(vm.x(14), kEl1Stack);
  }
  EXPECT_EQ(vm.x(5), kEl0Stack) << "EL0 ran on its own stack";
  EXPECT_EQ(vm.x(6), planted) << "the load ran again once the handler mapped the page";
}

TEST(GuestExceptionTest, AHostWriteOfPstateMovesTheVcpuToEl0) {
  GuestVm vm(kGuests, "exceptions");
  // Vectors first, then jump straight to the EL0 code from the host: its SVC must be taken
  // from EL0 (lower-EL vector), which needs the engine's cached level to follow PSTATE.
  const hv_vcpu_exit_t& first = vm.run();  // the UNDEF report
  ASSERT_EQ(ec(first.exception.syndrome), 0x16u);
  hv_return_t r = hv_vcpu_set_sys_reg(vm.vcpu, HV_SYS_REG_SP_EL0, kEl0Stack);
  ASSERT_EQ(r, HV_SUCCESS);
  vm.setReg(HV_REG_CPSR, 0);  // EL0t
  vm.setReg(HV_REG_PC, kSvcAt - 4);
  const hv_vcpu_exit_t& e = vm.run();
  ASSERT_EQ(ec(e.exception.syndrome), 0x16u);
  EXPECT_EQ(vm.x(15), kLowerElVector);
  EXPECT_EQ(vm.x(10) >> 26, 0x15u);
  EXPECT_EQ(vm.x(5), kEl0Stack);
}

}  // namespace
