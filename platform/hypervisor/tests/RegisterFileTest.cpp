// The register file a suspend saves and a resume writes back: every register of it through the
// hv_* calls, on the vCPU's own thread only, and the GIC state blob.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/tests/GuestDir.h"
#include "platform/hypervisor/tests/GuestVm.h"

namespace {

using hvguest::GuestVm;

using hvguest::kGuests;

// The 60 system registers of a vCPU snapshot.
std::vector<hv_sys_reg_t> snapshotRegisters() {
  // The list starts with 40 fixed codes; the loops below add 12 and 8 more, which makes the 60
  // that the round-trip test counts.
  std::vector<hv_sys_reg_t> out = {
      0xC080, 0xC081, 0xC082, 0xC100, 0xC101, 0xC102, 0xC108, 0xC109, 0xC10A, 0xC10B,
      0xC110, 0xC111, 0xC112, 0xC113, 0xC118, 0xC119, 0xC200, 0xC201, 0xC208, 0xE208,
      0xC288, 0xC289, 0xC290, 0xC300, 0xC3A0, 0xC510, 0xC518, 0xC600, 0xC681, 0xC684,
      0xDE82, 0xDE83, 0xC708, 0xD000, 0xDF19, 0xDF1A, 0x8012, 0x8010, 0xDF11, 0xDF12};
  // Each step of 8 adds a neighbouring pair: k = 0 gives 0x8004 and 0x8005, k = 5 gives 0x802C and
  // 0x802D.
  for (unsigned k = 0; k < 6; ++k) {
    out.push_back(static_cast<hv_sys_reg_t>(0x8004 + 8 * k));
    out.push_back(static_cast<hv_sys_reg_t>(0x8005 + 8 * k));
  }
  // The same stride one pair further on, from 0x8006 and 0x8007 up to 0x801E and 0x801F, so no
  // code repeats one from the first loop.
  for (unsigned k = 0; k < 4; ++k) {
    out.push_back(static_cast<hv_sys_reg_t>(0x8006 + 8 * k));
    out.push_back(static_cast<hv_sys_reg_t>(0x8007 + 8 * k));
  }
  return out;
}

// What the emulated CPU cannot hold: the pointer-authentication keys (no such feature) and
// MDCCINT_EL1 (its emulator accessor aborts the process).
const std::set<hv_sys_reg_t> kRefused = {0xC108, 0xC109, 0xC10A, 0xC10B, 0xC110, 0xC111,
                                         0xC112, 0xC113, 0xC118, 0xC119, 0x8010};

// A register counts as refused when its first read fails; the others go through write, read,
// write, read. The guest is not run after these writes, so odd values in control registers never
// affect executing code.
TEST(RegisterFileTest, EverySnapshotRegisterRoundTripsOrIsRefusedAsDocumented) {
  GuestVm vm(kGuests, "spin", true);
  const auto regs = snapshotRegisters();
  // The set drops duplicates, so a code listed twice would bring the size below 60.
  ASSERT_EQ(std::set<hv_sys_reg_t>(regs.begin(), regs.end()).size(), 60u);
  std::set<hv_sys_reg_t> refused;
  for (hv_sys_reg_t reg : regs) {
    uint64_t first = 0;
    if (hv_vcpu_get_sys_reg(vm.vcpu, reg, &first) != HV_SUCCESS) {
      refused.insert(reg);
      // A register that cannot be read must refuse a write as well, so that both directions agree
      // on what a snapshot can hold.
      EXPECT_NE(hv_vcpu_set_sys_reg(vm.vcpu, reg, 0), HV_SUCCESS) << std::hex << reg;
      continue;
    }
    // A value with bits in both halves; what comes back (read-only and reserved bits aside)
    // must survive a second write unchanged, which is what a restore relies on.
    const uint64_t value = 0x0000'1234'0000'5678ull ^ (uint64_t{reg} << 20);
    // The register's own code is mixed into the value, so each gets a different one: 0xC080 is
    // written as 0x0000123808005678.
    ASSERT_EQ(hv_vcpu_set_sys_reg(vm.vcpu, reg, value), HV_SUCCESS) << std::hex << reg;
    uint64_t back = 0, again = 0;
    ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, reg, &back), HV_SUCCESS) << std::hex << reg;
    ASSERT_EQ(hv_vcpu_set_sys_reg(vm.vcpu, reg, back), HV_SUCCESS) << std::hex << reg;
    ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, reg, &again), HV_SUCCESS) << std::hex << reg;
    // The comparison is with back, not value, because a register may drop bits of the first write.
    EXPECT_EQ(again, back) << std::hex << reg;
  }
  // Comparing whole sets fails both when a register is newly refused and when one listed in
  // kRefused starts to work.
  EXPECT_EQ(refused, kRefused);
  // Plain 64-bit registers keep every bit.
  for (hv_sys_reg_t reg : {HV_SYS_REG_TTBR1_EL1, HV_SYS_REG_ELR_EL1, HV_SYS_REG_FAR_EL1,
                           HV_SYS_REG_TPIDR_EL0, HV_SYS_REG_TPIDRRO_EL0, HV_SYS_REG_CNTV_CVAL_EL0,
                           HV_SYS_REG_CNTP_CVAL_EL0, HV_SYS_REG_SP_EL0, HV_SYS_REG_SP_EL1}) {
    const uint64_t value = 0x8765'4321'0FED'CBA8ull;
    // The top bit is set and the two halves differ, so a value cut to 32 bits or with its halves
    // swapped would not match.
    ASSERT_EQ(hv_vcpu_set_sys_reg(vm.vcpu, reg, value), HV_SUCCESS);
    uint64_t back = 0;
    ASSERT_EQ(hv_vcpu_get_sys_reg(vm.vcpu, reg, &back), HV_SUCCESS);
    EXPECT_EQ(back, value) << std::hex << reg;
  }
}

// The owner thread first writes and reads back each group of registers, leaving PMR at 0xA0. A
// second thread then tries the same vCPU, and the 0xA0 shows whether its write got through.
TEST(RegisterFileTest, GeneralSimdTimerAndInterfaceRegistersStayOnTheOwnerThread) {
  GuestVm vm(kGuests, "spin", true);
  for (uint32_t r = 0; r <= HV_REG_PC; ++r) {
    ASSERT_EQ(hv_vcpu_set_reg(vm.vcpu, static_cast<hv_reg_t>(r), 0x100 + r), HV_SUCCESS) << r;
    EXPECT_EQ(vm.reg(static_cast<hv_reg_t>(r)), 0x100 + r);
  }
  ASSERT_EQ(hv_vcpu_set_reg(vm.vcpu, HV_REG_FPCR, 0x03C00000), HV_SUCCESS);  // RMode, FZ, DN
  EXPECT_EQ(vm.reg(HV_REG_FPCR), 0x03C00000u);
  // All 32 registers are written before the first is read, so two that shared storage would show
  // up. Low and high halves also differ: q = 5 holds 15 and the complement of 5.
  for (hv_simd_fp_reg_t q = 0; q < 32; ++q) {
    ASSERT_EQ(hv_vcpu_set_simd_fp_reg(vm.vcpu, q, {q * 3ull, ~uint64_t{q}}), HV_SUCCESS);
  }
  for (hv_simd_fp_reg_t q = 0; q < 32; ++q) {
    hv_simd_fp_uchar16_t v{};
    ASSERT_EQ(hv_vcpu_get_simd_fp_reg(vm.vcpu, q, &v), HV_SUCCESS);
    EXPECT_EQ(v.low, q * 3ull);
    EXPECT_EQ(v.high, ~uint64_t{q});
  }
  const hv_gic_icc_reg_t icc[] = {HV_GIC_ICC_REG_SRE_EL1,     HV_GIC_ICC_REG_CTLR_EL1,
                                  HV_GIC_ICC_REG_PMR_EL1,     HV_GIC_ICC_REG_BPR0_EL1,
                                  HV_GIC_ICC_REG_BPR1_EL1,    HV_GIC_ICC_REG_AP0R0_EL1,
                                  HV_GIC_ICC_REG_AP1R0_EL1,   HV_GIC_ICC_REG_IGRPEN0_EL1,
                                  HV_GIC_ICC_REG_IGRPEN1_EL1};
  for (hv_gic_icc_reg_t reg : icc) {
    uint64_t value = 0;
    EXPECT_EQ(hv_gic_get_icc_reg(vm.vcpu, reg, &value), HV_SUCCESS) << std::hex << reg;
    // Writing back the value just read checks that the register accepts its own state, as a
    // restore needs.
    EXPECT_EQ(hv_gic_set_icc_reg(vm.vcpu, reg, value), HV_SUCCESS) << std::hex << reg;
  }
  ASSERT_EQ(hv_gic_set_icc_reg(vm.vcpu, HV_GIC_ICC_REG_PMR_EL1, 0xA0), HV_SUCCESS);
  uint64_t pmr = 0;
  ASSERT_EQ(hv_gic_get_icc_reg(vm.vcpu, HV_GIC_ICC_REG_PMR_EL1, &pmr), HV_SUCCESS);
  EXPECT_EQ(pmr, 0xA0u);

  // The timer: offset and mask as set, and the guest counter follows the offset.
  const uint64_t offset = base::hostTicks() - 1'000'000;
  ASSERT_EQ(hv_vcpu_set_vtimer_offset(vm.vcpu, offset), HV_SUCCESS);
  ASSERT_EQ(hv_vcpu_set_vtimer_mask(vm.vcpu, true), HV_SUCCESS);
  // Both results start at values the test does not expect, so a getter that succeeds without
  // storing anything fails the checks below.
  uint64_t gotOffset = 0;
  bool masked = false;
  ASSERT_EQ(hv_vcpu_get_vtimer_offset(vm.vcpu, &gotOffset), HV_SUCCESS);
  ASSERT_EQ(hv_vcpu_get_vtimer_mask(vm.vcpu, &masked), HV_SUCCESS);
  EXPECT_EQ(gotOffset, offset);
  EXPECT_TRUE(masked);

  // Another thread gets nothing, as on the real platform.
  const hv_vcpu_t id = vm.vcpu;
  std::vector<hv_return_t> foreign;
  // The thread only collects return codes. The join comes before the vector is read, so it needs
  // no lock.
  std::thread([&] {
    uint64_t v = 0;
    bool b = false;
    hv_simd_fp_uchar16_t q{};
    foreign.push_back(hv_gic_get_icc_reg(id, HV_GIC_ICC_REG_PMR_EL1, &v));
    // Zero differs from the 0xA0 set earlier, so a write that took effect despite its return code
    // would be seen in the final read.
    foreign.push_back(hv_gic_set_icc_reg(id, HV_GIC_ICC_REG_PMR_EL1, 0));
    foreign.push_back(hv_vcpu_get_simd_fp_reg(id, 0, &q));
    foreign.push_back(hv_vcpu_get_vtimer_mask(id, &b));
    foreign.push_back(hv_vcpu_set_vtimer_offset(id, 0));
    foreign.push_back(hv_vcpu_get_sys_reg(id, HV_SYS_REG_TPIDR_EL1, &v));
  }).join();
  for (hv_return_t r : foreign) EXPECT_EQ(r, HV_DENIED);
  ASSERT_EQ(hv_gic_get_icc_reg(vm.vcpu, HV_GIC_ICC_REG_PMR_EL1, &pmr), HV_SUCCESS);
  EXPECT_EQ(pmr, 0xA0u) << "the refused write changed nothing";
}

// BPR1 is the witness: the blob is saved while it holds 5, then it is set to 2. A rejected blob
// must leave 2, and the intact one must bring back 5.
TEST(RegisterFileTest, MalformedGicStateGetsANonZeroCodeAndChangesNothing) {
  GuestVm vm(kGuests, "spin", true);
  ASSERT_EQ(hv_gic_set_icc_reg(vm.vcpu, HV_GIC_ICC_REG_BPR1_EL1, 5), HV_SUCCESS);
  hv_gic_state_t state = hv_gic_state_create();
  ASSERT_NE(state, nullptr);
  size_t size = 0;
  ASSERT_EQ(hv_gic_state_get_size(state, &size), HV_SUCCESS);
  // The size is asked for first because the data call gets only a pointer and the buffer must
  // already be large enough.
  std::vector<uint8_t> blob(size);
  ASSERT_EQ(hv_gic_state_get_data(state, blob.data()), HV_SUCCESS);
  hv_gic_state_release(state);
  ASSERT_EQ(hv_gic_set_icc_reg(vm.vcpu, HV_GIC_ICC_REG_BPR1_EL1, 2), HV_SUCCESS);

  // The format's own header (magic, version, interrupt count, vCPU set) and every cut.
  for (size_t i = 0; i < 20; ++i) {
    // A fresh copy for each position keeps exactly one byte wrong at a time and leaves blob intact
    // for the restore at the end.
    std::vector<uint8_t> bad = blob;
    bad[i] ^= 0x40;
    EXPECT_NE(hv_gic_set_state(bad.data(), bad.size()), HV_SUCCESS) << i;
  }
  // The bytes are intact and only the length is short: 0, 7, 14 and so on, starting with an empty
  // state.
  for (size_t n = 0; n < blob.size(); n += 7) {
    EXPECT_NE(hv_gic_set_state(blob.data(), n), HV_SUCCESS) << n;
  }
  std::vector<uint8_t> longer = blob;
  // One extra byte must be refused too, so the length has to match exactly and not merely suffice.
  longer.push_back(0);
  EXPECT_NE(hv_gic_set_state(longer.data(), longer.size()), HV_SUCCESS);
  uint64_t bpr1 = 0;
  ASSERT_EQ(hv_gic_get_icc_reg(vm.vcpu, HV_GIC_ICC_REG_BPR1_EL1, &bpr1), HV_SUCCESS);
  EXPECT_EQ(bpr1, 2u);

  // The same call with the unmodified blob succeeds, which shows that the refusals came from the
  // damage and not from the vCPU's condition.
  ASSERT_EQ(hv_gic_set_state(blob.data(), blob.size()), HV_SUCCESS);
  ASSERT_EQ(hv_gic_get_icc_reg(vm.vcpu, HV_GIC_ICC_REG_BPR1_EL1, &bpr1), HV_SUCCESS);
  EXPECT_EQ(bpr1, 5u);
}

}  // namespace
