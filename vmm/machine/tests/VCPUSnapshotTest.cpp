/*
 * Checks that a vCPU's register state survives capture, encoding, decoding and write-back. The
 * first tests work on bytes alone: a hand-filled snapshot passes through StateWriter and
 * StateReader, and damaged records have to fail with an exact error. The later ones create a VM
 * with one vCPU, fill its registers, capture them, overwrite them and write the snapshot back.
 * Injected failures live outside the test objects and outlast a single call, so a test clears them
 * before it relies on plain register calls again.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/hypervisor/HypervisorTestControl.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/VCPUSnapshot.h"
#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"

namespace davoz {
namespace {

// The list lengths matter: decoding refuses a record whose counts are not 35 and 64. resumeOffset
// stays unset, so a test that needs it sets it itself.
VCPUSnapshot sampleSnapshot() {
  VCPUSnapshot s;
  for (uint64_t i = 0; i < 35; ++i) s.regs.push_back(0x1000 + i);
  // Inverting the index sets the high bits, so a value cut to 32 bits on the way through the
  // record would not compare equal.
  for (uint64_t i = 0; i < 64; ++i) s.simd.push_back(~i);
  // Filled out of order: the encoding must not depend on it.
  s.sys[HV_SYS_REG_VBAR_EL1] = 0x40001800;
  s.sys[HV_SYS_REG_SCTLR_EL1] = 0x30D00980;
  s.sys[HV_SYS_REG_CNTV_CVAL_EL0] = 0xFFFFFFFFFFFFFFF0;
  s.icc[HV_GIC_ICC_REG_PMR_EL1] = 0xF0;
  s.icc[HV_GIC_ICC_REG_IGRPEN1_EL1] = 1;
  s.vtimerMasked = true;
  s.softMasked = false;
  s.guestVirtual = 123456789;
  s.sysregStore[0x1234] = 5;
  s.sysregStore[0x11] = 6;
  return s;
}

TEST(VCPUSnapshot, RoundTripsWithoutTheResumeOffset) {
  VCPUSnapshot s = sampleSnapshot();
  // Set before encoding to show that the record drops it: the decoded snapshot has none.
  s.resumeOffset = 77;
  StateWriter w;
  s.encode(w);
  StateReader r(w.data, "vcpus");
  VCPUSnapshot back = VCPUSnapshot::decode(r);
  // Decoding has to consume exactly what encode() wrote; leftover bytes would mean the two
  // disagree on the layout.
  EXPECT_TRUE(r.atEnd());
  EXPECT_FALSE(back.resumeOffset.has_value());
  // Put back by hand so that the comparison below covers all the other fields at once.
  back.resumeOffset = 77;
  EXPECT_EQ(back, s);
}

TEST(VCPUSnapshot, EqualMapsEncodeToEqualBytesInAscendingOrder) {
  VCPUSnapshot a = sampleSnapshot();
  VCPUSnapshot b = sampleSnapshot();
  // Same entries, inserted in the reverse of a's order; if insertion order reached the record, the
  // bytes would differ.
  b.sys.clear();
  for (auto it = a.sys.rbegin(); it != a.sys.rend(); ++it) b.sys.insert(*it);
  StateWriter wa, wb;
  a.encode(wa);
  b.encode(wb);
  EXPECT_EQ(wa.data, wb.data);
  // The sys keys follow regs and simd: count, then ascending numbers.
  StateReader r(wa.data, "vcpus");
  // The reader only moves forward, so the two register lists are read and dropped to reach the
  // system register keys.
  r.u64s();
  r.u64s();
  EXPECT_EQ(r.u16s(), (std::vector<uint16_t>{HV_SYS_REG_SCTLR_EL1, HV_SYS_REG_VBAR_EL1,
                                             HV_SYS_REG_CNTV_CVAL_EL0}));
}

TEST(VCPUSnapshot, MalformedRecordsAreRefused) {
  // Writes the layout field by field so that each case damages one of them.
  struct Layout {
    size_t regs = 35, simd = 64;
    std::vector<uint16_t> sysKeys = {0xC080, 0xC600};
    size_t sysValues = 2;
    size_t iccValues = 0;
    std::vector<uint32_t> storeKeys = {1};
    size_t storeValues = 1;
    uint8_t masked = 0;
  };
  // The calls have to follow the order decode() reads in. Each value list repeats its own number,
  // which the checks ignore; only counts, key order and the boolean byte matter here.
  auto bytes = [](const Layout& l) {
    StateWriter w;
    w.u64s(std::vector<uint64_t>(l.regs, 1));
    w.u64s(std::vector<uint64_t>(l.simd, 2));
    w.u16s(l.sysKeys);
    w.u64s(std::vector<uint64_t>(l.sysValues, 3));
    // The ICC key list is always empty, so iccValues = 1 gives one value for no key.
    w.u16s(std::vector<uint16_t>{});
    w.u64s(std::vector<uint64_t>(l.iccValues, 4));
    w.u8(l.masked);
    w.boolean(false);
    w.u64(9);
    w.u32s(l.storeKeys);
    w.u64s(std::vector<uint64_t>(l.storeValues, 5));
    return w.data;
  };
  struct Case {
    const char* name;
    Layout layout;
    SuspendError error;
  };
  Layout regs34, sysShort, iccLong, storeShort, twice, backwards, badBool;
  regs34.regs = 34;
  sysShort.sysValues = 1;
  iccLong.iccValues = 1;
  storeShort.storeValues = 0;
  // The count still matches the two values, so only the key order can be at fault: keys must rise
  // strictly, and an equal neighbour is refused like a smaller one.
  twice.sysKeys = {0xC080, 0xC080};
  backwards.storeKeys = {7, 3};
  // Raised along with the keys; with one value left for two keys the count check could answer
  // instead of the order check. The error names 0x3, the key that fails to exceed the 7 before it.
  backwards.storeValues = 2;
  badBool.masked = 2;
  // In the count mismatches the first number is the values found in the record and the second is
  // the keys they should match: sysShort has 1 value for 2 keys.
  const Case cases[] = {
      {"regs", regs34, SuspendError::corrupt("vCPU kayıt sayısı 34/64")},
      {"sys", sysShort,
       SuspendError::mismatch("sistem kaydı değerleri: kayıtta 1, şimdi 2")},
      {"icc", iccLong, SuspendError::mismatch("ICC kayıtları: kayıtta 1, şimdi 0")},
      {"store", storeShort, SuspendError::mismatch("sysregStore: kayıtta 0, şimdi 1")},
      {"duplicate", twice,
       SuspendError::corrupt(
           "vcpus: sistem kaydı değerleri anahtarları artan sırada değil (0xc080)")},
      {"out of order", backwards,
       SuspendError::corrupt("vcpus: sysregStore anahtarları artan sırada değil (0x3)")},
      {"bool", badBool, SuspendError::corrupt("vcpus: geçersiz mantıksal değer 2")},
  };
  for (const Case& c : cases) {
    StateReader r(bytes(c.layout), "vcpus");
    EXPECT_EQ(errorOf([&] { VCPUSnapshot::decode(r); }), c.error) << c.name;
  }
  Layout good;
  const auto full = bytes(good);
  // Cuts the record at each length short of the full one, starting with no bytes at all. Wherever
  // the cut falls, inside a count or between two fields, the answer has to be truncated and not
  // some other error.
  for (size_t n = 0; n < full.size(); ++n) {
    StateReader r(std::span<const uint8_t>(full.data(), n), "vcpus");
    EXPECT_EQ(errorOf([&] { VCPUSnapshot::decode(r); }).errorCase(), SuspendError::Case::truncated)
        << n;
  }
}

TEST(VCPUSnapshot, RegisterListsAreTheSixtySystemAndNineInterfaceRegisters) {
  // A set keeps one copy of each number, so its size counts distinct registers.
  std::set<uint16_t> sys(VCPUSnapshot::systemRegisters.begin(),
                         VCPUSnapshot::systemRegisters.end());
  EXPECT_EQ(sys.size(), 60u) << "no register twice";
  for (uint16_t r : {0xC080, 0xC119, 0xE208, 0xDE83, 0x8004, 0x802D, 0x8006, 0x801F, 0xDF12})
    EXPECT_EQ(sys.count(r), 1u) << std::hex << r;
  EXPECT_EQ(sys.count(0x8034), 0u) << "DBGBVR6 is beyond the six breakpoints";
  EXPECT_EQ(VCPUSnapshot::iccRegisters.front(), HV_GIC_ICC_REG_SRE_EL1);
  EXPECT_EQ(VCPUSnapshot::iccRegisters.back(), HV_GIC_ICC_REG_IGRPEN1_EL1);
}

// A VM of the hypervisor stand-in with one vCPU owned by the test's thread, where the register
// calls are allowed.
class StandInVCPU {
 public:
  // The order is fixed by the hypervisor API: the GIC is created after the VM and before the first
  // vCPU. Failures are reported with EXPECT because the fatal ASSERT macros cannot be used in a
  // constructor.
  explicit StandInVCPU(bool gic) {
    EXPECT_EQ(hv_vm_create(nullptr), HV_SUCCESS);
    if (gic) {
      hv_gic_config_t config = hv_gic_config_create();
      hv_gic_config_set_distributor_base(config, 0x0800'0000);
      hv_gic_config_set_redistributor_base(config, 0x0810'0000);
      EXPECT_EQ(hv_gic_create(config), HV_SUCCESS);
      hv_gic_config_release(config);
    }
    hv_vcpu_exit_t* exit = nullptr;
    EXPECT_EQ(hv_vcpu_create(&id, &exit, nullptr), HV_SUCCESS);
  }
  ~StandInVCPU() {
    // Comes first so that an injected failure cannot hit the two destroy calls and leave a VM
    // behind for the next test. The vCPU goes before the VM that holds it.
    hvtest::clearFailures();
    hv_vcpu_destroy(id);
    hv_vm_destroy();
  }
  // The getters ignore the status and start from 0, so a test sees a call that went wrong only
  // through an unexpected value.
  uint64_t reg(hv_reg_t r) const {
    uint64_t v = 0;
    hv_vcpu_get_reg(id, r, &v);
    return v;
  }
  uint64_t sys(hv_sys_reg_t r) const {
    uint64_t v = 0;
    hv_vcpu_get_sys_reg(id, r, &v);
    return v;
  }
  uint64_t icc(hv_gic_icc_reg_t r) const {
    uint64_t v = 0;
    hv_gic_get_icc_reg(id, r, &v);
    return v;
  }
  uint64_t vtimerOffset() const {
    uint64_t v = 0;
    hv_vcpu_get_vtimer_offset(id, &v);
    return v;
  }
  // Distinct values in every kind of register the snapshot covers.
  void fill(uint64_t seed) const {
    // Seed 0 is the state to save and seed 7 the one that overwrites it: X5 goes from 5 to 12, PMR
    // from 0xF0 to 0x80, the timer from masked to unmasked. Results are not checked, as the test
    // without a GIC calls this too.
    hv_vcpu_set_reg(id, HV_REG_X5, seed + 5);
    hv_vcpu_set_reg(id, HV_REG_PC, 0x4000'1000 + seed * 4);
    hv_vcpu_set_simd_fp_reg(id, 3, {seed + 30, seed + 31});
    // Steps of 0x800 keep the vector base on the 2 KB alignment the architecture asks for; the PC
    // above moves by whole 4-byte instructions for the same reason.
    hv_vcpu_set_sys_reg(id, HV_SYS_REG_VBAR_EL1, 0x4000'0800 + seed * 0x800);
    hv_vcpu_set_sys_reg(id, HV_SYS_REG_TPIDR_EL1, seed + 0x1234);
    hv_gic_set_icc_reg(id, HV_GIC_ICC_REG_PMR_EL1, seed ? 0x80 : 0xF0);
    hv_vcpu_set_vtimer_mask(id, seed == 0);
    hv_vcpu_set_vtimer_offset(id, 1000 + seed);
  }

  hv_vcpu_t id = 0;
};

TEST(VCPUSnapshot, WritingBackRestoresEveryRegisterAndSkipsTheOnesTheHostRefuses) {
  StandInVCPU cpu(true);
  cpu.fill(0);
  const VCPUSnapshot saved = VCPUSnapshot::capture(cpu.id, true, 1'000'000);
  EXPECT_EQ(saved.regs.size(), VCPUSnapshot::generalCount);
  EXPECT_EQ(saved.regs[HV_REG_X5], 5u);
  EXPECT_EQ(saved.regs[HV_REG_PC], 0x4000'1000u);
  ASSERT_EQ(saved.simd.size(), VCPUSnapshot::simdCount);
  // Each 128-bit register takes two slots, low half first, so q3 is at 2 * 3 = 6 and 7.
  EXPECT_EQ(saved.simd[6], 30u);
  EXPECT_EQ(saved.simd[7], 31u);
  EXPECT_EQ(saved.sys.at(HV_SYS_REG_VBAR_EL1), 0x4000'0800u);
  EXPECT_EQ(saved.icc.at(HV_GIC_ICC_REG_PMR_EL1), 0xF0u);
  EXPECT_TRUE(saved.vtimerMasked);
  // The guest's virtual counter is the host time passed in less the offset: 1,000,000 - 1,000 =
  // 999,000.
  EXPECT_EQ(saved.guestVirtual, 1'000'000u - 1000);
  EXPECT_FALSE(saved.resumeOffset);

  struct Case {
    const char* name;
    std::optional<uint64_t> resumeOffset;
    bool refuseSome;
    uint64_t offset;  // in force afterwards
  };
  // Without a given offset the guest counter has to go on from 999,000 at host time 5,000,000,
  // which makes the offset 5,000,000 - 999,000 = 4,001,000. A given offset is used as it is.
  const Case cases[] = {
      {"counter from now", std::nullopt, false, 5'000'000 - saved.guestVirtual},
      {"offset given", 42, false, 42},
      {"host refuses two", std::nullopt, true, 5'000'000 - saved.guestVirtual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the saved values in every round; otherwise the checks would pass on what the
    // previous round left behind.
    cpu.fill(7);
    if (c.refuseSome) {
      hvtest::injectFailure("hv_vcpu_set_sys_reg", HV_ERROR, HV_SYS_REG_VBAR_EL1);
      hvtest::injectFailure("hv_gic_set_icc_reg", HV_ERROR, HV_GIC_ICC_REG_PMR_EL1);
    }
    VCPUSnapshot s = saved;
    s.resumeOffset = c.resumeOffset;
    const VCPUSnapshot::Written written = s.writeInto(cpu.id, true, 5'000'000);
    hvtest::clearFailures();
    // Refused registers are reported by number in hex, system registers first and interface
    // registers with an "icc" prefix.
    const std::vector<std::string> refused =
        c.refuseSome ? std::vector<std::string>{"0xc600", "icc 0xc230"} : std::vector<std::string>{};
    EXPECT_EQ(written.refused, refused);
    EXPECT_EQ(cpu.reg(HV_REG_X5), 5u);
    EXPECT_EQ(cpu.reg(HV_REG_PC), 0x4000'1000u);
    hv_simd_fp_uchar16_t q{};
    hv_vcpu_get_simd_fp_reg(cpu.id, 3, &q);
    EXPECT_EQ(q.low, 30u);
    EXPECT_EQ(q.high, 31u);
    EXPECT_EQ(cpu.sys(HV_SYS_REG_TPIDR_EL1), 0x1234u) << "the registers after a refused one are written";
    // A refused register keeps what fill(7) put there: 0x40000800 + 7 * 0x800 = 0x40004000.
    EXPECT_EQ(cpu.sys(HV_SYS_REG_VBAR_EL1), c.refuseSome ? 0x4000'0800u + 7 * 0x800 : 0x4000'0800u);
    EXPECT_EQ(cpu.icc(HV_GIC_ICC_REG_PMR_EL1), c.refuseSome ? 0x80u : 0xF0u);
    EXPECT_EQ(written.vtimerOffset, c.offset);
    EXPECT_EQ(cpu.vtimerOffset(), c.offset);
    bool masked = false;
    hv_vcpu_get_vtimer_mask(cpu.id, &masked);
    // fill(7) unmasked the timer, so a set mask can only come from the write-back.
    EXPECT_TRUE(masked);
  }
}

TEST(VCPUSnapshot, WithoutAGICTheCPUInterfaceIsNeitherSavedNorTouched) {
  StandInVCPU cpu(false);
  cpu.fill(0);
  VCPUSnapshot s = VCPUSnapshot::capture(cpu.id, false, 1'000'000);
  EXPECT_TRUE(s.icc.empty());
  // Planted by hand: even a snapshot that carries an interface register must not have it written
  // when the caller says there is no GIC.
  s.icc[HV_GIC_ICC_REG_PMR_EL1] = 0xF0;
  // Injected after the capture, so only writeInto() meets them. A stray interface write would fail
  // and show up in the refused list.
  hvtest::injectFailure("hv_gic_set_icc_reg", HV_ERROR, std::nullopt, -1);
  hvtest::injectFailure("hv_gic_get_icc_reg", HV_ERROR, std::nullopt, -1);
  EXPECT_TRUE(s.writeInto(cpu.id, false, 2'000'000).refused.empty());
}

TEST(VCPUSnapshot, ARegisterTheHostCannotReadIsLeftOutAndTheRequiredOnesFail) {
  StandInVCPU cpu(true);
  cpu.fill(0);
  hvtest::injectFailure("hv_vcpu_get_sys_reg", HV_ERROR, HV_SYS_REG_VBAR_EL1);
  hvtest::injectFailure("hv_gic_get_icc_reg", HV_ERROR, HV_GIC_ICC_REG_PMR_EL1);
  const VCPUSnapshot s = VCPUSnapshot::capture(cpu.id, true, 1'000'000);
  EXPECT_EQ(s.sys.count(HV_SYS_REG_VBAR_EL1), 0u);
  EXPECT_EQ(s.sys.at(HV_SYS_REG_TPIDR_EL1), 0x1234u);
  EXPECT_EQ(s.icc.count(HV_GIC_ICC_REG_PMR_EL1), 0u);
  EXPECT_FALSE(s.icc.empty());
  // The snapshot is complete by now; the cases below need each injected failure to be the only
  // one.
  hvtest::clearFailures();

  struct Case {
    const char* call;
    std::optional<uint64_t> argument;
    bool capture;  // else the write-back
    std::string error;
  };
  // The argument narrows the failure to one register, whose number then appears in the message.
  // Unlike the system and interface registers above, these have no fallback: one failure ends the
  // whole capture or write-back with an HVError.
  const Case cases[] = {
      {"hv_vcpu_get_reg", 5, true, "get reg 5"},
      {"hv_vcpu_get_simd_fp_reg", 3, true, "get q3"},
      {"hv_vcpu_get_vtimer_mask", std::nullopt, true, "vtimer mask"},
      {"hv_vcpu_get_vtimer_offset", std::nullopt, true, "vtimer offset"},
      {"hv_vcpu_set_reg", 7, false, "set reg 7"},
      {"hv_vcpu_set_simd_fp_reg", 3, false, "set q3"},
      {"hv_vcpu_set_vtimer_offset", std::nullopt, false, "set vtimer offset"},
      {"hv_vcpu_set_vtimer_mask", std::nullopt, false, "set vtimer mask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    hvtest::injectFailure(c.call, HV_ERROR, c.argument);
    try {
      if (c.capture) {
        VCPUSnapshot::capture(cpu.id, true, 1'000'000);
      } else {
        s.writeInto(cpu.id, true, 1'000'000);
      }
      // Reached only if the call returned normally, which is itself the failure.
      ADD_FAILURE() << "no failure";
    } catch (const HVError& e) {
      EXPECT_EQ(e.description(), c.error + " başarısız (hv_return_t=0xe5a00001)");
    }
    hvtest::clearFailures();
  }
}

}  // namespace
}  // namespace davoz
