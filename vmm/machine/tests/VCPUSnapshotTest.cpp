#include <gtest/gtest.h>

#include <set>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/machine/VCPUSnapshot.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"

namespace davoz {
namespace {

VCPUSnapshot sampleSnapshot() {
  VCPUSnapshot s;
  for (uint64_t i = 0; i < 35; ++i) s.regs.push_back(0x1000 + i);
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
  s.resumeOffset = 77;
  StateWriter w;
  s.encode(w);
  StateReader r(w.data, "vcpus");
  VCPUSnapshot back = VCPUSnapshot::decode(r);
  EXPECT_TRUE(r.atEnd());
  EXPECT_FALSE(back.resumeOffset.has_value());
  back.resumeOffset = 77;
  EXPECT_EQ(back, s);
}

TEST(VCPUSnapshot, EqualMapsEncodeToEqualBytesInAscendingOrder) {
  VCPUSnapshot a = sampleSnapshot();
  VCPUSnapshot b = sampleSnapshot();
  b.sys.clear();
  for (auto it = a.sys.rbegin(); it != a.sys.rend(); ++it) b.sys.insert(*it);
  StateWriter wa, wb;
  a.encode(wa);
  b.encode(wb);
  EXPECT_EQ(wa.data, wb.data);
  // The sys keys follow regs and simd: count, then ascending numbers.
  StateReader r(wa.data, "vcpus");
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
  auto bytes = [](const Layout& l) {
    StateWriter w;
    w.u64s(std::vector<uint64_t>(l.regs, 1));
    w.u64s(std::vector<uint64_t>(l.simd, 2));
    w.u16s(l.sysKeys);
    w.u64s(std::vector<uint64_t>(l.sysValues, 3));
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
  twice.sysKeys = {0xC080, 0xC080};
  backwards.storeKeys = {7, 3};
  backwards.storeValues = 2;
  badBool.masked = 2;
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
  for (size_t n = 0; n < full.size(); ++n) {
    StateReader r(std::span<const uint8_t>(full.data(), n), "vcpus");
    EXPECT_EQ(errorOf([&] { VCPUSnapshot::decode(r); }).errorCase(), SuspendError::Case::truncated)
        << n;
  }
}

TEST(VCPUSnapshot, RegisterListsAreTheSixtySystemAndNineInterfaceRegisters) {
  std::set<uint16_t> sys(VCPUSnapshot::systemRegisters.begin(),
                         VCPUSnapshot::systemRegisters.end());
  EXPECT_EQ(sys.size(), 60u) << "no register twice";
  for (uint16_t r : {0xC080, 0xC119, 0xE208, 0xDE83, 0x8004, 0x802D, 0x8006, 0x801F, 0xDF12})
    EXPECT_EQ(sys.count(r), 1u) << std::hex << r;
  EXPECT_EQ(sys.count(0x8034), 0u) << "DBGBVR6 is beyond the six breakpoints";
  EXPECT_EQ(VCPUSnapshot::iccRegisters.front(), HV_GIC_ICC_REG_SRE_EL1);
  EXPECT_EQ(VCPUSnapshot::iccRegisters.back(), HV_GIC_ICC_REG_IGRPEN1_EL1);
}

}  // namespace
}  // namespace davoz
