// The register access trace: the names it gives each register, its numbering, its limit and
// when it stops and starts again, first on its own and then on a driven device.
#include <gtest/gtest.h>

#include <regex>

#include "vmm/display/virtiogpu/GPUAccessTrace.h"
#include "vmm/display/virtiogpu/tests/GPURig.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/virtio/core/VirtioPCITransport.h"

namespace davoz {
namespace {

using namespace gputest;

// One access and its expected name. `regsBAR` is the BAR holding the virtio registers (0 or 4
// here); `msix` says whether BAR 1 holds the MSI-X table.
struct RegionCase {
  int bar;
  uint64_t offset;
  int regsBAR;
  bool msix;
  const char* name;
};

TEST(GPUAccessTraceTest, NamesEveryBARRegion) {
  const RegionCase cases[] = {
      {0, 0, 0, false, "common.device_feature_select"},
      {0, 6, 0, false, "common.device_feature+2"},
      {4, 20, 4, true, "common.device_status"},
      {4, 21, 4, true, "common.config_generation"},
      {4, 36, 4, true, "common.queue_desc+4"},
      {4, 56, 4, true, "common.beyond"},
      {4, 0x0FFF, 4, true, "common.beyond+4039"},
      {4, 0x1000, 4, true, "isr+0x0"},
      {0, 0x2004, 0, false, "devcfg+0x4"},
      {4, 0x3008, 4, true, "notify+0x8"},
      {4, 0x4000, 4, true, "out-of-range+0x4000"},
      {1, 0x24, 4, true, "msix.tbl[2]+4"},
      {1, 0x800, 4, true, "msix.pba+0x0"},
      {1, 0x808, 0, true, "msix.pba+0x8"},
      {1, 0x10, 0, false, "unmapped-bar+0x10"},  // no MSI-X: BAR 1 is nothing
      {2, 0xabc, 4, true, "unmapped-bar+0xabc"},
      {0, 0x20, 4, true, "unmapped-bar+0x20"},  // BAR 0 of the qemu layout
  };
  // An offset inside a register is named from the register's start. In the common block the names
  // end at 56, so 0x0FFF gives 4095 - 56 = +4039. MSI-X entries are 16 bytes, so 0x24 = 2 * 16 + 4
  // is byte 4 of entry 2.
  for (const auto& c : cases) {
    EXPECT_EQ(GPUAccessTrace::barRegion(c.bar, c.offset, c.regsBAR, c.msix), c.name)
        << "bar " << c.bar << " offset " << c.offset;
  }
}

// A capability of a kind the trace has no name for; it is shown by its ID in decimal, 0x10 as
// "cap16". Its length still counts, because it moves the capabilities behind it.
class OtherCap : public PCICapability {
 public:
  uint8_t capID() const override { return 0x10; }
  int length() const override { return 8; }
  uint32_t configRead32(int) override { return 0; }
  void configWrite32(int, uint32_t) override {}
};

TEST(GPUAccessTraceTest, NamesConfigurationRegistersAndCapabilitiesLaidOutFrom64) {
  // 64: common (16 bytes), 80: notify (20), 100: MSI-X (12), 112: another (8), 120: pci_cfg (20).
  const std::vector<std::shared_ptr<PCICapability>> caps{
      std::make_shared<VirtioPCICap>(VirtioPCICap::common, 4, 0, 0x1000),
      std::make_shared<VirtioPCICap>(VirtioPCICap::notify, 4, 0x3000, 0x1000, 4),
      std::make_shared<MSIXCapability>(3, 1, 0, 1, 0x800), std::make_shared<OtherCap>(),
      std::make_shared<VirtioPCICap>(VirtioPCICap::pciCfg, 0, 0, 0)};
  // The trace finds a capability by adding up the lengths from 64, so the list must be in
  // configuration space order. Register 116 is 4 bytes into the one at 112 = 0x70, and 140 = 120 +
  // 20 is just past the last, so it falls back to "hdr".
  const std::pair<int, const char*> cases[] = {
      {0, "id"},         {3, "id"},          {4, "command"},      {6, "status"},        {8, "class/rev"},
      {12, "hdr"},       {16, "BAR0"},       {36, "BAR5"},        {40, "hdr"},          {44, "subsys"},
      {48, "hdr"},       {52, "cap_ptr"},    {53, "hdr"},         {60, "int line/pin"}, {63, "int line/pin"},
      {64, "cap@0x40(common)+0"},            {79, "cap@0x40(common)+15"},              {80, "cap@0x50(notify)+0"},
      {100, "cap@0x64(msix)+0"},             {116, "cap@0x70(cap16)+4"},               {120, "cap@0x78(pci_cfg)+0"},
      {140, "hdr"},      {255, "hdr"},       {256, "ext-cfg"},
  };
  for (const auto& [reg, name] : cases) EXPECT_EQ(GPUAccessTrace::configRegister(reg, caps), name) << reg;
}

TEST(GPUAccessTraceTest, NumbersLinesStopsAtTheLimitAndStartsAgainOnReset) {
  // The clock stands at 2.5 s throughout, so every numbered line carries the same time.
  base::TestClock clock(2'500'000'000);
  std::vector<std::string> lines;
  GPUAccessTrace trace(true, clock, base::Logger::toLines([&](const std::string& l) { lines.push_back(l); }));
  // The arguments are BAR, offset, size and value, then the BAR holding the registers and whether
  // MSI-X is present.
  trace.barRead(4, 20, 1, 0xF, 4, true);
  trace.barWrite(4, 20, 1, 0, 4, true);
  trace.configAccess(4, 2, 0x6, true, {});
  trace.configAccess(0, 4, 0x10501af4, false, {});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[trace gpu #1 t=2.500000] bar4 R common.device_status sz=1 -> 0xf");
  EXPECT_EQ(lines[1], "[trace gpu #2 t=2.500000] bar4 W common.device_status sz=1 v=0x0");
  EXPECT_EQ(lines[2], "[trace gpu #3 t=2.500000] cfg W 0x4 command sz=2 v=0x6");
  EXPECT_EQ(lines[3], "[trace gpu #4 t=2.500000] cfg R 0x0 id sz=4 ->=0x10501af4");

  // Four lines are already counted, so this brings the accesses to maxLines + 10. The first
  // maxLines are written, the next adds the limit notice and the rest are dropped, which gives
  // maxLines + 1 lines in total.
  for (int i = 4; i < GPUAccessTrace::maxLines + 10; ++i) trace.barRead(4, 0x1000, 1, 0, 4, true);
  ASSERT_EQ(lines.size(), static_cast<size_t>(GPUAccessTrace::maxLines) + 1);
  EXPECT_EQ(lines[GPUAccessTrace::maxLines - 1].rfind("[trace gpu #50000 ", 0), 0u);
  EXPECT_EQ(lines.back(), "[trace gpu] access limit reached");

  // Arming again clears the limit as well as the count, so the next access is #1.
  trace.setArmed(true, "device reset");
  EXPECT_EQ(lines.back(), "[trace gpu] access trace re-armed (device reset)");
  trace.barRead(4, 0x1000, 1, 0, 4, true);
  EXPECT_EQ(lines.back().rfind("[trace gpu #1 ", 0), 0u);
  trace.setArmed(false, "first scanout");
  EXPECT_EQ(lines.back(), "[trace gpu] access trace stopped (first scanout)");
  // Neither an access while stopped nor a second stop may add to this count.
  const size_t stopped = lines.size();
  trace.barRead(4, 0x1000, 1, 0, 4, true);
  trace.setArmed(false, "first scanout");  // no change of state: no line
  EXPECT_EQ(lines.size(), stopped);

  // With the switch off the trace writes nothing at all, not even state changes or notes.
  std::vector<std::string> silent;
  GPUAccessTrace off(false, clock, base::Logger::toLines([&](const std::string& l) { silent.push_back(l); }));
  off.barRead(4, 0, 4, 0, 4, true);
  off.setArmed(false, "first scanout");
  off.note("x");
  EXPECT_TRUE(silent.empty());
}

// A real bring-up through the PCI host: the construction line, configuration and register
// accesses while the driver starts, silence from the first scan-out, and a fresh count after reset.
TEST(GPUAccessTraceTest, FollowsADriverUntilTheFirstScanoutAndAgainAfterReset) {
  // In this layout the registers are in BAR 4 and the MSI-X table in BAR 1, which is why the lines
  // below say bar4.
  Rig::Options o;
  o.msix = true;
  o.layout = VirtioPCILayout::qemu;
  o.settings.traceVirtio = o.settings.commandLog = true;  // HV_TRACE_VIRTIO "1"
  // Capture has to begin before the rig exists, because the layout line is written while the
  // device is constructed.
  testing::internal::CaptureStderr();
  Rig rig(o);
  rig.showResource(1, 2, 4, 4, pattern(64));
  rig.run(VirtioGPUDriver::flush(1, {0, 0, 4, 4}));
  const std::string before = testing::internal::GetCapturedStderr();

  EXPECT_NE(before.find("[trace gpu] layout=qemu regsBAR=4 bars=[\"0\", \"1000\", \"0\", \"0\", \"4000\", \"0\"] "
                        "msix=true deferConfigIRQ=true class=30000\n"),
            std::string::npos)
      << before;
  // The count starts with the driver's first configuration read, the device ID. The rig's clock
  // stands at 1 s.
  EXPECT_TRUE(std::regex_search(before, std::regex(R"(\[trace gpu #1 t=1\.000000\] cfg R 0x0 id sz=\d ->=0x)"))) << before;
  EXPECT_NE(before.find("bar4 W common.device_status sz=1 v=0x0\n"), std::string::npos);
  EXPECT_NE(before.find(" cap@0x"), std::string::npos);
  EXPECT_NE(before.find("bar4 W notify+0x0 sz="), std::string::npos);
  const size_t stop = before.find("[trace gpu] access trace stopped (first scanout)\n");
  ASSERT_NE(stop, std::string::npos) << before;
  // The flush was posted after the scan-out was set and had to notify through BAR 4 as well, so
  // finding no "bar4" from here on shows that the trace really stopped.
  EXPECT_EQ(before.find("bar4", stop), std::string::npos) << "lines after the first scan-out";

  testing::internal::CaptureStderr();
  rig.driver->reset();
  rig.driver->status();
  const std::string after = testing::internal::GetCapturedStderr();
  // The trace is armed by the reset itself, so the write that caused it has no line and #1 is the
  // status read that follows.
  EXPECT_NE(after.find("[trace gpu] access trace re-armed (device reset)\n[trace gpu #1 t=1.000000] bar4 R "
                       "common.device_status sz=1 -> 0x0"),
            std::string::npos)
      << after;
}

// With the switch the transport writes its own lines under the device's name: a display change
// held back until the guest shows a scan-out, then the interrupt that finally carries it.
TEST(GPUAccessTraceTest, ADisplayChangeHeldUntilTheFirstScanoutIsTraced) {
  Rig::Options o;
  o.settings.traceVirtio = o.settings.commandLog = true;  // HV_TRACE_VIRTIO "1"
  // Built before the capture starts, so the lines from construction and bring-up stay out of the
  // exact comparison below.
  Rig rig(o);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(rig.device->setPreferredSize(1280, 720));
  const std::string held = testing::internal::GetCapturedStderr();
  // An exact match: the change is accepted, but holding the interrupt back is the only thing that
  // happens until a scan-out exists.
  EXPECT_EQ(held, "[trace gpu] irq config deferred (no scanout yet)\n");

  testing::internal::CaptureStderr();
  rig.showResource(1, 1, 8, 8, pattern(256));
  const std::string sent = testing::internal::GetCapturedStderr();
  // Vector 65535 is 0xFFFF, virtio's "no vector", as this rig doesn't use MSI-X. The generation is
  // matched loosely because its value doesn't matter here.
  EXPECT_TRUE(std::regex_search(sent, std::regex(R"(\[trace gpu\] irq config msix=false vec=65535 gen=\d+\n)"))) << sent;
  EXPECT_EQ(sent.find("deferred"), std::string::npos) << "held once";
}

// Construction, a scan-out and a reset each write trace lines when the switch is on. The search
// text has no closing bracket, so it would find numbered lines as well as plain ones.
TEST(GPUAccessTraceTest, WritesNothingWithoutTheSwitch) {
  testing::internal::CaptureStderr();
  Rig rig;
  rig.showResource(1, 2, 4, 4, pattern(64));
  rig.driver->reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[trace gpu"), std::string::npos);
}

}  // namespace
}  // namespace davoz
