// The GICv3 register model on its own, driven as a guest would drive it.
#include "platform/hypervisor/Gic.h"

#include <gtest/gtest.h>

namespace hypervisor {
namespace {

constexpr uint16_t kPMR = 0xC230, kIAR1 = 0xC660, kEOIR1 = 0xC661, kRPR = 0xC65B;
constexpr uint16_t kCTLR = 0xC664, kIGRPEN1 = 0xC667, kDIR = 0xC659, kSGI1R = 0xC65D;
constexpr uint16_t kHPPIR1 = 0xC662;

// A GIC with `cpus` vCPUs (MPIDR affinity 0 = index), Group 1 enabled everywhere.
struct Fixture {
  explicit Fixture(int cpus = 1) : gic(Gic::Config{0x08000000, 0x08100000, 0x08020000, 256, 64}) {
    for (int i = 0; i < cpus; ++i) {
      gic.addCpu(i, 0x80000000u | i);
      CpuMask ignored;
      gic.setCpuRegister(i, kPMR, 0xF0, &ignored);
      gic.setCpuRegister(i, kIGRPEN1, 1, &ignored);
    }
    gic.writeDistributor(0, 4, 2);  // EnableGrp1
  }
  // Group 1, enabled, at `priority`, routed to `cpu` (SPIs) or private to `cpu`.
  void enable(uint32_t intid, uint8_t priority, int cpu = 0) {
    if (intid < 32) {
      const uint64_t frame = static_cast<uint64_t>(cpu) * Gic::kRedistributorSize + 0x10000;
      gic.writeRedistributor(frame + 0x80, 4, gic.readRedistributor(frame + 0x80, 4) |
                                                  (1u << intid));
      gic.writeRedistributor(frame + 0x400 + intid, 1, priority);
      gic.writeRedistributor(frame + 0x100, 4, 1u << intid);
    } else {
      const uint64_t word = 4 * (intid / 32);
      gic.writeDistributor(0x80 + word, 4, gic.readDistributor(0x80 + word, 4) |
                                               (1u << (intid % 32)));
      gic.writeDistributor(0x400 + intid, 1, priority);
      gic.writeDistributor(0x6000 + 8 * intid, 8, static_cast<uint64_t>(cpu));
      gic.writeDistributor(0x100 + word, 4, 1u << (intid % 32));
    }
  }
  uint64_t read(int cpu, uint16_t enc) {
    uint64_t v = 0;
    CpuMask changed;
    EXPECT_TRUE(gic.guestReadCpuRegister(cpu, enc, &v, &changed));
    return v;
  }
  void write(int cpu, uint16_t enc, uint64_t v) {
    CpuMask changed;
    EXPECT_TRUE(gic.guestWriteCpuRegister(cpu, enc, v, &changed));
  }
  bool spiPending(uint32_t intid) {
    return gic.readDistributor(0x200 + 4 * (intid / 32), 4) >> (intid % 32) & 1;
  }
  Gic gic;
};

TEST(GicTest, PriorityMaskAndRunningPriorityDecideWhatIsSignalled) {
  struct Case {
    const char* what;
    uint8_t pmr;
    uint8_t priority;
    std::optional<uint8_t> activePriority;  // another interrupt being handled
    bool signalled;
  };
  const Case cases[] = {
      {"below the mask", 0xF0, 0x80, std::nullopt, true},
      {"equal to the mask", 0x80, 0x80, std::nullopt, false},
      {"above the mask", 0x40, 0x80, std::nullopt, false},
      {"preempts a lower priority", 0xF0, 0x40, 0x80, true},
      {"same priority does not preempt", 0xF0, 0x80, 0x80, false},
      {"lower priority waits", 0xF0, 0xA0, 0x80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.write(0, kPMR, c.pmr);
    if (c.activePriority) {
      f.enable(40, *c.activePriority);
      CpuMask changed;
      f.gic.setSpi(40, true, &changed);
      ASSERT_EQ(f.read(0, kIAR1), 40u);
      EXPECT_EQ(f.read(0, kRPR), *c.activePriority);
    }
    f.enable(41, c.priority);
    CpuMask changed;
    ASSERT_EQ(f.gic.setSpi(41, true, &changed), HV_SUCCESS);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(f.gic.irqSignalled(0), c.signalled);
    EXPECT_EQ(f.read(0, kIAR1), c.signalled ? 41u : Gic::kSpurious);
    EXPECT_EQ(f.read(0, kHPPIR1), c.signalled ? Gic::kSpurious : 41u)
        << "highest pending ignores the masks";
  }
}

TEST(GicTest, LevelInterruptsFollowTheLineAndEdgeInterruptsLatch) {
  struct Case {
    const char* what;
    bool edge;
    bool acknowledge;  // before the line drops
    bool pendingWhileHigh, pendingAfterLow;
  };
  const Case cases[] = {
      {"level", false, false, true, false},
      {"level, acknowledged and still driven", false, true, true, false},
      {"edge", true, false, true, true},
      {"edge, acknowledged", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.enable(50, 0x80);
    if (c.edge) f.gic.writeDistributor(0xC00 + 4 * (50 / 16), 4, 2u << (2 * (50 % 16)));
    CpuMask changed;
    f.gic.setSpi(50, true, &changed);
    if (c.acknowledge) {
      ASSERT_EQ(f.read(0, kIAR1), 50u);
    }
    EXPECT_EQ(f.spiPending(50), c.pendingWhileHigh);
    f.gic.setSpi(50, false, &changed);
    EXPECT_EQ(f.spiPending(50), c.pendingAfterLow);
  }
}

TEST(GicTest, EndOfInterruptDropsPriorityAndDeactivatesUnlessSplit) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "EOImode 1" : "EOImode 0");
    Fixture f;
    f.write(0, kCTLR, split ? 2 : 0);
    f.enable(60, 0x80);
    CpuMask changed;
    f.gic.sendMsi(0x08020040, 60, &changed);  // outside the MSI range: refused
    EXPECT_FALSE(f.spiPending(60));
    f.gic.setSpi(60, true, &changed);
    ASSERT_EQ(f.read(0, kIAR1), 60u);
    f.gic.setSpi(60, false, &changed);
    f.write(0, kEOIR1, 60);
    EXPECT_EQ(f.read(0, kRPR), 0xFFu);
    const bool active = f.gic.readDistributor(0x300 + 4, 4) >> (60 % 32) & 1;
    EXPECT_EQ(active, split);
    if (split) {
      f.write(0, kDIR, 60);
      EXPECT_FALSE(f.gic.readDistributor(0x300 + 4, 4) >> (60 % 32) & 1);
    }
  }
}

TEST(GicTest, SoftwareGeneratedInterruptsReachTheirTargets) {
  struct Case {
    const char* what;
    uint64_t sgi1r;
    CpuMask targets;
  };
  const Case cases[] = {
      {"target list 1 and 3", 5ull << 24 | 0b1010, 0b1010},
      {"self", 5ull << 24 | 0b0001, 0b0001},
      {"all but self", 5ull << 24 | 1ull << 40, 0b1110},
      {"other cluster", 5ull << 24 | 1ull << 16 | 0b1111, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(4);
    for (int cpu = 0; cpu < 4; ++cpu) f.enable(5, 0x80, cpu);
    CpuMask changed = 0;
    ASSERT_TRUE(f.gic.guestWriteCpuRegister(0, kSGI1R, c.sgi1r, &changed));
    EXPECT_EQ(changed, c.targets);
    for (int cpu = 0; cpu < 4; ++cpu) {
      const bool hit = c.targets >> cpu & 1;
      const uint64_t frame = static_cast<uint64_t>(cpu) * Gic::kRedistributorSize + 0x10000;
      EXPECT_EQ(f.gic.readRedistributor(frame + 0x200, 4) >> 5 & 1, hit ? 1u : 0u) << cpu;
      EXPECT_EQ(f.read(cpu, kIAR1), hit ? 5u : Gic::kSpurious) << cpu;
    }
  }
}

TEST(GicTest, RedistributorsIdentifyTheirVcpuAndWake) {
  Fixture f(3);
  f.gic.setAffinity(1, 0x80000000u | 0x0201);  // Aff1 2, Aff0 1
  for (int cpu = 0; cpu < 3; ++cpu) {
    const uint64_t base = static_cast<uint64_t>(cpu) * Gic::kRedistributorSize;
    const uint64_t typer = f.gic.readRedistributor(base + 8, 8);
    EXPECT_EQ(typer >> 8 & 0xFFFF, static_cast<uint64_t>(cpu)) << "processor number";
    EXPECT_EQ(typer >> 4 & 1, cpu == 2 ? 1u : 0u) << "last redistributor";
    EXPECT_EQ(f.gic.readRedistributor(base + 0xFFE8, 4) >> 4 & 0xF, 3u) << "GICv3";
    EXPECT_EQ(f.gic.readRedistributor(base + 0x14, 4), 0x6u) << "asleep at reset";
    f.gic.writeRedistributor(base + 0x14, 4, 0);
    EXPECT_EQ(f.gic.readRedistributor(base + 0x14, 4), 0u) << "awake";
  }
  EXPECT_EQ(f.gic.readRedistributor(Gic::kRedistributorSize + 8, 8) >> 32, 0x0201u);
  EXPECT_EQ(f.gic.readRedistributor(3 * Gic::kRedistributorSize + 8, 8), 0u) << "no vCPU 3";
  EXPECT_EQ(f.gic.readDistributor(0xFFE8, 4) >> 4 & 0xF, 3u);
}

TEST(GicTest, RestoreReplacesTheStateOrRejectsItUnchanged) {
  Fixture f(2);
  f.enable(33, 0x80);
  f.enable(20, 0x40, 1);
  CpuMask changed;
  f.gic.sendMsi(0x08020040, 300, &changed);
  f.gic.setSpi(33, true, &changed);
  const auto saved = f.gic.saveState();

  f.gic.setSpi(33, false, &changed);
  f.write(0, kPMR, 0x10);
  f.gic.writeDistributor(0x180 + 4, 4, 1u << 1);  // disable 33
  ASSERT_NE(f.gic.saveState(), saved);
  ASSERT_TRUE(f.gic.restoreState(saved, &changed));
  EXPECT_EQ(f.gic.saveState(), saved);
  EXPECT_EQ(changed, 0b11u);
  EXPECT_EQ(f.read(0, kIAR1), 33u) << "the restored line and enable";

  const auto current = f.gic.saveState();
  std::vector<uint8_t> truncated(current.begin(), current.end() - 1);
  std::vector<uint8_t> longer = current;
  longer.push_back(0);
  std::vector<uint8_t> badFlags = current;
  badFlags[4 + 4 + 4 + 8 + 4] = 0xFF;  // the first SPI's flag byte
  std::vector<uint8_t> badMagic = current;
  badMagic[0] ^= 1;
  Fixture other(1);
  const std::vector<uint8_t> otherCpus = other.gic.saveState();
  const std::vector<uint8_t>* bad[] = {&truncated, &longer, &badFlags, &badMagic, &otherCpus};
  for (const std::vector<uint8_t>* bytes : bad) {
    EXPECT_FALSE(f.gic.restoreState(*bytes, &changed));
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(f.gic.saveState(), current);
  }
}

}  // namespace
}  // namespace hypervisor
