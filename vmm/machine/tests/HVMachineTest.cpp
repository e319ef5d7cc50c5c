/*
 * Builds small virtual machines with HVMachine::create and checks them from outside: CPU count and
 * power states, RAM bounds, interrupt controller layout, error texts and what is printed to
 * standard error. The HVMachineStatic tests call functions that need no machine, so they use no
 * fixture. The others share one hypervisor state per process, in which hvtest can make a named
 * hv_* call fail. Machines are therefore kept in short scopes, and injected failures are cleared
 * before the next case or test.
 */
#include "platform/hypervisor/VcpuScheme.h"
#include "vmm/machine/HVMachine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/hypervisor/HypervisorTestControl.h"
#include "vmm/machine/tests/GuestProgram.h"
#include "vmm/machine/MonitorSettings.h"

namespace davoz {
namespace {

using testing::kRAM;

class HVMachineTest : public ::testing::Test {
 protected:
  // Failures are injected through free functions, not held by a test object. Clearing them here
  // keeps a test that leaves early through an ASSERT from passing its failure on to the next one.
  void TearDown() override { hvtest::clearFailures(); }
};

TEST(HVMachineStatic, CPUCountFromText) {
  struct Case {
    const char* text;
    int def, expected;
  };
  // Surrounding blanks are dropped, then the whole text must be a number or the default is taken,
  // so "3x" gives 4 and not 3. A number is limited to 1 to 8: "64" gives 8 and "-3" gives 1. The
  // default is limited too, as 0 becomes 1 when the text is unset. Twenty nines fit no 64-bit
  // integer and count as unreadable, giving 4 rather than 8.
  const Case cases[] = {
      {nullptr, 4, 4}, {" 2 ", 4, 2}, {"two", 4, 4}, {"0", 4, 1},  {"-3", 4, 1}, {"64", 4, 8},
      {"+3", 4, 3},    {"", 4, 4},    {"3x", 4, 4},  {nullptr, 0, 1}, {"\t5\n", 1, 5},
      {"99999999999999999999", 4, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HVMachine::cpuCountFromText(c.text, c.def), c.expected) << (c.text ? c.text : "unset");
  }
}

TEST(HVMachineStatic, ErrorDescriptions) {
  // The code is printed as its 32-bit pattern, so -1 gives eight f digits and not sixteen. Small
  // codes get no leading zeros, as the 0x3 below shows.
  EXPECT_EQ(HVError::hv("set PC", -1).description(), "set PC başarısız (hv_return_t=0xffffffff)");
  EXPECT_EQ(HVError::hv("hv_vm_create", static_cast<int32_t>(0xE5A00001)).description(),
            "hv_vm_create başarısız (hv_return_t=0xe5a00001)");
  EXPECT_EQ(HVError::hv("X0", 3).description(), "X0 başarısız (hv_return_t=0x3)");
  EXPECT_STREQ(HVError::guest("yükleme RAM dışında").what(), "yükleme RAM dışında");
  EXPECT_EQ(HVMachine::Stop::hvc(0x1234).toString(), "hvc(4660)");
  EXPECT_EQ(HVMachine::Stop::of(HVMachine::Stop::Kind::maxSteps).toString(), "maxSteps");
}

TEST_F(HVMachineTest, CPUCountIsClampedAtCreation) {
  for (auto [asked, made] : {std::pair{0, 1}, {9, 8}}) {
    auto m = HVMachine::create(kRAM, 16, true, asked);
    EXPECT_EQ(m->cpuCount(), made);
    auto states = m->powerStates();
    ASSERT_EQ(static_cast<int>(states.size()), made);
    EXPECT_EQ(states[0], PSCI::PowerState::on);
    // Only vCPU 0 starts powered on; the rest begin in the off state.
    for (int i = 1; i < made; ++i) EXPECT_EQ(states[static_cast<size_t>(i)], PSCI::PowerState::off);
    auto bases = m->redistributorBases();
    ASSERT_EQ(static_cast<int>(bases.size()), made);
    for (int i = 0; i < made; ++i) {
      // Redistributors lie back to back, one stride apart, in vCPU order. With eight vCPUs the
      // last begins seven strides above the base.
      EXPECT_EQ(bases[static_cast<size_t>(i)],
                VirtMap::gicRedist + static_cast<uint64_t>(i) * HVMachine::redistributorStride());
    }
  }
}

TEST_F(HVMachineTest, HostPointerAndLoadStayInsideRAM) {
  auto m = HVMachine::create(kRAM, 1, false, 1);
  const uint64_t end = kRAM + m->ramSize();
  EXPECT_EQ(m->ramSize(), 1 << 20);
  // An empty range may start exactly at the end of RAM, but not beyond it: the page past the end
  // is refused below even for zero bytes.
  EXPECT_TRUE(m->hostPointer(end, 0));
  EXPECT_FALSE(m->hostPointer(end, 1));
  EXPECT_FALSE(m->hostPointer(kRAM - 1, 1));
  // A length of -1 must be refused, not wrap the end address round to just below kRAM.
  EXPECT_FALSE(m->hostPointer(kRAM, -1));
  EXPECT_FALSE(m->hostPointer(end + 4096, 0));
  EXPECT_TRUE(m->hostPointer(kRAM, m->ramSize()));
  EXPECT_EQ(*m->hostPointer(kRAM + 5, 1), *m->hostPointer(kRAM, 1) + 5);

  const std::array<uint8_t, 3> bytes = {1, 2, 3};
  try {
    // Two of the three bytes would fit and the last would fall outside.
    m->load(bytes, end - 2);
    FAIL() << "load past the end of RAM was accepted";
  } catch (const HVError& e) {
    EXPECT_EQ(e.description(), "yükleme RAM dışında");
  }
  // Fresh RAM reads as zero, so a 1 here would mean that copying began before the whole range was
  // checked.
  EXPECT_EQ((*m->hostPointer(end - 2, 2))[0], 0);  // nothing written
  EXPECT_THROW(m->load(bytes, kRAM - 1), HVError);
  // Start plus length wraps: 2^64 - 2 + 3 gives 1. A check that only compared this sum with the
  // end of RAM would let it through.
  EXPECT_THROW(m->load(bytes, UINT64_MAX - 1), HVError);
  m->load(bytes, end - 3);
  EXPECT_EQ((*m->hostPointer(end - 1, 1))[0], 3);

  const std::array<uint32_t, 1> word = {0x11223344};
  // Words are stored in little-endian order, lowest byte at the lowest address.
  m->loadWords(word, kRAM);
  uint8_t* p = *m->hostPointer(kRAM, 4);
  EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}), (std::array<uint8_t, 4>{0x44, 0x33, 0x22, 0x11}));
}

TEST_F(HVMachineTest, RAMIsASharedMemfdMapping) {
  auto m = HVMachine::create(kRAM, 1, false, 1);
  ASSERT_GE(m->ramFileDescriptor(), 0);
  const std::array<uint8_t, 2> bytes = {0xAB, 0xCD};
  m->load(bytes, kRAM + 0x1000);
  uint8_t seen[2] = {};
  // Offset 0 of the file is guest address kRAM, so the bytes are found at 0x1000. A private
  // mapping would keep the write to itself and the file would still read as zeros.
  ASSERT_EQ(::pread(m->ramFileDescriptor(), seen, 2, 0x1000), 2);
  EXPECT_EQ(seen[0], 0xAB);
  EXPECT_EQ(seen[1], 0xCD);
}

TEST_F(HVMachineTest, CreationFailuresNameTheStep) {
  struct Case {
    const char* call;
    // Narrows the failure to calls with this argument, a vCPU index or a register. It tells apart
    // steps that use the same hv_* call, such as setting MPIDR_EL1 and setting DFR0.
    std::optional<uint64_t> argument;
    int cpus;
    std::string expected;
  };
  const std::string code = " başarısız (hv_return_t=0xe5a00001)";
  const Case cases[] = {
      {"hv_vm_create", std::nullopt, 1, "hv_vm_create" + code},
      {"hv_gic_create", std::nullopt, 1, "hv_gic_create" + code},
      {"hv_vm_map", std::nullopt, 1, "hv_vm_map" + code},
      {"hv_vcpu_create", 0, 1, "hv_vcpu_create(0)" + code},
      {"hv_vcpu_set_sys_reg", HV_SYS_REG_MPIDR_EL1, 1, "MPIDR_EL1" + code},
      {"hv_vcpu_get_sys_reg", HV_SYS_REG_SCTLR_EL1, 1, "get SCTLR" + code},
      {"hv_vcpu_create", 1, 2, "vCPU1 oluşturulamadı: hv_vcpu_create(1)" + code},
      {"hv_gic_config_set_distributor_base", std::nullopt, 1, "gic dist" + code},
      {"hv_gic_config_set_redistributor_base", std::nullopt, 1, "gic redist" + code},
      {"hv_vcpu_get_sys_reg", HV_SYS_REG_ID_AA64DFR0_EL1, 1, "get DFR0" + code},
      {"hv_vcpu_set_sys_reg", HV_SYS_REG_ID_AA64DFR0_EL1, 1, "set DFR0" + code},
  };
  for (const auto& c : cases) {
    hvtest::injectFailure(c.call, HV_ERROR, c.argument);
    try {
      HVMachine::create(kRAM, 16, true, c.cpus);
      // ADD_FAILURE does not return from the test as FAIL would, so the injected failure is still
      // cleared and the remaining cases run.
      ADD_FAILURE() << c.call << " failure was not reported";
    } catch (const HVError& e) {
      EXPECT_EQ(e.description(), c.expected);
    }
    hvtest::clearFailures();
  }
  // The process is still able to build a machine afterwards.
  EXPECT_EQ(HVMachine::create(kRAM, 16, true, 2)->cpuCount(), 2);
  // Zero MiB fails when the memory is allocated, so the text gives the size asked for and no
  // hypervisor code.
  try {
    HVMachine::create(kRAM, 0, false, 1);
    ADD_FAILURE() << "a machine without RAM was made";
  } catch (const HVError& e) {
    EXPECT_EQ(e.description(), "bellek ayrılamadı (0 MiB)");
  }
}

// A GIC whose MSI frame cannot be set up still makes a machine, without MSI, with one warning.
TEST_F(HVMachineTest, MSIFrameFailuresOnlyWarn) {
  const std::string disabled = "UYARI: GIC MSI kapalı: ";
  const std::pair<const char*, std::string> cases[] = {
      {"hv_gic_get_msi_region_size", "parametreler okunamadı"},
      {"hv_gic_get_spi_interrupt_range", "parametreler okunamadı"},
      {"hv_gic_config_set_msi_region_base", "hv_gic_config_set_msi_* başarısız"},
      {"hv_gic_config_set_msi_interrupt_range", "hv_gic_config_set_msi_* başarısız"},
  };
  for (const auto& [call, reason] : cases) {
    hvtest::injectFailure(call, HV_ERROR);
    ::testing::internal::CaptureStderr();
    auto m = HVMachine::create(kRAM, 16, true, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    hvtest::clearFailures();
    EXPECT_FALSE(m->hasMSI()) << call;
    // The whole captured text is compared, so a second warning or any other output fails the case.
    EXPECT_EQ(err, disabled + reason + "\n") << call;
  }
}

// The frame sits at 0x08020000 between a distributor of at most 0x20000 bytes and the
// redistributors at 0x08100000, and raises interrupt IDs 256 to 319.
TEST(HVMachineStatic, MSIFrameRefusals) {
  struct Case {
    size_t region, alignment, distributor;
    uint32_t first, count;
    std::optional<std::string> refusal;
  };
  // The region may fill the gap up to the redistributors, 0x08100000 - 0x08020000 = 0xE0000, but
  // not one byte more. Alignment 0 is refused by itself, as no remainder can be taken by it. The
  // interrupt range must hold all of 256 to 319: 32+288 ends at 319 and passes, 32+287 ends at 318
  // and does not. The last case adds up to more than 32 bits can hold and must be refused as well.
  const Case cases[] = {
      {0x10000, 0x10000, 0x10000, 32, 988, std::nullopt},
      {0xE0000, 0x20000, 0x20000, 256, 64, std::nullopt},  // every bound reached, none passed
      {0x10000, 0, 0x10000, 32, 988, "hizalama 0x0"},
      {0x10000, 0x40000, 0x10000, 32, 988, "hizalama 0x40000"},  // 0x08020000 is not a multiple
      {0x10000, 0x10000, 0x20001, 32, 988, "bölge çakışıyor (boyut 0x10000)"},
      {0xE0001, 0x1, 0x10000, 32, 988, "bölge çakışıyor (boyut 0xe0001)"},
      {0x10000, 0x10000, 0x10000, 257, 988, "INTID aralığı SPI aralığı dışında (257+988)"},
      {0x10000, 0x10000, 0x10000, 32, 287, "INTID aralığı SPI aralığı dışında (32+287)"},
      {0x10000, 0x10000, 0x10000, 32, 288, std::nullopt},
      {0x10000, 0x10000, 0x10000, 0xFFFFFF00, 0x200, "INTID aralığı SPI aralığı dışında (4294967040+512)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InterruptLines::msiFrameRefusal(c.region, c.alignment, c.distributor, c.first, c.count), c.refusal)
        << std::hex << c.region << " " << c.alignment << " " << c.distributor << std::dec << " " << c.first
        << "+" << c.count;
  }
}

TEST_F(HVMachineTest, GICInfoLine) {
  auto m = HVMachine::create(kRAM, 16, true, 2);
  // The sizes are asked of the hypervisor instead of being written down, so the expected text
  // follows whatever it reports.
  size_t dist = 0, region = 0, per = 0;
  hv_gic_get_distributor_size(&dist);
  hv_gic_get_redistributor_region_size(&region);
  hv_gic_get_redistributor_size(&per);
  std::string info = m->gicInfo();
  EXPECT_EQ(info.rfind("dist size=0x" + hex(dist) + " align=0x", 0), 0u) << info;
  EXPECT_NE(info.find(" redist region=0x" + hex(region) + " per-cpu=0x" + hex(per) + " align=0x"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find(" cpus=2 vcpu bases=[0x8100000,0x" + hex(0x8100000 + per) + "]"),
            std::string::npos)
      << info;
}

TEST_F(HVMachineTest, TracedMachineLogsItsGICAndDebugFeatures) {
  std::string err;
  {
    ::testing::internal::CaptureStderr();
    { auto m = HVMachine::create(kRAM, 16, true, 1, [] { MonitorSettings s; s.trace = true; return s; }()); }
    // The inner block has already destroyed the machine, so the capture also holds the line logged
    // at its end.
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err.rfind("gic vcpu0 id=", 0), 0u) << err;
  EXPECT_NE(err.find(" MPIDR=0x80000000\nDFR0 önce=0x"), std::string::npos) << err;
  auto after = err.find("\nDFR0 sonra=0x");
  ASSERT_NE(after, std::string::npos) << err;
  // 14 is the length of the marker searched for above, newline and 0x included. Parsing stops at
  // the first character that is no hex digit.
  uint64_t dfr0 = std::strtoull(err.c_str() + after + 14, nullptr, 16);
  // Bits 8 to 11 of ID_AA64DFR0_EL1 hold the PMU version.
  EXPECT_EQ((dfr0 >> 8) & 0xF, 1u);  // PMUv3 announced
  EXPECT_NE(err.find("\nHVMachine deinit: vcpu0 destroy=0x0 vm destroy=0x0\n"), std::string::npos) << err;
}

TEST_F(HVMachineTest, MSIFrameFollowsTheSwitch) {
  EXPECT_TRUE(HVMachine::create(kRAM, 16, true, 1)->hasMSI());
  EXPECT_FALSE(HVMachine::create(kRAM, 16, false, 1)->hasMSI());
  // The create argument and the msix setting must both be on for MSI; here the argument is true
  // and the setting alone turns it off.
  EXPECT_FALSE(HVMachine::create(kRAM, 16, true, 1, [] { MonitorSettings s; s.msix = false; return s; }())->hasMSI());
}

TEST_F(HVMachineTest, VCPUSchemeFollowsTheSwitch) {
  {
    auto m = HVMachine::create(kRAM, 16, true, 2);
    EXPECT_EQ(hv_vm_get_vcpu_scheme(), HV_VCPU_SCHEME_PARALLEL);
  }
  {
    auto m = HVMachine::create(kRAM, 16, true, 1);
    EXPECT_EQ(hv_vm_get_vcpu_scheme(), HV_VCPU_SCHEME_TURNS) << "a lone vCPU";
  }
  // Two vCPUs run in parallel by default, as the first block shows, so taking turns here can only
  // come from the setting.
  auto m = HVMachine::create(kRAM, 16, true, 2, [] { MonitorSettings s; s.vcpuTurns = true; return s; }());
  EXPECT_EQ(hv_vm_get_vcpu_scheme(), HV_VCPU_SCHEME_TURNS);
}

}  // namespace
}  // namespace davoz
