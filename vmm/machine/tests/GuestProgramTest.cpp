// Real guest programs run through the hypervisor stand-in.
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing/Threads.h"
#include "base/Thread.h"
#include "platform/hypervisor/HypervisorTestControl.h"
#include "vmm/machine/GICMSIFrame.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/SimpleUART.h"
#include "vmm/machine/SysregEmulator.h"
#include "vmm/machine/tests/GuestProgram.h"
#include "vmm/machine/MonitorSettings.h"
#include "vmm/machine/MMIORouteTable.h"

namespace davoz {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::guestProgram;
using testing::guestU64;
using testing::kRAM;
using testing::kResults;
using testing::setGuestU64;
using Stop = HVMachine::Stop;

}  // namespace
// Readable stops in failure messages.
void PrintTo(const HVMachine::Stop& stop, std::ostream* os) { *os << stop.toString(); }
namespace {

std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const HVError& e) {
    return e.description();
  }
  return "(no error)";
}

// Records every access; reads answer from a table by offset.
class RecordingDevice : public MMIODevice {
 public:
  struct Access {
    bool write;
    uint64_t offset;
    int size;
    uint64_t value;
    bool operator==(const Access&) const = default;
  };
  RecordingDevice(uint64_t base, uint64_t size) : base_(base), size_(size) {}
  uint64_t base() const override { return base_; }
  uint64_t size() const override { return size_; }
  uint64_t read(uint64_t offset, int size) override {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t v = 0;
    for (auto& [off, val] : answers) {
      if (off == offset) v = val;
    }
    log.push_back({false, offset, size, v});
    return v;
  }
  void write(uint64_t offset, int size, uint64_t value) override {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back({true, offset, size, value});
  }
  std::mutex mutex;
  std::vector<Access> log;
  std::vector<std::pair<uint64_t, uint64_t>> answers;

 private:
  uint64_t base_, size_;
};

// Reads 0 at 0x0A000000, ignores writes, keeps nothing.
class QuietDevice : public MMIODevice {
 public:
  uint64_t base() const override { return 0x0A00'0000; }
  uint64_t size() const override { return 0x1000; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}
};

using base::testing::threadsNamed;

TEST(GuestProgramTest, BasicProgramPrintsThroughSimpleUART) {
  auto m = HVMachine::create(kRAM, 16, false, 1);
  auto uart = std::make_shared<SimpleUART>(0x0900'0000);
  m->attach(uart);
  m->load(guestProgram("basic"), kRAM);
  EXPECT_EQ(m->run(kRAM, 0, 100000, false), Stop::hvc(0));
  EXPECT_EQ(uart->output(), (std::vector<uint8_t>{'H', 'i', '\n'}));
}

TEST(GuestProgramTest, ExitBudgetAndHVCImmediate) {
  auto m = HVMachine::create(kRAM, 16, false, 1);
  const std::array<uint32_t, 3> words = {
      0xd4000003,  // smc #0
      0xd4024682,  // hvc #0x1234
      0x14000000,  // b .
  };
  m->loadWords(words, kRAM);
  EXPECT_EQ(m->run(kRAM + 4, 0, 0, false), Stop::of(Stop::Kind::maxSteps));
  EXPECT_EQ(m->run(kRAM + 4, 0, 100, false), Stop::hvc(0x1234));
  // A spinning guest is forced out by the kicker; one exit is the whole budget.
  EXPECT_EQ(m->run(kRAM + 8, 0, 1, false), Stop::of(Stop::Kind::maxSteps));
  EXPECT_EQ(errorOf([&] { m->run(kRAM, 0, 100, false); }),
            "işlenmeyen istisna (vCPU0) EC=0x17 ISS=0x0 IPA=0x0");
}

// With PSCI on, an SMC is a PSCI call answered in x0 like an HVC, and the guest goes on after
// the SMC (an SMC left at its own address would be taken again until the budget ran out).
TEST(GuestProgramTest, PSCICallThroughSMCContinuesAfterIt) {
  auto m = HVMachine::create(kRAM, 16, false, 1, [] { MonitorSettings s; s.trace = true; return s; }());
  const std::array<uint32_t, 7> words = {
      0xd2b08000,  // mov  x0, #0x84000000      PSCI_VERSION
      0xd4000003,  // smc  #0
      0xd2a80214,  // mov  x20, #0x40100000
      0xf9000280,  // str  x0, [x20]
      0xd2b08000,  // mov  x0, #0x84000000
      0xf2800100,  // movk x0, #8               SYSTEM_OFF
      0xd4000002,  // hvc  #0
  };
  m->loadWords(words, kRAM);
  ::testing::internal::CaptureStderr();
  Stop stop = m->run(kRAM, 0, 1000, true);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stop, Stop::of(Stop::Kind::poweroff));
  EXPECT_EQ(guestU64(*m, kResults), 0x10000u);
  EXPECT_NE(err.find("psci vCPU0: fn=0x84000000 x1=0x0 -> ret(65536)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("psci vCPU0: fn=0x84000008 x1=0x0 -> systemOff\n"), std::string::npos) << err;
}

// With sampling on, the 200th forced exit writes the vCPU's dump, here with the guest bytes at
// the "HV_DUMP" address; a spinning guest has no other exits, so the budget of 200 is all kicks.
TEST(GuestProgramTest, SamplingDumpsTheVCPUEvery200thForcedExit) {
  auto m = HVMachine::create(kRAM, 16, false, 1,
                             [] {
                               MonitorSettings s;
                               s.sample = true;
                               s.kickMaxMicros = 1000;
                               s.dumpAddress = 0x40100000;
                               return s;
                             }());
  const std::array<uint32_t, 3> spin = {
      0x10000041,  // adr x1, .+8
      0xd5184021,  // msr elr_el1, x1
      0x14000000,  // b .
  };
  m->loadWords(spin, kRAM);
  const std::array<uint8_t, 2> marker = {0xAB, 0xCD};
  m->load(marker, kResults);
  ::testing::internal::CaptureStderr();
  Stop stop = m->run(kRAM, 0, 200, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stop, Stop::of(Stop::Kind::maxSteps));
  EXPECT_EQ(err.rfind("[cpu0] pc=0x40000008 cpsr=0x3c5 ", 0), 0u) << err;
  EXPECT_NE(err.find(" kick=200 uyku=0 "), std::string::npos) << err;
  // Without the MMU the words around ELR_EL1 are read at its own address.
  EXPECT_NE(err.find("\n  komutlar ELR=0x40000008 mmu kapalı pa=0x40000000: 10000041 d5184021 "
                     "14000000 0 0\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n  dump 0x40100000:\n  ab cd 00 "), std::string::npos) << err;
  // One dump only: the next is due at the 400th.
  EXPECT_EQ(err.find("[cpu0]", 1), std::string::npos) << err;
}

TEST(GuestProgramTest, SecondVCPUStartedWithPSCIPowersTheMachineOff) {
  auto m = HVMachine::create(kRAM, 16, true, 2);
  m->load(guestProgram("smp"), kRAM);
  EXPECT_EQ(m->run(kRAM, 0, INT64_MAX, true), Stop::of(Stop::Kind::poweroff));
  EXPECT_EQ(guestU64(*m, kResults + 0x00), 1u);  // AFFINITY_INFO: off
  EXPECT_EQ(guestU64(*m, kResults + 0x08), 0u);  // CPU_ON: success
  EXPECT_EQ(guestU64(*m, kResults + 0x18), static_cast<uint64_t>(PSCI::alreadyOn));
  EXPECT_EQ(guestU64(*m, kResults + 0x28), 0u);  // only ON_PENDING came before ALREADY_ON
  EXPECT_EQ(guestU64(*m, kResults + 0x20), 0u);  // AFFINITY_INFO: on
  EXPECT_EQ(guestU64(*m, kResults + 0x38), 0x5EC0u);  // vCPU 1 ran with its context in x0
  EXPECT_EQ(m->powerStates(), (std::vector<PSCI::PowerState>{PSCI::PowerState::on, PSCI::PowerState::off}));
}

TEST(GuestProgramTest, SecondaryVCPUFailureEndsTheRun) {
  auto m = HVMachine::create(kRAM, 16, true, 2);
  m->load(guestProgram("smp_fault"), kRAM);
  EXPECT_EQ(errorOf([&] { m->run(kRAM, 0, INT64_MAX, true); }),
            "vCPU1: eşlenmemiş MMIO adresi 0xc000040 (okuma)");
  EXPECT_EQ(m->powerStates()[1], PSCI::PowerState::off);
}

// With tracing, a secondary vCPU names its start and how it ended; a failure ends it as halted
// (the failure itself goes to vCPU 0, which ends the run with it).
TEST(GuestProgramTest, TracedSecondaryVCPUsNameTheirStartAndEnd) {
  const auto traced = [] { MonitorSettings s; s.trace = true; return s; }();
  struct Case {
    const char* program;
    const char* end;
  };
  for (const Case& c : {Case{"smp", "\nvCPU1 durdu: stop(poweroff)\n"}, Case{"smp_fault", "\nvCPU1 durdu: halted\n"}}) {
    auto m = HVMachine::create(kRAM, 16, true, 2, traced);
    m->load(guestProgram(c.program), kRAM);
    ::testing::internal::CaptureStderr();
    try {
      m->run(kRAM, 0, INT64_MAX, true);
    } catch (const HVError&) {
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    auto started = err.find("\nvCPU1 başladı: pc=0x4000");
    ASSERT_NE(started, std::string::npos) << c.program << err;
    if (std::string(c.program) == "smp") {
      EXPECT_EQ(err.substr(started, err.find('\n', started + 1) - started), "\nvCPU1 başladı: pc=0x40000098 ctx=0x5ec0")
          << err;
    }
    EXPECT_NE(err.find(c.end, started), std::string::npos) << c.program << err;
  }
}

TEST(GuestProgramTest, LoadsAndStoresReachTheDevice) {
  auto m = HVMachine::create(kRAM, 16, false, 1);
  auto dev = std::make_shared<RecordingDevice>(0x0A00'0000, 0x1000);
  dev->answers = {{0x10, 0xFF}, {0x11, 0xFF}, {0x12, 0xBEEF}, {0x14, 0xDEADBEEF},
                  {0x18, 0x1122334455667788}, {0x20, 0x42}};
  m->attach(dev);
  m->load(guestProgram("mmio"), kRAM);
  ::testing::internal::CaptureStderr();
  Stop stop = m->run(kRAM, 0, 1000, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stop, Stop::hvc(0));
  using A = RecordingDevice::Access;
  EXPECT_EQ(dev->log, (std::vector<A>{
                          {true, 0x1, 1, 0x89},
                          {true, 0x2, 2, 0x6789},
                          {true, 0x4, 4, 0x23456789},
                          {true, 0x8, 8, 0x123456789},
                          {false, 0x10, 1, 0xFF},
                          {false, 0x11, 1, 0xFF},
                          {false, 0x12, 2, 0xBEEF},
                          {false, 0x14, 4, 0xDEADBEEF},
                          {false, 0x18, 8, 0x1122334455667788},
                          {true, 0x28, 8, 0},  // the load into XZR never reached the device
                      }));
  EXPECT_EQ(guestU64(*m, kResults + 0x00), 0xFFu);
  EXPECT_EQ(guestU64(*m, kResults + 0x08), 0xFFu);  // LDRSB: no sign extension
  EXPECT_EQ(guestU64(*m, kResults + 0x10), 0xBEEFu);
  EXPECT_EQ(guestU64(*m, kResults + 0x18), 0xDEADBEEFu);
  EXPECT_EQ(guestU64(*m, kResults + 0x20), 0x1122334455667788u);
  EXPECT_NE(err.find("[mmio yönlendirme: 1 aygıt, sıralı tablo]"), std::string::npos) << err;
}

TEST(GuestProgramTest, UndecodableAccessesEndTheRun) {
  auto m = HVMachine::create(kRAM, 16, false, 1);
  m->attach(std::make_shared<RecordingDevice>(0x0A00'0000, 0x1000));
  m->load(guestProgram("mmio"), kRAM);
  EXPECT_EQ(errorOf([&] { m->run(kRAM + 4, 0, 100, false); }),
            "eşlenmemiş MMIO adresi 0xc000010 (okuma)");
  EXPECT_EQ(errorOf([&] { m->run(kRAM + 8, 0, 100, false); }),
            "eşlenmemiş MMIO adresi 0xc000020 (yazma)");
  EXPECT_EQ(errorOf([&] { m->run(kRAM + 12, 0, 100, false); }),
            "ISV=0: erişim ayrıştırılamadı (IPA 0xa000000)");
}

TEST(GuestProgramTest, DeviceAttachedLaterIsRouted) {
  auto m = HVMachine::create(kRAM, 16, false, 1);
  auto early = std::make_shared<RecordingDevice>(0x0C00'0000, 0x1000);
  m->attach(early);
  m->load(guestProgram("mmio"), kRAM);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m->run(kRAM + 4, 0, 100, false), Stop::hvc(1));
  auto late = std::make_shared<RecordingDevice>(0x0A00'0000, 0x1000);
  m->attach(late);
  EXPECT_EQ(m->run(kRAM, 0, 1000, false), Stop::hvc(0));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(early->log.size(), 1u);
  EXPECT_EQ(late->log.size(), 10u);
  EXPECT_EQ(err,
            "[mmio yönlendirme: 1 aygıt, sıralı tablo]\n"
            "[mmio yönlendirme: 2 aygıt, sıralı tablo]\n");
}

TEST(GuestProgramTest, OverlappingWindowsFallBackToTheFirstAttached) {
  auto m = HVMachine::create(kRAM, 16, false, 1);
  auto first = std::make_shared<RecordingDevice>(0x0A00'0000, 0x1000);
  auto second = std::make_shared<RecordingDevice>(0x0A00'0000, 0x100);
  m->attach(first);
  m->attach(second);
  m->load(guestProgram("mmio"), kRAM);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m->run(kRAM, 0, 1000, false), Stop::hvc(0));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mmio yönlendirme: 2 aygıt, çakışma → doğrusal]"), std::string::npos) << err;
  EXPECT_EQ(first->log.size(), 10u);
  EXPECT_TRUE(second->log.empty());
}

TEST(GuestProgramTest, WFIWokenBySPIAndAcknowledged) {
  auto m = HVMachine::create(kRAM, 16, true, 1);
  m->load(guestProgram("gic"), kRAM);
  std::atomic<bool> raised{false};
  std::thread host([&] {
    // Raise the line only once the guest is set up and sleeps in WFI, and has slept a while:
    // time in which a periodic wake would have shown.
    if (!eventually([&] { return guestU64(*m, kResults) == 1 && m->wfiCounts(0).sleeps > 0; })) {
      return;
    }
    std::this_thread::sleep_for(300ms);
    m->interrupts().setSPI(5, true);
    raised = true;
  });
  Stop stop = m->run(kRAM, 0, 100000, false);
  host.join();
  ASSERT_TRUE(raised);
  EXPECT_EQ(stop, Stop::hvc(0));
  EXPECT_EQ(guestU64(*m, kResults + 0x10), 37u);  // ICC_IAR1_EL1 gave SPI 5
  EXPECT_EQ(guestU64(*m, kResults + 0x08), 1u);
  // No timer is armed: one sleep, ended by the wake token of setSPI and nothing before it.
  WFICounts wfi = m->wfiCounts(0);
  EXPECT_EQ(wfi.sleeps, 1);
  EXPECT_EQ(wfi.wakes, 1);
  EXPECT_EQ(guestU64(*m, kResults + 0x18), 1u) << "WFIs the guest executed";
  m->interrupts().setSPI(5, false);
}

// A redistributor the host cannot read sends every WFI down the 200 us wait, with one warning:
// the guest is never put to sleep on a pending state nobody can see.
TEST(GuestProgramTest, UnreadableRedistributorFallsBackToShortWaits) {
  auto m = HVMachine::create(kRAM, 16, true, 1);
  m->load(guestProgram("gic"), kRAM);
  hvtest::injectFailure("hv_gic_get_redistributor_reg", HV_ERROR,
                        HV_GIC_REDISTRIBUTOR_REG_GICR_ISPENDR0, -1);
  std::atomic<bool> raised{false};
  std::thread host([&] {
    if (!eventually([&] { return guestU64(*m, kResults) == 1 && guestU64(*m, kResults + 0x18) > 3; })) {
      return;
    }
    m->interrupts().setSPI(5, true);
    raised = true;
  });
  ::testing::internal::CaptureStderr();
  Stop stop = m->run(kRAM, 0, 100'000, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  host.join();
  hvtest::clearFailures();
  ASSERT_TRUE(raised);
  EXPECT_EQ(stop, Stop::hvc(0));
  EXPECT_EQ(guestU64(*m, kResults + 0x10), 37u);
  EXPECT_EQ(m->wfiCounts(0).sleeps, 0);
  EXPECT_EQ(err, "UYARI: GICR_ISPENDR0 okunamadı; WFI eski 200 µs yoluna döndü\n");
  m->interrupts().setSPI(5, false);
}

// Pausing reaches a vCPU asleep in WFI with nothing due: it is woken, parks in the gate and
// runs nothing while paused; resumed, it goes back to sleep and takes the interrupt.
TEST(GuestProgramTest, PausingWakesAVCPUAsleepInWFIAndParksIt) {
  auto m = HVMachine::create(kRAM, 16, true, 1);
  m->load(guestProgram("gic"), kRAM);
  std::atomic<bool> raised{false};
  std::thread host([&] {
    if (!eventually([&] { return guestU64(*m, kResults) == 1 && m->wfiCounts(0).sleeps > 0; })) {
      return;
    }
    m->setPaused(true);
    EXPECT_TRUE(eventually([&] { return m->pauseGate().parkedCount() == 1; }));
    EXPECT_EQ(m->wfiCounts(0).wakes, 1);
    const uint64_t wfis = guestU64(*m, kResults + 0x18);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(guestU64(*m, kResults + 0x18), wfis);
    m->setPaused(false);
    EXPECT_TRUE(eventually([&] { return m->wfiCounts(0).sleeps == 2; }));
    m->interrupts().setSPI(5, true);
    raised = true;
  });
  Stop stop = m->run(kRAM, 0, 100000, false);
  host.join();
  ASSERT_TRUE(raised);
  EXPECT_EQ(stop, Stop::hvc(0));
  EXPECT_EQ(guestU64(*m, kResults + 0x10), 37u);
  EXPECT_EQ(m->pauseGate().parkedCount(), 0);
  m->interrupts().setSPI(5, false);
}

TEST(GuestProgramTest, SPIHeldHighIsRetriggered) {
  auto m = HVMachine::create(kRAM, 16, true, 1);
  const std::array<uint32_t, 4> words = {
      0xd2a80214,  // mov  x20, #0x40100000
      0xf9400a81,  // 1: ldr x1, [x20, #0x10]
      0xb4ffffe1,  //    cbz x1, 1b
      0xd4000002,  //    hvc #0
  };
  m->loadWords(words, kRAM);
  hvtest::clearGicLog();
  std::thread host([&] {
    m->interrupts().setSPI(3, true);
    m->interrupts().setSPI(3, true);  // raising again keeps the first time
    EXPECT_TRUE(eventually([&] { return m->interrupts().spiRetriggers() >= 2; }));
    setGuestU64(*m, kResults + 0x10, 1);
  });
  ::testing::internal::CaptureStderr();
  Stop stop = m->run(kRAM, 0, INT64_MAX, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  host.join();
  EXPECT_EQ(stop, Stop::hvc(0));
  EXPECT_NE(err.find("spi retrigger 35\n"), std::string::npos) << err;
  // Each pulse drops the line and raises it again.
  auto log = hvtest::gicLog();
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[2].intid, 35u);
  EXPECT_FALSE(log[2].level);
  EXPECT_TRUE(log[3].level);
  int64_t before = m->interrupts().spiRetriggers();
  m->interrupts().setSPI(3, false);
  setGuestU64(*m, kResults + 0x10, 0);
  EXPECT_EQ(m->run(kRAM, 0, 3, false), Stop::of(Stop::Kind::maxSteps));
  EXPECT_EQ(m->interrupts().spiRetriggers(), before);  // a low line is left alone
}

// Only a line the platform has set high and that stays high counts as held: a failed raise and
// a lowered line leave no record to pulse. "HV_SPI_RETRIGGER" = "0" pulses nothing.
TEST(GuestProgramTest, OnlyLinesHeldHighArePulsed) {
  for (bool retrigger : {true, false}) {
    SCOPED_TRACE(retrigger ? "re-trigger on" : "re-trigger off");
    auto m = HVMachine::create(
        kRAM, 16, true, 1,
        [&] { MonitorSettings s; s.spiRetrigger = retrigger; return s; }());
    hvtest::injectFailure("hv_gic_set_spi", HV_ERROR, 35);
    EXPECT_EQ(errorOf([&] { m->interrupts().setSPI(3, true); }), "hv_gic_set_spi başarısız (hv_return_t=0xe5a00001)");
    m->interrupts().setSPI(4, true);
    m->interrupts().setSPI(4, false);
    m->interrupts().setSPI(5, true);
    std::this_thread::sleep_for(60ms);
    hvtest::clearGicLog();
    ::testing::internal::CaptureStderr();
    m->interrupts().retriggerStuckSPIs();
    std::string err = ::testing::internal::GetCapturedStderr();
    auto log = hvtest::gicLog();
    if (retrigger) {
      EXPECT_EQ(m->interrupts().spiRetriggers(), 1);
      EXPECT_EQ(err, "spi retrigger 37\n");
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0].intid, 37u);
      EXPECT_FALSE(log[0].level);
      EXPECT_TRUE(log[1].level);
    } else {
      EXPECT_EQ(m->interrupts().spiRetriggers(), 0);
      EXPECT_EQ(err, "");
      EXPECT_TRUE(log.empty());
    }
    m->interrupts().setSPI(5, false);
    hvtest::clearFailures();
  }
}

TEST(GuestProgramTest, TrappedSystemRegistersAreEmulated) {
  auto m = HVMachine::create(kRAM, 16, false, 1);
  m->load(guestProgram("sysreg"), kRAM);
  EXPECT_EQ(m->run(kRAM, 0, 1000, false), Stop::hvc(0));
  EXPECT_EQ(guestU64(*m, kResults + 0x00), 0x41u);  // P and C dropped, no event counters
  EXPECT_EQ(guestU64(*m, kResults + 0x08), 0u);
  EXPECT_EQ(guestU64(*m, kResults + 0x10), 5u);
  uint64_t c0 = guestU64(*m, kResults + 0x18), c1 = guestU64(*m, kResults + 0x20);
  EXPECT_LE(c0, c1);
  EXPECT_LT(c1, 10'000'000'000u);  // counts from the 0 written, in nanoseconds
}

TEST(GuestProgramTest, PMUAccessRaisingUndefIsCompletedByTheFixUp) {
  auto m = HVMachine::create(kRAM, 16, false, 1);
  m->load(guestProgram("sysreg"), kRAM);
  ::testing::internal::CaptureStderr();
  Stop stop = m->run(kRAM + 4, 0, 100000, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stop, Stop::hvc(0));
  EXPECT_EQ(guestU64(*m, kResults + 0x28), 0u);  // the MRS read 0
  EXPECT_EQ(m->pmuFixups(), 1);
  EXPECT_NE(err.find("[pmu] UNDEF düzeltmesi #1 (vCPU0)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("pmu taklit"), std::string::npos) << err;  // only traced
  m.reset();  // one VM per process

  // Traced, each fix-up names the instruction word and its address (no "0x", lower case).
  auto traced = HVMachine::create(kRAM, 16, false, 1, [] { MonitorSettings s; s.trace = true; return s; }());
  traced->load(guestProgram("sysreg"), kRAM);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(traced->run(kRAM + 4, 0, 100000, false), Stop::hvc(0));
  err = ::testing::internal::GetCapturedStderr();
  const auto at = err.find("\npmu taklit (vCPU0): insn=");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at + 1, err.find('\n', at + 1) - at - 1);
  char insn[16] = {}, address[24] = {};
  ASSERT_EQ(std::sscanf(line.c_str(), "pmu taklit (vCPU0): insn=%15[0-9a-f] @%23[0-9a-f]", insn, address), 2) << line;
  EXPECT_TRUE(SysregEmulator::isPMUSysregAccess(static_cast<uint32_t>(std::strtoul(insn, nullptr, 16)))) << line;
  const uint64_t elr = std::strtoull(address, nullptr, 16);
  EXPECT_GE(elr, kRAM) << line;
  EXPECT_EQ(line, std::string("pmu taklit (vCPU0): insn=") + insn + " @" + address);
}

TEST(GuestProgramTest, SGIWakesASiblingSleepingInWFI) {
  auto m = HVMachine::create(kRAM, 16, true, 2);
  m->load(guestProgram("sgi"), kRAM);
  std::thread host([&] {
    // Let vCPU 0 send the SGI only once vCPU 1 sleeps in WFI.
    EXPECT_TRUE(eventually([&] { return guestU64(*m, kResults) == 1 && m->wfiCounts(1).sleeps > 0; }));
    setGuestU64(*m, kResults + 0x18, 1);
  });
  Stop stop = m->run(kRAM, 0, INT64_MAX, true);
  host.join();
  EXPECT_EQ(stop, Stop::of(Stop::Kind::poweroff));
  EXPECT_EQ(guestU64(*m, kResults + 0x10), 1u);
  // No host-side wake exists for an SGI: the sleeping vCPU found it in its redistributor after a
  // nudge from its sibling or at the end of a poll slice.
  WFICounts wfi = m->wfiCounts(1);
  EXPECT_GE(wfi.sleeps, 1);
  EXPECT_GE(wfi.nudges + wfi.polls, 1);
}

TEST(GuestProgramTest, EverySGIWakesItsSleepingTargetRoundAfterRound) {
  constexpr uint64_t kRounds = 200;
  // With the platform's interrupt notification, and on a platform without it (every
  // registration refused), where only the poll slices find the SGIs.
  for (bool notified : {true, false}) {
    SCOPED_TRACE(notified ? "notified" : "polling");
    if (!notified) hvtest::injectFailure("hv_vcpu_set_interrupt_notify", HV_UNSUPPORTED, {}, -1);
    auto m = HVMachine::create(kRAM, 16, true, 2);
    m->load(guestProgram("sgirounds"), kRAM);
    setGuestU64(*m, kResults + 0x20, kRounds);
    std::thread host([&] {
      // Each SGI is sent once vCPU 1 began a sleep after the previous one: it arrives between
      // the sleeper's pending check and its wait, or during the wait.
      int64_t slept = 0;
      for (uint64_t round = 1; round <= kRounds; ++round) {
        if (!eventually([&] { return m->wfiCounts(1).sleeps > slept; }, 60s)) {
          setGuestU64(*m, kResults + 0x28, 1);
          return;
        }
        slept = m->wfiCounts(1).sleeps;
        setGuestU64(*m, kResults + 0x18, round);
      }
    });
    Stop stop = m->run(kRAM, 0, INT64_MAX, true);
    host.join();
    hvtest::clearFailures();
    EXPECT_EQ(stop, Stop::of(Stop::Kind::poweroff));
    EXPECT_EQ(guestU64(*m, kResults + 0x08), kRounds);
    // Notified, a sleep ends without a nudge only when it reached its end: a lost wake-up, or a
    // round the host was late for by a whole sleep (50 ms). Polling, nearly every round ends
    // with a slice.
    WFICounts wfi = m->wfiCounts(1);
    const int64_t half = static_cast<int64_t>(kRounds / 2);
    if (notified) {
      EXPECT_GE(wfi.nudges, half) << "polls " << wfi.polls;
      EXPECT_LT(wfi.polls, half) << "nudges " << wfi.nudges;
    } else {
      EXPECT_GE(wfi.polls, half) << "nudges " << wfi.nudges;
    }
  }
}

TEST(GuestProgramTest, TwoVCPUsPassSGIsBackAndForthWithoutStalling) {
  constexpr uint64_t kRounds = 500;
  auto m = HVMachine::create(kRAM, 16, true, 2);
  m->load(guestProgram("pingpong"), kRAM);
  setGuestU64(*m, kResults + 0x18, kRounds);
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    // A stalled vCPU would hang the run: past the limit both give up and vCPU 0 powers off.
    if (!eventually([&] { return finished.load(); }, 60s)) setGuestU64(*m, kResults + 0x38, 1);
  });
  const auto start = std::chrono::steady_clock::now();
  Stop stop = m->run(kRAM, 0, INT64_MAX, true);
  const auto took = std::chrono::steady_clock::now() - start;
  finished = true;
  guard.join();
  EXPECT_EQ(stop, Stop::of(Stop::Kind::poweroff));
  EXPECT_EQ(guestU64(*m, kResults + 0x28), kRounds)
      << "stalled after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  EXPECT_EQ(guestU64(*m, kResults + 0x00), kRounds);
  EXPECT_EQ(guestU64(*m, kResults + 0x08), kRounds / 2);
  EXPECT_EQ(guestU64(*m, kResults + 0x10), kRounds / 2);
}

TEST(GuestProgramTest, SendMSIDeliversTheMSIRangeAndWarnsOnce) {
  auto m = HVMachine::create(kRAM, 16, true, 1);
  ASSERT_TRUE(m->hasMSI());
  hvtest::clearGicLog();
  ::testing::internal::CaptureStderr();
  m->interrupts().sendMSI(VirtMap::gicMSIDoorbell, 256);
  m->interrupts().sendMSI(VirtMap::gicMSIDoorbell, 319);
  m->interrupts().sendMSI(VirtMap::gicMSIDoorbell, 320);
  m->interrupts().sendMSI(VirtMap::gicMSIDoorbell, 255);
  m->interrupts().sendMSI(0x0802'0044, 300);
  std::string err = ::testing::internal::GetCapturedStderr();
  auto log = hvtest::gicLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, hvtest::GicEvent::Kind::msi);
  EXPECT_EQ(log[0].intid, 256u);
  EXPECT_EQ(log[0].address, VirtMap::gicMSIDoorbell);
  EXPECT_EQ(log[1].intid, 319u);
  EXPECT_EQ(err, "UYARI: geçersiz MSI adres=0x8020040 veri=0x140\n");

  // A guest writing the doorbell itself through the frame, and reading its type register.
  m->attach(std::make_shared<GICMSIFrame>(m->interrupts()));
  m->load(guestProgram("gic"), kRAM);
  hvtest::clearGicLog();
  EXPECT_EQ(m->run(kRAM + 4, 0, 1000, false), Stop::hvc(0));
  log = hvtest::gicLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].intid, 300u);
  uint64_t typer = 0;
  ASSERT_EQ(hv_gic_get_msi_reg(HV_GIC_REG_GICM_TYPER, &typer), HV_SUCCESS);
  EXPECT_EQ(guestU64(*m, kResults + 0x20), typer & 0xFFFF'FFFF);
}

// The frame as the host sees it: the type register with its fallback, the doorbell keeping
// the low ten bits; a delivery the platform refuses is reported once, and then no bad message
// is (the two warnings share one flag).
TEST(GuestProgramTest, MSIFrameRegistersAndARefusedDelivery) {
  auto m = HVMachine::create(kRAM, 16, true, 1);
  ASSERT_TRUE(m->hasMSI());
  GICMSIFrame frame(m->interrupts());
  EXPECT_EQ(frame.base(), 0x0802'0000u);
  EXPECT_EQ(frame.size(), 0x10000u);
  uint64_t typer = 0;
  ASSERT_EQ(hv_gic_get_msi_reg(HV_GIC_REG_GICM_TYPER, &typer), HV_SUCCESS);
  EXPECT_EQ(frame.read(0x008, 4), typer & 0xFFFF'FFFF);
  hvtest::injectFailure("hv_gic_get_msi_reg", HV_ERROR, HV_GIC_REG_GICM_TYPER);
  EXPECT_EQ(frame.read(0x008, 4), 0x0100'0040u);
  hvtest::clearFailures();
  EXPECT_EQ(frame.read(0x040, 4), 0u);
  EXPECT_EQ(frame.read(0x00C, 4), 0u);

  hvtest::clearGicLog();
  ::testing::internal::CaptureStderr();
  frame.write(0x044, 4, 300);                 // not the doorbell
  frame.write(0x040, 4, 0xFC00 | 300);        // the bits above the low ten are dropped
  hvtest::injectFailure("hv_gic_send_msi", HV_ERROR, 301);
  frame.write(0x040, 4, 301);
  hvtest::clearFailures();
  frame.write(0x040, 4, 0x3FF);               // outside 256...319: dropped, no second warning
  std::string err = ::testing::internal::GetCapturedStderr();
  auto log = hvtest::gicLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].intid, 300u);
  EXPECT_EQ(log[0].result, HV_SUCCESS);
  EXPECT_EQ(log[1].intid, 301u);
  EXPECT_EQ(log[1].result, HV_ERROR);
  EXPECT_EQ(err, "UYARI: hv_gic_send_msi=0x" + hex(static_cast<uint32_t>(HV_ERROR)) + "\n");
}

TEST(GuestProgramTest, SendMSIWithoutFrameDoesNothing) {
  auto m = HVMachine::create(kRAM, 16, true, 1, [] { MonitorSettings s; s.msix = false; return s; }());
  hvtest::clearGicLog();
  ::testing::internal::CaptureStderr();
  m->interrupts().sendMSI(VirtMap::gicMSIDoorbell, 300);
  m->interrupts().sendMSI(0, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(hvtest::gicLog().empty());
}

TEST(GuestProgramTest, PauseParksEveryVCPUAndTearDownEndsTheThreads) {
  {
    auto m = HVMachine::create(kRAM, 16, true, 2);
    m->load(guestProgram("spin"), kRAM);
    EXPECT_EQ(threadsNamed("vcpu1"), 1);
    std::atomic<bool> checked{false};
    std::string jobThread;
    std::thread host([&] {
      auto moving = [&](uint64_t gpa) {
        uint64_t a = guestU64(*m, gpa);
        return eventually([&] { return guestU64(*m, gpa) != a; });
      };
      bool ok = eventually([&] { return guestU64(*m, kResults + 8) != 0; }) && moving(kResults) &&
                moving(kResults + 8);
      EXPECT_TRUE(ok) << "the guest did not start both vCPUs";
      m->setPaused(true);
      EXPECT_TRUE(m->isPaused());
      EXPECT_TRUE(eventually([&] { return m->pauseGate().parkedCount() == 2; }));
      uint64_t c0 = guestU64(*m, kResults), c1 = guestU64(*m, kResults + 8);
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(guestU64(*m, kResults), c0);
      EXPECT_EQ(guestU64(*m, kResults + 8), c1);
      // Work reaches a parked vCPU on its own thread.
      std::atomic<bool> ran{false};
      m->postParkedJob(1, [&] {
        jobThread = base::currentThreadName();
        ran = true;
      });
      EXPECT_TRUE(eventually([&] { return ran.load(); }));
      // A latched suspend keeps the gate closed.
      m->setSuspendLatched(true);
      m->setPaused(false);
      EXPECT_TRUE(m->isPaused());
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(m->pauseGate().parkedCount(), 2);
      m->setSuspendLatched(false);
      m->setPaused(false);
      EXPECT_FALSE(m->isPaused());
      EXPECT_TRUE(moving(kResults) && moving(kResults + 8)) << "resume did not release the vCPUs";
      checked = true;
      setGuestU64(*m, kResults + 0x10, 1);  // vCPU 0 powers off; vCPU 1 keeps spinning
    });
    Stop stop = m->run(kRAM, 0, INT64_MAX, true);
    host.join();
    EXPECT_TRUE(checked);
    EXPECT_EQ(stop, Stop::of(Stop::Kind::poweroff));
    EXPECT_EQ(jobThread, "vcpu1");
    EXPECT_EQ(m->powerStates()[1], PSCI::PowerState::off);  // forced out and halted
    EXPECT_EQ(m->pauseGate().parkedCount(), 0);
  }
  // Released, the machine has joined its vCPU threads.
  EXPECT_EQ(threadsNamed("vcpu1"), 0);
  EXPECT_EQ(threadsNamed("kelto.kicker"), 0);
}

// A secondary vCPU that cannot be forced out of the guest does not hold the end of the run: the
// boot vCPU's run returns after its 200 passes of 5 ms, and the vCPU is left running until the
// machine goes.
TEST(GuestProgramTest, EndingARunGivesUpOnAVCPUThatNeverLeavesTheGuest) {
  auto m = HVMachine::create(kRAM, 16, true, 2);
  m->load(guestProgram("spin"), kRAM);
  std::chrono::steady_clock::time_point flagged;
  std::thread host([&] {
    EXPECT_TRUE(eventually([&] { return guestU64(*m, kResults + 8) != 0; }));
    hvtest::injectFailure("hv_vcpus_exit", HV_ERROR, std::nullopt, -1);
    flagged = std::chrono::steady_clock::now();
    setGuestU64(*m, kResults + 0x10, 1);  // vCPU 0 powers off by itself
  });
  Stop stop = m->run(kRAM, 0, INT64_MAX, true);
  const auto returned = std::chrono::steady_clock::now();
  host.join();
  const auto took = returned - flagged;
  EXPECT_EQ(stop, Stop::of(Stop::Kind::poweroff));
  EXPECT_GE(took, 1000ms);
  EXPECT_EQ(m->powerStates()[1], PSCI::PowerState::on);
  const uint64_t count = guestU64(*m, kResults + 8);
  EXPECT_TRUE(eventually([&] { return guestU64(*m, kResults + 8) != count; }));
  hvtest::clearFailures();  // the tear-down forces it out
}

// Whether no thread of these names is left; a thread that was not joined keeps running the
// guest or waiting at its gate, so it stays counted.
bool threadsGone(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!base::testing::threadsSettleAt(name, 0)) return false;
  return true;
}

// The exit path's stop, from another thread: both vCPUs leave the guest, whether they run or
// are parked at a closed gate; vCPU 0's run returns `stopped` and vCPU 1's thread is joined
// before the call returns. A machine that never ran has its parked threads joined the same way;
// either is released afterwards as usual.
TEST(GuestProgramTest, StopVCPUsEndsTheRunAndJoinsTheSecondaryThreads) {
  {
    auto idle = HVMachine::create(kRAM, 16, true, 3);
    EXPECT_EQ(threadsNamed("vcpu1") + threadsNamed("vcpu2"), 2);
    EXPECT_EQ(idle->stopVCPUs(30), 0);
    EXPECT_TRUE(threadsGone({"vcpu1", "vcpu2"}));
  }
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    {
      auto m = HVMachine::create(kRAM, 16, true, 2);
      m->load(guestProgram("spin"), kRAM);
      int left = -1, vcpu1After = -1;
      std::thread host([&] {
        EXPECT_TRUE(eventually([&] { return guestU64(*m, kResults + 8) != 0; })) << "vCPU 1 did not start";
        if (paused) {
          m->setPaused(true);
          EXPECT_TRUE(eventually([&] { return m->pauseGate().parkedCount() == 2; }));
        }
        left = m->stopVCPUs(30);
        vcpu1After = threadsGone({"vcpu1"}) ? 0 : threadsNamed("vcpu1");
      });
      const Stop stop = m->run(kRAM, 0, INT64_MAX, true);
      host.join();
      EXPECT_EQ(stop, Stop::of(Stop::Kind::stopped)) << stop.toString();
      EXPECT_EQ(left, 0);
      EXPECT_EQ(vcpu1After, 0) << "vCPU 1's thread was not joined";
      const uint64_t c0 = guestU64(*m, kResults), c1 = guestU64(*m, kResults + 8);
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(guestU64(*m, kResults), c0) << "vCPU 0 still runs the guest";
      EXPECT_EQ(guestU64(*m, kResults + 8), c1) << "vCPU 1 still runs the guest";
      EXPECT_EQ(m->stopVCPUs(1), 0) << "a second stop finds nothing left";
    }
    EXPECT_TRUE(threadsGone({"vcpu1"}));
    EXPECT_EQ(threadsNamed("kelto.kicker"), 0);
  }
}

// Whether text fits pattern, where '#' matches a (possibly negative, decimal) number and '*'
// any run of characters.
bool matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i) {
      if (matches(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  if (pattern[0] == '#') {
    size_t n = 0;
    if (n < text.size() && text[n] == '-') ++n;
    size_t digits = 0;
    while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.')) {
      ++n;
      ++digits;
    }
    return digits > 0 && matches(pattern.substr(1), text.substr(n));
  }
  return !text.empty() && text[0] == pattern[0] && matches(pattern.substr(1), text.substr(1));
}

// A window at 0x0A000000 that hands its first page to a QuietDevice through the route table,
// as a PCI memory window hands over its BARs.
class QuietWindow : public MMIODevice, public MMIORoutePublisher {
 public:
  uint64_t base() const override { return 0x0A00'0000; }
  uint64_t size() const override { return 0x10000; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}
  std::shared_ptr<const std::atomic<uint64_t>> routesGeneration() const override { return generation_; }
  std::vector<std::shared_ptr<MMIODevice>> publishedRoutes() const override { return {page_}; }

 private:
  std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<MMIODevice> page_ = std::make_shared<QuietDevice>();
};

// Runs MMIO exits for 0.7 s; with statistics on, the reporter prints several periods meanwhile.
void exitStatisticsWorkload(const MonitorSettings& settings, bool published) {
  auto m = HVMachine::create(kRAM, 16, false, 1, settings);
  if (published) {
    m->attach(std::make_shared<QuietWindow>());
  } else {
    m->attach(std::make_shared<QuietDevice>());
  }
  m->load(guestProgram("read_loop"), kRAM);
  auto end = std::chrono::steady_clock::now() + 700ms;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(m->run(kRAM, 2000, INT64_MAX, false), Stop::hvc(0));
  }
}

// Every machine owns its vCPU threads and, with statistics on, their reporter: releasing it
// joins them, whether the guest ran or not, over and over in one process.
TEST(GuestProgramTest, ReleasingTheMachineJoinsItsThreads) {
  const auto on = [] { MonitorSettings s; s.exitStats = true; s.exitStatsPeriod = 3600; return s; }();
  auto vcpuThreads = [] {
    int n = 0;
    for (int i = 1; i < HVMachine::maxCPUs; ++i) n += threadsNamed("vcpu" + std::to_string(i));
    return n;
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    {
      auto m = HVMachine::create(kRAM, 16, false, 4, on);
      EXPECT_EQ(vcpuThreads(), 3);
      if (round % 2) {
        m->attach(std::make_shared<QuietDevice>());
        m->load(guestProgram("read_loop"), kRAM);
        ASSERT_EQ(m->run(kRAM, 20, INT64_MAX, false), Stop::hvc(0));
        // The reporter sleeps an hour; only the release can end it.
        EXPECT_TRUE(eventually([] { return threadsNamed("kelto.exitstats") == 1; }));
      }
    }
    EXPECT_EQ(vcpuThreads(), 0);
    EXPECT_EQ(threadsNamed("kelto.exitstats"), 0);
  }
}

// The report goes to standard error, so the run that collects it happens in a child: the test
// binary again, with only this test selected, whose standard error is read apart from ours.
// The standard error of this test binary running only `test` with statistics on, as a child
// process: the reporter starts once per process.
std::string exitStatisticsChild(const std::string& test, const char* workload) {
  std::string cmd = std::string("KELTO_EXITSTATS_CHILD=") + workload + " /proc/" +
                    std::to_string(::getpid()) + "/exe --gtest_filter=GuestProgramTest." + test +
                    " 2>&1 >/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "(popen failed)";
  std::string err;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) err.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << err;
  return err;
}

bool anyLineMatches(const std::string& pattern, const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (matches(pattern, line)) return true;
  }
  return false;
}

const MonitorSettings& exitStatisticsOn() {
  static const MonitorSettings settings =
      [] { MonitorSettings s; s.exitStats = true; s.exitStatsPeriod = 0.2; return s; }();
  return settings;
}

TEST(GuestProgramTest, ExitStatisticsReportDevicesAndExits) {
  if (::getenv("KELTO_EXITSTATS_CHILD")) return exitStatisticsWorkload(exitStatisticsOn(), false);
  std::string err = exitStatisticsChild("ExitStatisticsReportDevicesAndExits", "device");
  // '#' stands for a number, '*' for any text.
  const std::string cpuLine =
      "[exits #] cpu0 run=#% sleep=#% exitcost=#% exits=#/s *mmio=#/#us* | wfi: imm=# short=# "
      "sleep=# end[tok=# nudge=# poll=# dl=#] idle[nudge=# poll=#] spin=#/#% wakeLat=#/max#us "
      "timerLate=#/max#us wfiCPU=#us";
  const std::string mmioLine =
      "[exits #] mmio QuietDevice@0xa000000=#/#us | top QuietDevice@0xa000000+0x0r=#";
  EXPECT_TRUE(anyLineMatches(cpuLine, err)) << err;
  EXPECT_TRUE(anyLineMatches(mmioLine, err)) << err;
}

// Accesses that the route table sends straight to a published window still count against the
// attached device that holds it, at their offset in that device, whether the lookup went
// through the table or the locked list.
TEST(GuestProgramTest, ExitStatisticsCountPublishedWindowsAgainstTheirPublisher) {
  if (::getenv("KELTO_EXITSTATS_CHILD")) return exitStatisticsWorkload(exitStatisticsOn(), true);
  std::string err = exitStatisticsChild("ExitStatisticsCountPublishedWindowsAgainstTheirPublisher", "published");
  EXPECT_TRUE(anyLineMatches("[exits #] mmio QuietWindow@0xa000000=#/#us | top QuietWindow@0xa000000+0x0r=#", err))
      << err;
  EXPECT_EQ(err.find("QuietDevice"), std::string::npos) << err;
}

}  // namespace
}  // namespace davoz
