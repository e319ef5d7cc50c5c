/*
 * Tests how trapped system register accesses are decoded, classified, reported and emulated. A
 * syndrome value is decoded into an access whose key selects a slot in a store; the emulator reads
 * and writes that store, while the store itself belongs to the caller, one per vCPU. Most
 * registers simply return their last write, but the PMU control register filters its bits and the
 * cycle counter advances with the time passed to each call. That time is an argument, so the
 * results here do not depend on a clock.
 */
#include "vmm/machine/SysregEmulator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace davoz {
namespace {

// The ISS of a trapped MSR/MRS (EC 0x18): Op0 21:20, Op2 19:17, Op1 16:14, CRn 13:10, Rt 9:5,
// CRm 4:1, direction 0 (1 = read).
uint32_t iss(unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2, unsigned rt,
             bool read) {
  // Nothing is masked, so an argument wider than its field would spill into its neighbour. A read
  // of S3_3_C9_C12_0 into x7 gives 0x30E4F9.
  return op0 << 20 | op2 << 17 | op1 << 14 | crn << 10 | rt << 5 | crm << 1 | (read ? 1u : 0u);
}

using Access = SysregEmulator::Access;

TEST(SysregEmulatorTest, DecodesTheTrappedAccess) {
  const Access a = Access::decode(iss(3, 3, 9, 12, 0, 7, true));
  EXPECT_EQ(a.op0, 3u);
  EXPECT_EQ(a.op1, 3u);
  EXPECT_EQ(a.crn, 9u);
  EXPECT_EQ(a.crm, 12u);
  EXPECT_EQ(a.op2, 0u);
  EXPECT_EQ(a.rt, 7u);
  EXPECT_TRUE(a.read);
  EXPECT_TRUE(a.isPMCR());
  EXPECT_EQ(a.text(), "MRS S3_3_C9_C12_0");
  // The key names the register, not the access: a write through another register agrees.
  EXPECT_EQ(Access::decode(iss(3, 3, 9, 12, 0, 2, false)).key, a.key);
  // Only op2 differs from the first access, and that alone must give another key, or two registers
  // would share one stored value.
  EXPECT_NE(Access::decode(iss(3, 3, 9, 12, 1, 7, true)).key, a.key);
}

// An SGI register that traps means IPIs miss the in-kernel GIC: said once per emulator, every
// time when tracing, where every register but the PMU's is also named as emulated.
TEST(SysregEmulatorTest, NotesSGITrapsOnceAndTracesEmulatedRegisters) {
  const std::string warning =
      "UYARI: ICC_SGI*R_EL1 tuzağı vCPU1'den bize düştü (op2=5); IPI'ler çekirdek içi GIC'e gitmiyor\n";
  const Access sgi = Access::decode(iss(3, 0, 12, 11, 5, 0, false));
  const Access other = Access::decode(iss(2, 0, 1, 0, 4, 3, true));
  const Access pmu = Access::decode(iss(3, 3, 9, 12, 0, 0, true));
  {
    SysregEmulator quiet(false);
    ::testing::internal::CaptureStderr();
    quiet.note(sgi, 1);
    // The repeat must add nothing: the captured text holds a single warning, and the two other
    // registers are silent without tracing.
    quiet.note(sgi, 1);
    quiet.note(other, 0);
    quiet.note(pmu, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
  }
  // With tracing, the once-only limit is lifted: each SGI access prints the warning followed by
  // its trace line. The PMU access still prints nothing, so five lines are expected for four
  // calls.
  SysregEmulator traced(true);
  ::testing::internal::CaptureStderr();
  traced.note(sgi, 1);
  traced.note(sgi, 1);
  traced.note(other, 0);
  traced.note(pmu, 0);
  const std::string sgiTrace = "sysreg taklit (RAZ/WI): MSR S3_0_C12_C11_5\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            warning + sgiTrace + warning + sgiTrace + "sysreg taklit (RAZ/WI): MRS S2_0_C1_C0_4\n");
}

TEST(SysregEmulatorTest, ClassifiesPMUAndSGIRegisters) {
  struct Case {
    const char* name;
    uint32_t iss;
    bool pmu, sgi;
  };
  // Several rows sit next to a boundary: CRm 7 against 8 in CRn 14, and op2 3 against 5, 6 and 7
  // in CRn 12, CRm 11. A range check that is off by one would fail here.
  const Case cases[] = {
      {"PMCR_EL0", iss(3, 3, 9, 12, 0, 0, true), true, false},
      {"PMEVCNTR0_EL0", iss(3, 3, 14, 8, 0, 0, true), true, false},
      {"op1 3, CRn 14, CRm 7: below the event counters", iss(3, 3, 14, 7, 0, 0, true), false, false},
      {"PMINTENSET_EL1", iss(3, 0, 9, 14, 1, 0, false), true, false},
      {"ICC_SGI1R_EL1", iss(3, 0, 12, 11, 5, 0, false), false, true},
      {"ICC_ASGI1R_EL1", iss(3, 0, 12, 11, 6, 0, false), false, true},
      {"ICC_SGI0R_EL1", iss(3, 0, 12, 11, 7, 0, false), false, true},
      {"ICC_RPR_EL1", iss(3, 0, 12, 11, 3, 0, true), false, false},
      {"OSLAR_EL1", iss(2, 0, 1, 0, 4, 0, false), false, false},
  };
  for (const auto& c : cases) {
    const Access a = Access::decode(c.iss);
    EXPECT_EQ(a.isPMU(), c.pmu) << c.name;
    EXPECT_EQ(a.isSGI(), c.sgi) << c.name;
  }
}

TEST(SysregEmulatorTest, TrappedRegistersReadBackTheLastWriteAndRAZBefore) {
  SysregEmulator emu(false);
  SysregEmulator::Store store;
  // The read names x1 and the write x9. Both must reach the same slot, because the general
  // register is not part of the key.
  const Access osdlrRead = Access::decode(iss(2, 0, 1, 3, 4, 1, true));
  const Access osdlrWrite = Access::decode(iss(2, 0, 1, 3, 4, 9, false));
  const Access otherRead = Access::decode(iss(2, 0, 1, 4, 4, 1, true));
  EXPECT_EQ(emu.read(store, osdlrRead, 0), 0u);
  emu.write(store, osdlrWrite, 0x1234'5678'9ABC'DEF0, 0);
  emu.write(store, osdlrWrite, 0xFEED, 0);
  EXPECT_EQ(emu.read(store, osdlrRead, 0), 0xFEEDu);
  EXPECT_EQ(emu.read(store, otherRead, 0), 0u) << "registers do not share a slot";
  // Two writes to one register leave one entry, and the earlier reads of unwritten registers have
  // added none.
  ASSERT_EQ(store.entries().size(), 1u);
  EXPECT_EQ(store.entries()[0].first, osdlrWrite.key);

  // Each vCPU has a store of its own.
  SysregEmulator::Store second;
  EXPECT_EQ(emu.read(second, osdlrRead, 0), 0u);
}

TEST(SysregEmulatorTest, PMCRReportsNoEventCountersAndIgnoresItsResetBits) {
  SysregEmulator emu(false);
  SysregEmulator::Store store;
  // Reads and writes of one register are decoded separately, since the direction bit is part of
  // the syndrome but not of the key.
  const Access write = Access::decode(iss(3, 3, 9, 12, 0, 0, false));
  const Access read = Access::decode(iss(3, 3, 9, 12, 0, 0, true));
  // E, P, C, D and N = 6 (bits 15:11): P and C never stick, N reads as zero.
  emu.write(store, write, 0x3000 | 0b1111, 0);
  // The value written is 0x300F. Bits 1 and 2 are dropped as reset requests and the 6 in the
  // counter field is cleared, which leaves bits 0 and 3.
  EXPECT_EQ(emu.read(store, read, 0), 0b1001u);
}

TEST(SysregEmulatorTest, CycleCounterRunsAtOneGigahertzFromTheLastWrite) {
  SysregEmulator emu(false);
  SysregEmulator::Store store;
  const Access write = Access::decode(iss(3, 3, 9, 13, 0, 0, false));
  const Access read = Access::decode(iss(3, 3, 9, 13, 0, 0, true));
  // The last argument is a time in nanoseconds, and one cycle passes per nanosecond. A write
  // stores the value together with its moment: 250,000 ns later, 1,000 has become 251,000.
  emu.write(store, write, 1'000, 5'000'000);
  EXPECT_EQ(emu.read(store, read, 5'000'000), 1'000u);
  EXPECT_EQ(emu.read(store, read, 5'250'000), 251'000u);
  // A new write replaces both the value and the starting moment, so 7 ns later the counter reads
  // 7, not a sum with the earlier run.
  emu.write(store, write, 0, 6'000'000);
  EXPECT_EQ(emu.read(store, read, 6'000'007), 7u);
}

TEST(SysregEmulatorTest, RecognisesPMUInstructionWords) {
  struct Case {
    uint32_t word;
    bool pmu;
    const char* name;
  };
  // These are whole instruction words, not syndromes. Reads and writes differ in bit 21 (0xd53b
  // against 0xd51b), and the register in the low five bits must not matter, xzr included. The
  // false rows change op0 or op1, choose a nearby register, or are no register move at all.
  const Case cases[] = {
      {0xd53b9c00, true, "mrs x0, pmcr_el0"},
      {0xd51b9c01, true, "msr pmcr_el0, x1"},
      {0xd53b9d05, true, "mrs x5, pmccntr_el0"},
      {0xd53be805, true, "mrs x5, pmevcntr0_el0"},
      {0xd51befff, true, "msr pmccfiltr_el0, xzr"},
      {0xd5389e22, true, "mrs x2, pmintenset_el1"},
      {0xd53be005, false, "mrs x5, cntfrq_el0"},
      {0xd5381000, false, "mrs x0, sctlr_el1"},
      {0xd5389c00, false, "op1 0, CRn 9, CRm 12"},
      {0xd50b9c00, false, "sys with op0 1"},
      {0xd4000002, false, "hvc #0"},
  };
  for (const auto& c : cases) EXPECT_EQ(SysregEmulator::isPMUSysregAccess(c.word), c.pmu) << c.name;
}

}  // namespace
}  // namespace davoz
