/*
 * Tests two layers: FDTBuilder, which writes a flattened device tree blob, and
 * VirtDeviceTree::make, which returns the blob for a whole board. The builder tests compare raw
 * bytes or offsets where layout matters. Most tree tests go through makeTree, which builds a blob
 * from a TreeVariant, reads it back with fdttest::read and returns the root node for lookups by
 * name. One test passes its own device records to make instead, to show that the tree follows
 * them. Node pointers and references point into the root, so each test keeps the root or its tree
 * in a local.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "vmm/machine/FDTBuilder.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/machine/tests/FDTReader.h"
#include "vmm/machine/tests/VirtRecords.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;
using fdttest::be32;
using fdttest::Node;

// Big-endian bytes of the words, the order a blob stores its numbers in: be({72}) is 0, 0, 0, 72.
Bytes be(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

// Takes the bytes from the structure block's offset, at header byte 8, to the strings block's
// offset, at byte 12. This relies on the strings following the structure with no gap.
Bytes structureOf(const Bytes& blob) {
  return Bytes(blob.begin() + be32(blob, 8), blob.begin() + be32(blob, 12));
}

TEST(FDTBuilder, EmptyRootIsA72ByteBlob) {
  FDTBuilder b;
  b.beginNode("");
  b.endNode();
  const Bytes blob = b.finish();
  // The header is ten words, 40 bytes, and the reservation map starts right after it. Its one
  // 16-byte entry puts the structure at 56, and the structure's 16 bytes end at 72. Without
  // properties the strings block has size 0, so its offset equals the total size.
  Bytes expected = be({0xD00DFEED, 72, 56, 72, 40, 17, 16, 0, 0, 16});
  expected.resize(56, 0);  // the terminating reservation entry
  // Begin node, the empty name's terminator padded to four bytes, end node, end of structure.
  const Bytes structure = be({1, 0, 2, 9});
  expected.insert(expected.end(), structure.begin(), structure.end());
  EXPECT_EQ(blob, expected);
  EXPECT_EQ(b.finish(), blob) << "finish leaves the builder unchanged";
}

TEST(FDTBuilder, NodeNamesArePaddedAfterTheirTerminator) {
  struct Case {
    std::string name;
    size_t bytes;  // name plus padding
  };
  // A name takes its length plus one zero byte, rounded up to a multiple of 4. "cpu" is 3 + 1 = 4
  // and needs no padding, "cpus" is 4 + 1 = 5 and takes 8, and "intc@8000000" is 12 + 1 = 13 and
  // takes 16.
  for (const Case& c : std::vector<Case>{{"", 4}, {"cpu", 4}, {"cpus", 8}, {"chosen", 8},
                                         {"intc@8000000", 16}}) {
    FDTBuilder b;
    b.beginNode(c.name);
    // The node is still open here, so no end-node token stands between the name and the final
    // token; finish accepts that.
    const Bytes s = structureOf(b.finish());
    ASSERT_EQ(s.size(), 4 + c.bytes + 4) << c.name;  // begin token, name, end-of-structure
    EXPECT_EQ(std::string(s.begin() + 4, s.begin() + 4 + c.name.size()), c.name);
    EXPECT_TRUE(std::all_of(s.begin() + 4 + c.name.size(), s.end() - 4,
                            [](uint8_t x) { return x == 0; }));
  }
}

TEST(FDTBuilder, PropertyValuesAndSharedNames) {
  FDTBuilder b;
  b.beginNode("");
  b.propertyString("compatible", "ab");
  b.propertyStrings("names", {"x", "yz"});
  b.propertyCells("reg", {1, 0xDEADBEEF});
  b.propertyU64("addr", {0x0000000112345678});
  b.emptyProperty("flag");
  b.property("raw", Bytes{9, 8, 7, 6, 5});
  // A repeated name makes a second property in the node but shares the stored name, so the strings
  // block below holds "compatible" once.
  b.propertyString("compatible", "again");
  b.endNode();
  EXPECT_EQ(b.stringOffset("compatible"), 0u);
  // Offsets count the terminators: "compatible" takes 10 + 1 = 11 bytes, and "names" another 6,
  // which puts "reg" at 17.
  EXPECT_EQ(b.stringOffset("names"), 11u);
  EXPECT_EQ(b.stringOffset("reg"), 17u);
  const Bytes blob = b.finish();
  auto tree = fdttest::read(blob);
  ASSERT_TRUE(tree);
  const std::string strings(tree->strings.begin(), tree->strings.end());
  // The length is spelled out because the text has zeros inside; without it the string would end
  // after "compatible".
  EXPECT_EQ(strings, std::string("compatible\0names\0reg\0addr\0flag\0raw\0", 35));
  const Node& r = tree->root;
  EXPECT_EQ(r.propNames(), (std::vector<std::string>{"compatible", "names", "reg", "addr", "flag",
                                                     "raw", "compatible"}));
  // prop returns the first match, "ab". The later value under the same name can be reached only by
  // its index, 6.
  EXPECT_EQ(*r.prop("compatible"), (Bytes{'a', 'b', 0}));
  EXPECT_EQ(r.props[1].second, (Bytes{'x', 0, 'y', 'z', 0}));
  EXPECT_EQ(r.cells("reg"), (std::vector<uint32_t>{1, 0xDEADBEEF}));
  // A 64-bit value becomes two cells, high half first.
  EXPECT_EQ(r.cells("addr"), (std::vector<uint32_t>{0x1, 0x12345678}));
  EXPECT_TRUE(r.prop("flag")->empty());
  // The length stays 5 although the value is padded to 8 bytes in the blob. The property after it
  // can be read only if that padding is there.
  EXPECT_EQ(*r.prop("raw"), (Bytes{9, 8, 7, 6, 5}));
  EXPECT_EQ(r.props[6].second, (Bytes{'a', 'g', 'a', 'i', 'n', 0}));
}

// One board setup for makeTree. The tests fill it by position, so moving a field changes what
// their initializers mean. An empty pci64 means no 64-bit PCI window, and cpus may be zero or
// negative.
struct TreeVariant {
  std::string cmdline;
  std::optional<VirtDeviceTree::Range> initrd;
  std::vector<MMIOTransport> virtio;
  bool uefi;
  bool pci;
  std::optional<MemoryWindow> pci64;
  int cpus;
};

// uefi goes in twice: to virtRecords, which supplies the device records, and to make itself. If
// the blob cannot be read, the result is an empty Node, in which child finds nothing.
Node makeTree(const TreeVariant& v, uint64_t ramBase = 0x40000000, uint64_t ramSize = 0x80000000) {
  const Bytes blob = VirtDeviceTree::make(ramBase, ramSize, v.cmdline, v.initrd,
                                          fdttest::virtRecords(v.virtio, v.uefi, v.pci, v.pci64), v.uefi, v.cpus);
  auto tree = fdttest::read(blob);
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
  // has to return a Node.
  EXPECT_TRUE(tree);
  // Every property name is stored once.
  if (tree) {
    std::vector<std::string> names;
    std::string cur;
    for (uint8_t c : tree->strings) {
      if (c) {
        cur.push_back(static_cast<char>(c));
      } else {
        names.push_back(cur);
        cur.clear();
      }
    }
    // Sorting brings equal names together, where adjacent_find can see them. It works on a copy
    // because names.front() below needs the order of storage.
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(names.front(), "compatible");
  }
  return tree ? tree->root : Node{};
}

TEST(VirtDeviceTree, LinuxTreeNodesInOrder) {
  // The range is a start and an end address, and each virtio entry is a base address and an
  // interrupt number.
  const Node root = makeTree({"console=ttyAMA0", VirtDeviceTree::Range{0x42200000, 0x42300800},
                              {{0x0B010000, 2}, {0x0B010200, 3}}, false, false, std::nullopt, 1});
  EXPECT_EQ(root.name, "");
  EXPECT_EQ(root.strings("compatible"), (std::vector<std::string>{"linux,dummy-virt"}));
  EXPECT_EQ(root.cells("#address-cells"), (std::vector<uint32_t>{2}));
  EXPECT_EQ(root.cells("#size-cells"), (std::vector<uint32_t>{2}));
  // Phandle 1 is the interrupt controller, as the check on intc below confirms; phandle 2 is the
  // clock.
  EXPECT_EQ(root.cells("interrupt-parent"), (std::vector<uint32_t>{1}));
  // Compared as an ordered list, so a node that is added, dropped or moved fails here.
  EXPECT_EQ(root.childNames(),
            (std::vector<std::string>{"chosen", "memory@40000000", "cpus", "psci", "timer",
                                      "apb-pclk", "intc@8000000", "pl011@b000000",
                                      "virtio_mmio@b010000", "virtio_mmio@b010200"}));

  const Node& chosen = *root.child("chosen");
  EXPECT_EQ(chosen.propNames(), (std::vector<std::string>{"bootargs", "stdout-path",
                                                          "linux,initrd-start",
                                                          "linux,initrd-end"}));
  EXPECT_EQ(chosen.strings("bootargs"), (std::vector<std::string>{"console=ttyAMA0"}));
  EXPECT_EQ(chosen.strings("stdout-path"), (std::vector<std::string>{"/pl011@b000000"}));
  EXPECT_EQ(chosen.cells("linux,initrd-start"), (std::vector<uint32_t>{0, 0x42200000}));
  // The end is the range's second address as given, not a size, and again takes two cells.
  EXPECT_EQ(chosen.cells("linux,initrd-end"), (std::vector<uint32_t>{0, 0x42300800}));

  const Node& memory = *root.child("memory@40000000");
  EXPECT_EQ(memory.strings("device_type"), (std::vector<std::string>{"memory"}));
  // Two cells of address and two of size, as the root's #address-cells and #size-cells demand.
  EXPECT_EQ(memory.cells("reg"), (std::vector<uint32_t>{0, 0x40000000, 0, 0x80000000}));

  const Node& psci = *root.child("psci");
  EXPECT_EQ(psci.strings("compatible"),
            (std::vector<std::string>{"arm,psci-1.0", "arm,psci-0.2"}));
  EXPECT_EQ(psci.strings("method"), (std::vector<std::string>{"hvc"}));

  const Node& timer = *root.child("timer");
  EXPECT_TRUE(timer.prop("always-on") && timer.prop("always-on")->empty());
  // Four interrupts of three cells each: type 1 for a private interrupt (PPI), its number, and 4
  // for level-high. The numbers count from the first PPI, so 11 is interrupt ID 16 + 11 = 27.
  EXPECT_EQ(timer.cells("interrupts"),
            (std::vector<uint32_t>{1, 13, 4, 1, 14, 4, 1, 11, 4, 1, 10, 4}));

  const Node& clock = *root.child("apb-pclk");
  EXPECT_EQ(clock.cells("clock-frequency"), (std::vector<uint32_t>{24000000}));
  EXPECT_EQ(clock.cells("phandle"), (std::vector<uint32_t>{2}));

  const Node& gic = *root.child("intc@8000000");
  EXPECT_EQ(gic.propNames(),
            (std::vector<std::string>{"compatible", "#interrupt-cells", "interrupt-controller",
                                      "#address-cells", "#size-cells", "ranges", "reg",
                                      "phandle"}));
  // Two windows in one reg: the distributor first, then the redistributors.
  EXPECT_EQ(gic.cells("reg"),
            (std::vector<uint32_t>{0, 0x8000000, 0, 0x10000, 0, 0x8100000, 0, 0x200000}));
  EXPECT_EQ(gic.cells("phandle"), (std::vector<uint32_t>{1}));

  const Node& uart = *root.child("pl011@b000000");
  EXPECT_EQ(uart.strings("compatible"), (std::vector<std::string>{"arm,pl011", "arm,primecell"}));
  EXPECT_EQ(uart.cells("reg"), (std::vector<uint32_t>{0, 0xB000000, 0, 0x1000}));
  // Type 0 is a shared interrupt (SPI). Numbers count from the first SPI, so 1 is interrupt ID 32
  // + 1 = 33.
  EXPECT_EQ(uart.cells("interrupts"), (std::vector<uint32_t>{0, 1, 4}));
  // Both entries are phandle 2, the apb-pclk node, one for each of the two clock names.
  EXPECT_EQ(uart.cells("clocks"), (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(uart.strings("clock-names"), (std::vector<std::string>{"uartclk", "apb_pclk"}));

  const Node& v1 = *root.child("virtio_mmio@b010200");
  EXPECT_EQ(v1.strings("compatible"), (std::vector<std::string>{"virtio,mmio"}));
  EXPECT_EQ(v1.cells("reg"), (std::vector<uint32_t>{0, 0xB010200, 0, 0x200}));
  EXPECT_EQ(v1.cells("interrupts"), (std::vector<uint32_t>{0, 3, 4}));
  EXPECT_TRUE(v1.prop("dma-coherent") && v1.prop("dma-coherent")->empty());
}

TEST(VirtDeviceTree, CPUsAreNumberedFromZeroAndNeverFewerThanOne) {
  struct Case {
    int cpus;
    std::vector<std::string> nodes;
  };
  // Zero and negative counts still give one CPU. The 17 CPU case shows that unit addresses are
  // hexadecimal: index 16 is cpu@10.
  for (const Case& c : std::vector<Case>{{0, {"cpu@0"}},
                                         {1, {"cpu@0"}},
                                         {-3, {"cpu@0"}},
                                         {3, {"cpu@0", "cpu@1", "cpu@2"}},
                                         {17, {"cpu@0", "cpu@1", "cpu@2", "cpu@3", "cpu@4", "cpu@5",
                                               "cpu@6", "cpu@7", "cpu@8", "cpu@9", "cpu@a",
                                               "cpu@b", "cpu@c", "cpu@d", "cpu@e", "cpu@f",
                                               "cpu@10"}}}) {
    const Node root = makeTree({"", std::nullopt, {}, true, false, std::nullopt, c.cpus});
    const Node& cpus = *root.child("cpus");
    // Inside cpus an address is one cell and there is no size, so each reg below is a single cell
    // holding the CPU's index.
    EXPECT_EQ(cpus.cells("#address-cells"), (std::vector<uint32_t>{1}));
    EXPECT_EQ(cpus.cells("#size-cells"), (std::vector<uint32_t>{0}));
    EXPECT_EQ(cpus.childNames(), c.nodes) << c.cpus;
    for (size_t i = 0; i < cpus.children.size(); ++i) {
      const Node& cpu = cpus.children[i];
      EXPECT_EQ(cpu.cells("reg"), (std::vector<uint32_t>{static_cast<uint32_t>(i)}));
      EXPECT_EQ(cpu.strings("device_type"), (std::vector<std::string>{"cpu"}));
      EXPECT_EQ(cpu.strings("compatible"), (std::vector<std::string>{"arm,arm-v8"}));
      EXPECT_EQ(cpu.strings("enable-method"), (std::vector<std::string>{"psci"}));
    }
  }
}

TEST(VirtDeviceTree, BootargsOnlyWhenBootingLinuxOrGivenOne) {
  struct Case {
    bool uefi;
    std::string cmdline;
    std::optional<Bytes> bootargs;
  };
  // A Linux tree has bootargs even for an empty command line, and the value is then the lone
  // terminator. A firmware tree has it only when the command line is not empty.
  for (const Case& c : std::vector<Case>{{false, "", Bytes{0}},
                                         {false, "quiet", Bytes{'q', 'u', 'i', 'e', 't', 0}},
                                         {true, "", std::nullopt},
                                         {true, "ro", Bytes{'r', 'o', 0}}}) {
    const Node root = makeTree({c.cmdline, std::nullopt, {}, c.uefi, false, std::nullopt, 1});
    // A null pointer means the property is absent, which is not the same as an empty string,
    // stored as one zero byte.
    const Bytes* bootargs = root.child("chosen")->prop("bootargs");
    EXPECT_EQ(bootargs != nullptr, c.bootargs.has_value()) << c.uefi << " " << c.cmdline;
    if (bootargs && c.bootargs) {
      EXPECT_EQ(*bootargs, *c.bootargs);
    }
    EXPECT_EQ(root.child("chosen")->prop("linux,initrd-start"), nullptr);
  }
}

TEST(VirtDeviceTree, FirmwareTreeAddsFlashRTCFwCfgAndPCIHost) {
  struct Case {
    bool uefi, pci;
    std::optional<MemoryWindow> pci64;
    std::vector<std::string> extra;
  };
  // Base and size are both 512 GiB, so the high cell of each is 0x80 and the low cell is 0 in the
  // ranges row below.
  const MemoryWindow high{0x8000000000, 0x8000000000};
  for (const Case& c : std::vector<Case>{
           {false, false, std::nullopt, {}},
           {true, false, std::nullopt, {"flash@0", "rtc@9010000", "fw-cfg@9020000"}},
           {true, true, std::nullopt,
            {"flash@0", "rtc@9010000", "fw-cfg@9020000", "pcie@3f000000"}},
           {true, true, high, {"flash@0", "rtc@9010000", "fw-cfg@9020000", "pcie@3f000000"}}}) {
    SCOPED_TRACE(std::to_string(c.uefi) + std::to_string(c.pci) + std::to_string(c.pci64.has_value()));
    const Node root = makeTree({"", std::nullopt, {{0x0B010000, 2}}, c.uefi, c.pci, c.pci64, 1});
    auto names = root.childNames();
    ASSERT_GE(names.size(), 9u);
    // Eight nodes, from chosen to pl011, come first in each variant. The single virtio transport
    // is then at index 8, and whatever the firmware boot adds starts at 9.
    EXPECT_EQ(names[8], "virtio_mmio@b010000");
    EXPECT_EQ(std::vector<std::string>(names.begin() + 9, names.end()), c.extra);
    if (c.uefi) {
      // Two banks of 64 MiB, the second starting where the first ends, at 0x4000000.
      EXPECT_EQ(root.child("flash@0")->cells("reg"),
                (std::vector<uint32_t>{0, 0, 0, 0x4000000, 0, 0x4000000, 0, 0x4000000}));
      EXPECT_EQ(root.child("flash@0")->cells("bank-width"), (std::vector<uint32_t>{4}));
      EXPECT_EQ(root.child("rtc@9010000")->strings("compatible"),
                (std::vector<std::string>{"arm,pl031", "arm,primecell"}));
      EXPECT_EQ(root.child("rtc@9010000")->cells("clocks"), (std::vector<uint32_t>{2}));
      EXPECT_EQ(root.child("fw-cfg@9020000")->cells("reg"),
                (std::vector<uint32_t>{0, 0x9020000, 0, 0x18}));
    }
    if (!c.pci) continue;
    const Node& pcie = *root.child("pcie@3f000000");
    EXPECT_EQ(pcie.strings("compatible"), (std::vector<std::string>{"pci-host-ecam-generic"}));
    // ECAM takes 1 MiB of configuration space per bus, so the 0x1000000 window holds 16 buses,
    // numbered 0 to 15.
    EXPECT_EQ(pcie.cells("bus-range"), (std::vector<uint32_t>{0, 15}));
    EXPECT_EQ(pcie.cells("reg"), (std::vector<uint32_t>{0, 0x3F000000, 0, 0x1000000}));
    // Each row has three cells of PCI address, two of CPU address and two of size. The first cell
    // gives the space: 0x1000000 for I/O, 0x2000000 for 32-bit memory and 0x3000000 for 64-bit
    // memory. I/O starts at PCI address 0 behind CPU address 0x3EFF0000, while memory has the same
    // address on both sides.
    std::vector<uint32_t> ranges{0x1000000, 0, 0,          0, 0x3EFF0000, 0, 0x10000,
                                 0x2000000, 0, 0x10000000, 0, 0x10000000, 0, 0x2EFF0000};
    if (c.pci64) ranges.insert(ranges.end(), {0x3000000, 0x80, 0, 0x80, 0, 0x80, 0});
    EXPECT_EQ(pcie.cells("ranges"), ranges);
    // 0x1800 keeps the two low bits of the device number, so four devices' rows serve the whole
    // bus: device 5 matches the rows of device 1. The 7 keeps the pin.
    EXPECT_EQ(pcie.cells("interrupt-map-mask"), (std::vector<uint32_t>{0x1800, 0, 0, 7}));
    const auto map = pcie.cells("interrupt-map");
    // 4 devices times 4 pins times 10 cells.
    ASSERT_EQ(map.size(), 160u);
    // Pin p (1 = INTA) of device d reaches SPI 32 + ((d + p - 1) & 3), level-high.
    for (uint32_t d = 0; d < 4; ++d) {
      for (uint32_t pin = 1; pin <= 4; ++pin) {
        // Rows go by device, then by pin. Device 1 with pin 2 starts at 10 * 5 = 50 and must name
        // SPI 32 + (2 % 4) = 34.
        const size_t at = 10 * (4 * d + pin - 1);
        const std::vector<uint32_t> row(map.begin() + at, map.begin() + at + 10);
        // A row holds three cells of PCI address, the pin, the interrupt controller's phandle 1,
        // two cells of parent address, and then type, number and trigger.
        EXPECT_EQ(row, (std::vector<uint32_t>{d << 11, 0, 0, pin, 1, 0, 0, 0,
                                              32 + ((d + pin - 1) % 4), 4}));
      }
    }
  }
}

// Every address the tree gives a guest lies in the board map's region for that device, so the
// tree cannot drift from where the devices really are.
TEST(VirtDeviceTree, EveryRegionItNamesIsTheBoardMapsRegion) {
  // Slots 0 and 5 are used so that the virtio check covers a window that is not at the region's
  // start.
  const Node root = makeTree({"", std::nullopt, {{VirtMap::virtioMMIOBase(0), 2}, {VirtMap::virtioMMIOBase(5), 7}},
                              true, true, MemoryWindow{VirtMap::pciMMIO64, VirtMap::pciMMIO64End - VirtMap::pciMMIO64},
                              8});
  const auto region = [](const std::string& name) {
    for (const auto& r : VirtMap::regions) {
      if (name == r.name) return r;
    }
    // ADD_FAILURE lets the lambda go on to return a value; the zero region it returns has no room
    // for a real window.
    ADD_FAILURE() << "no region " << name;
    return VirtMap::Region{"", 0, 0};
  };
  // Node, then the board map's region of each (address, size) pair of its reg, in order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"intc", {"gicDist", "gicRedist"}}, {"pl011", {"uart"}},
      {"rtc", {"rtc"}},                   {"fw-cfg", {"fwCfg"}},
      {"flash", {"codeFlash", "varsFlash"}}, {"pcie", {"pciECAM"}},
      {"virtio_mmio", {"virtioMMIO"}}};
  std::set<std::string> seen;
  for (const Node& n : root.children) {
    // A name without @ is kept whole, because find then gives npos and substr runs to the end.
    const std::string kind = n.name.substr(0, n.name.find('@'));
    auto e = std::find_if(expected.begin(), expected.end(), [&](const auto& x) { return x.first == kind; });
    // Nodes not in the table, such as cpus, psci and memory, are not checked against the board
    // map.
    if (e == expected.end()) continue;
    SCOPED_TRACE(n.name);
    seen.insert(kind);
    const auto reg = n.cells("reg");
    ASSERT_EQ(reg.size(), 4 * e->second.size());
    for (size_t i = 0; i < e->second.size(); ++i) {
      // Each pair takes four cells: the high and low half of the address, then of the size.
      const uint64_t base = uint64_t{reg[4 * i]} << 32 | reg[4 * i + 1];
      const uint64_t size = uint64_t{reg[4 * i + 2]} << 32 | reg[4 * i + 3];
      const auto r = region(e->second[i]);
      EXPECT_GE(base, r.base) << r.name;
      EXPECT_LE(base + size, r.base + r.size) << r.name;
      // Whole regions for everything but the per-slot virtio windows and fw_cfg's registers.
      if (kind != "virtio_mmio" && kind != "fw-cfg") {
        EXPECT_EQ(base, r.base) << r.name;
      }
    }
  }
  // The loop checks only the nodes it meets, so without this count a missing device would pass
  // unnoticed.
  EXPECT_EQ(seen.size(), expected.size());
  // The PCI windows: I/O, 32-bit and 64-bit memory (CPU address at cells 3-4, size at 5-6).
  const auto ranges = root.child("pcie@3f000000")->cells("ranges");
  // Three windows of seven cells each.
  ASSERT_EQ(ranges.size(), 21u);
  const char* windows[] = {"pciPIO", "pciMMIO", "pciMMIO64"};
  for (size_t w = 0; w < 3; ++w) {
    const auto r = region(windows[w]);
    EXPECT_EQ(uint64_t{ranges[7 * w + 3]} << 32 | ranges[7 * w + 4], r.base) << r.name;
    EXPECT_EQ(uint64_t{ranges[7 * w + 5]} << 32 | ranges[7 * w + 6], r.size) << r.name;
  }
  EXPECT_EQ(root.child("chosen")->strings("stdout-path"), (std::vector<std::string>{"/pl011@b000000"}));
}

// Each node's window and interrupt are its record's: a board that put its devices elsewhere gets
// a tree that says so, and a device it has no record of gets no node.
TEST(VirtDeviceTree, NodesTakeTheirWindowsAndInterruptsFromTheRecords) {
  using K = DeviceRecord::Kind;
  // Each record gives a kind, a base, a size and an interrupt, which fw_cfg does not have. The
  // values differ from those in the other tests, so a constant built into the tree would show up
  // here.
  const DeviceRecords records = {
      {K::console, 0x0C00'0000, 0x2000, 9},
      {K::virtioMMIO, 0x0D00'0000, 0x400, 12},
      {K::fwCfg, 0x0E00'0000, 0x20, std::nullopt},
      {K::pciHost, 0x2000'0000, 0x0080'0000, 40},
  };
  auto tree = fdttest::read(VirtDeviceTree::make(0x40000000, 0x1000000, "", std::nullopt, records, true, 1));
  ASSERT_TRUE(tree);
  const Node& root = tree->root;
  EXPECT_EQ(root.child("chosen")->strings("stdout-path"), (std::vector<std::string>{"/pl011@c000000"}));
  const struct {
    const char* node;
    std::vector<uint32_t> reg;
  } cases[] = {
      {"pl011@c000000", {0, 0x0C00'0000, 0, 0x2000}},
      {"virtio_mmio@d000000", {0, 0x0D00'0000, 0, 0x400}},
      {"fw-cfg@e000000", {0, 0x0E00'0000, 0, 0x20}},
      {"pcie@20000000", {0, 0x2000'0000, 0, 0x0080'0000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    ASSERT_NE(root.child(c.node), nullptr);
    EXPECT_EQ(root.child(c.node)->cells("reg"), c.reg);
  }
  EXPECT_EQ(root.child("pl011@c000000")->cells("interrupts"), (std::vector<uint32_t>{0, 9, 4}));
  EXPECT_EQ(root.child("virtio_mmio@d000000")->cells("interrupts"), (std::vector<uint32_t>{0, 12, 4}));
  const Node& pcie = *root.child("pcie@20000000");
  // 0x0080'0000 bytes at 1 MiB per bus make 8 buses, so the last is 7.
  EXPECT_EQ(pcie.cells("bus-range"), (std::vector<uint32_t>{0, 7}));
  // Device 0, pin INTA raises the host's first INTx SPI; device 1's INTA the next one.
  const auto map = pcie.cells("interrupt-map");
  ASSERT_EQ(map.size(), 16u * 10);
  // Cell 8 of a ten-cell row is the SPI number. Device 1 with pin 1 is row 4, so its number is at
  // 4 * 10 + 8 = 48.
  EXPECT_EQ(map[8], 40u);
  EXPECT_EQ(map[4 * 10 + 8], 41u);
  // No flash or RTC records: no flash or RTC nodes, even in the firmware's tree.
  for (const Node& n : root.children) {
    // rfind with position 0 can match only at the start of the name, so npos means the name lacks
    // this prefix.
    EXPECT_EQ(n.name.rfind("flash@", 0), std::string::npos);
    EXPECT_EQ(n.name.rfind("rtc@", 0), std::string::npos);
  }
}

TEST(VirtDeviceTree, UnitAddressesAreLowerCaseHexWithoutLeadingZeros) {
  // 0xABCDE0000 does not fit in 32 bits. Its node name keeps it as one hex number, while reg
  // splits it into 0xA and 0xBCDE0000.
  const Node root = makeTree({"", std::nullopt, {{0x0B010200, 3}, {0xABCDE0000, 40}}, true, false,
                              std::nullopt, 1},
                             0x80000000, 0x1000000);
  EXPECT_NE(root.child("memory@80000000"), nullptr);
  EXPECT_NE(root.child("virtio_mmio@b010200"), nullptr);
  ASSERT_NE(root.child("virtio_mmio@abcde0000"), nullptr);
  EXPECT_EQ(root.child("virtio_mmio@abcde0000")->cells("reg"),
            (std::vector<uint32_t>{0xA, 0xBCDE0000, 0, 0x200}));
}

}  // namespace
}  // namespace davoz
