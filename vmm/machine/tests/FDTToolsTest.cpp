// The device trees checked with the device tree compiler's tools and against the tree the
// emulator writes for its own virt board.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vmm/machine/FDTBuilder.h"
#include "vmm/machine/tests/FDTReader.h"
#include "vmm/machine/tests/FirmwareToolRun.h"
#include "vmm/machine/tests/VirtRecords.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;
using firmwaretest::runTool;
using firmwaretest::ScratchDir;
using fdttest::Node;

struct BlobVariant {
  std::string name;
  Bytes blob;
};

std::vector<BlobVariant> variants() {
  return {
      {"linux", VirtDeviceTree::make(0x40000000, 0x8000000, "console=ttyAMA0 root=/dev/vda rw",
                                     VirtDeviceTree::Range{0x42200000, 0x42512345},
                                     fdttest::virtRecords({{0x0B010000, 2}, {0x0B010200, 3}}, false, false),
                                     false, 1)},
      {"uefi", VirtDeviceTree::make(0x40000000, 0x100000000, "", std::nullopt,
                                    fdttest::virtRecords({{0x0B010000, 2}}, true, true,
                                                         MemoryWindow{0x8000000000, 0x8000000000}),
                                    true, 4)},
  };
}

bool sameTree(const Node& a, const Node& b) {
  if (a.name != b.name || a.props != b.props || a.children.size() != b.children.size()) {
    ADD_FAILURE() << "node " << a.name << " differs from " << b.name;
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!sameTree(a.children[i], b.children[i])) return false;
  }
  return true;
}

TEST(FDTTools, DtcDecompilesAndRecompilesBothVariants) {
  ScratchDir dir("kelto-fdt");
  for (const auto& v : variants()) {
    SCOPED_TRACE(v.name);
    const auto in = dir / (v.name + ".dtb");
    firmwaretest::writeBytes(in, v.blob);
    const auto dec = runTool("dtc -I dtb -O dts -o " + (dir / (v.name + ".dts")).string() + " " +
                             in.string());
    ASSERT_EQ(dec.status, 0) << dec.output;
    EXPECT_EQ(dec.output, "");
    // A "clocks" cell read back from a blob is a plain number rather than a reference, which
    // dtc's clocks check reports for every blob, the emulator's own included.
    const auto rec = runTool("dtc -W no-clocks_property -I dts -O dtb -o " +
                             (dir / (v.name + ".re.dtb")).string() + " " +
                             (dir / (v.name + ".dts")).string());
    ASSERT_EQ(rec.status, 0) << rec.output;
    EXPECT_EQ(rec.output, "");
    const Bytes again = firmwaretest::readBytes(dir / (v.name + ".re.dtb"));
    // dtc stores a name that ends another one inside it ("method" in "enable-method"), so the
    // strings blocks and name offsets may differ; header, structure size and the whole tree
    // must not.
    ASSERT_GE(again.size(), 56u);
    EXPECT_EQ(Bytes(again.begin() + 16, again.begin() + 32), Bytes(v.blob.begin() + 16, v.blob.begin() + 32));
    EXPECT_EQ(fdttest::be32(again, 36), fdttest::be32(v.blob, 36));
    EXPECT_EQ(Bytes(again.begin() + 40, again.begin() + 56), Bytes(16, 0));
    const auto ours = fdttest::read(v.blob);
    const auto theirs = fdttest::read(again);
    ASSERT_TRUE(ours && theirs);
    EXPECT_TRUE(sameTree(ours->root, theirs->root));
    // And the recompiled blob decompiles to the same source.
    const auto dec2 = runTool("dtc -I dtb -O dts " + (dir / (v.name + ".re.dtb")).string(), false);
    EXPECT_EQ(dec2.output, firmwaretest::readText(dir / (v.name + ".dts")));
  }
}

TEST(FDTTools, FdtgetReadsRoutingRangesAndBootArguments) {
  ScratchDir dir("kelto-fdt");
  const auto all = variants();
  const auto linuxDtb = dir / "linux.dtb", uefi = dir / "uefi.dtb";
  firmwaretest::writeBytes(linuxDtb, all[0].blob);
  firmwaretest::writeBytes(uefi, all[1].blob);
  struct Case {
    std::string args;
    std::string expected;
  };
  std::string map;
  for (int d = 0; d < 4; ++d) {
    for (int p = 0; p < 4; ++p) {
      char row[96];
      std::snprintf(row, sizeof row, "%s%x 0 0 %x 1 0 0 0 %x 4", map.empty() ? "" : " ", d * 0x800,
                    p + 1, 32 + ((d + p) & 3));
      map += row;
    }
  }
  const std::vector<Case> cases = {
      {"-t x " + uefi.string() + " /pcie@3f000000 interrupt-map", map + "\n"},
      {"-t x " + uefi.string() + " /pcie@3f000000 interrupt-map-mask", "1800 0 0 7\n"},
      {"-t x " + uefi.string() + " /pcie@3f000000 ranges",
       "1000000 0 0 0 3eff0000 0 10000 2000000 0 10000000 0 10000000 0 2eff0000 3000000 80 0 80 0 "
       "80 0\n"},
      {"-t x " + uefi.string() + " /memory@40000000 reg", "0 40000000 1 0\n"},
      {"-t s " + linuxDtb.string() + " /chosen bootargs", "console=ttyAMA0 root=/dev/vda rw\n"},
      {"-t x " + linuxDtb.string() + " /chosen linux,initrd-start", "0 42200000\n"},
      {"-t x " + linuxDtb.string() + " /chosen linux,initrd-end", "0 42512345\n"},
      {"-t s " + linuxDtb.string() + " /chosen stdout-path", "/pl011@b000000\n"},
      {"-t x " + linuxDtb.string() + " /virtio_mmio@b010200 interrupts", "0 3 4\n"},
      {"-l " + linuxDtb.string() + " /cpus", "cpu@0\n"},
      {"-l " + uefi.string() + " /cpus", "cpu@0\ncpu@1\ncpu@2\ncpu@3\n"},
  };
  for (const auto& c : cases) {
    const auto r = runTool("fdtget " + c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output, c.expected) << c.args;
  }
  // Absent properties are absent to fdtget too.
  EXPECT_NE(runTool("fdtget " + uefi.string() + " /chosen bootargs").status, 0);
  EXPECT_NE(runTool("fdtget " + linuxDtb.string() + " /pcie@3f000000 ranges").status, 0);
}

// Top-level node names and compatibles against the emulator's own virt board (GICv3, one CPU,
// 2 GiB), with the differences this machine has by design.
TEST(FDTTools, NodesAndCompatiblesMatchTheEmulatorsVirtBoard) {
  ScratchDir dir("kelto-fdt");
  const auto raw = dir / "qemu.dtb";
  const auto dumped = runTool("qemu-system-aarch64 -M virt,gic-version=3,dumpdtb=" + raw.string() +
                              " -cpu cortex-a57 -smp 1 -m 2048 -nodefaults -nographic");
  ASSERT_EQ(dumped.status, 0) << dumped.output;
  // Its blob is padded to 1 MiB; dtc packs it.
  const auto packed = dir / "qemu-packed.dtb";
  const auto pack = runTool("dtc -q -I dtb -O dtb -o " + packed.string() + " " + raw.string());
  ASSERT_EQ(pack.status, 0) << pack.output;
  const auto qemu = fdttest::read(firmwaretest::readBytes(packed));
  const auto ours = fdttest::read(VirtDeviceTree::make(
      0x40000000, 0x80000000, "", std::nullopt, fdttest::virtRecords({{0x0B010000, 2}}, true, true), true, 1));
  ASSERT_TRUE(qemu && ours);

  // Same device, other address or name here.
  const std::map<std::string, std::string> renamed = {
      {"pl011@b000000", "pl011@9000000"},              // console at 0x0B000000
      {"virtio_mmio@b010000", "virtio_mmio@a000000"},  // transports from 0x0B010000
      {"pcie@3f000000", "pcie@10000000"},              // named after the ECAM window
      {"rtc@9010000", "pl031@9010000"},                // generic node name
  };
  // The emulator's board has these; this machine does not: its platform bus, GPIO power key
  // and GPIO controller (the power button is an ACPI event device), a PMU node (the vCPU's
  // PMUv3 is found through its ID registers).
  const std::set<std::string> onlyThere = {"platform-bus@c000000", "gpio-keys", "pl061@9030000",
                                           "pmu"};
  // Compatibles that differ: the emulator also names legacy fallbacks and the CPU model.
  const std::map<std::string, std::vector<std::string>> theirCompatible = {
      {"psci", {"arm,psci-1.0", "arm,psci-0.2", "arm,psci"}},
      {"timer", {"arm,armv8-timer", "arm,armv7-timer"}},
  };

  std::set<std::string> matched;
  for (const Node& n : ours->root.children) {
    SCOPED_TRACE(n.name);
    const std::string theirName = renamed.count(n.name) ? renamed.at(n.name) : n.name;
    const Node* q = qemu->root.child(theirName);
    ASSERT_NE(q, nullptr) << "the emulator has no " << theirName;
    matched.insert(theirName);
    if (n.prop("compatible")) {
      const auto expected = theirCompatible.count(n.name) ? theirCompatible.at(n.name)
                                                          : n.strings("compatible");
      EXPECT_EQ(q->strings("compatible"), expected);
    } else {
      EXPECT_EQ(q->prop("compatible"), nullptr);
    }
  }
  std::set<std::string> rest;
  for (const Node& q : qemu->root.children) {
    if (!matched.count(q.name) && !q.name.starts_with("virtio_mmio@")) rest.insert(q.name);
  }
  EXPECT_EQ(rest, onlyThere);

  // Inside the GIC the emulator has an ITS; this machine raises MSIs through a GICv3 MSI frame.
  EXPECT_EQ(ours->root.child("intc@8000000")->childNames(), std::vector<std::string>{});
  EXPECT_EQ(qemu->root.child("intc@8000000")->childNames(), std::vector<std::string>{"its@8080000"});
  // CPUs: same node names; the emulator names the CPU model and adds a topology map.
  EXPECT_EQ(ours->root.child("cpus")->childNames(), std::vector<std::string>{"cpu@0"});
  EXPECT_EQ(qemu->root.child("cpus")->childNames(),
            (std::vector<std::string>{"cpu-map", "cpu@0"}));
  EXPECT_EQ(ours->root.child("cpus")->child("cpu@0")->strings("compatible"),
            std::vector<std::string>{"arm,arm-v8"});
  EXPECT_EQ(qemu->root.child("cpus")->child("cpu@0")->strings("compatible"),
            std::vector<std::string>{"arm,cortex-a57"});
  // The same interrupt routing for PCI INTx.
  EXPECT_EQ(ours->root.child("pcie@3f000000")->cells("interrupt-map-mask"),
            qemu->root.child("pcie@10000000")->cells("interrupt-map-mask"));
}

}  // namespace
}  // namespace davoz
