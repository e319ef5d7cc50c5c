/*
 * Takes an arm64 Image through the whole boot preparation: its header is parsed, the pieces are
 * given addresses, and kernel, RAM disk and device tree are copied into guest RAM. The early tests
 * call `LinuxImage::parse` and `LinuxBoot::layout` alone, with made-up headers. The later ones run
 * `prepareLinux` on a machine, then read its RAM back and parse the tree found there. Expected
 * addresses are written out by hand from the placement rule, so a change to that rule must be
 * repeated here. A machine has to be destroyed before the next one is created.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vmm/machine/HVError.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/LinuxBoot.h"
#include "vmm/machine/VirtioMMIODevice.h"
#include "vmm/machine/tests/FDTReader.h"
#include "vmm/machine/tests/FirmwareToolRun.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;
using fdttest::Node;

// RAM base of the machines here. It is a multiple of 2 MiB, so an offset aligned to 2 MiB stays
// aligned once `R` is added.
constexpr uint64_t R = 0x4000'0000;
constexpr uint64_t MiB = 0x10'0000;

// The records the Linux board hands the boot: its console, then the transports among `devices`.
DeviceRecords withConsole(std::span<const std::shared_ptr<MMIODevice>> devices) {
  // The interrupt controller and console are present in each list, even with no devices, which is
  // why the console node is still in the tree of a machine without transports.
  DeviceRecords records{{DeviceRecord::Kind::gicDistributor, 0x0800'0000, 0x1'0000, std::nullopt},
                        {DeviceRecord::Kind::gicRedistributor, 0x0810'0000, 0x20'0000, std::nullopt},
                        {DeviceRecord::Kind::console, 0x0B00'0000, 0x1000, 1}};
  for (const auto& device : devices) {
    // Devices that are not virtio transports get no record and therefore no node in the tree. The
    // order of `devices` is kept, and the node order checked later depends on it.
    if (auto* v = dynamic_cast<const VirtioMMIODevice*>(device.get())) {
      records.push_back(recordOf(DeviceRecord::Kind::virtioMMIO, *v, v->spi()));
    }
  }
  return records;
}
// Messages are compared whole, so a reworded error in the boot code has to be reworded here too.
const std::string kTooSmall = "Image çok küçük";
const std::string kNoMagic =
    "ARM64 Image sihirli değeri (ARM\\x64) yok — sıkıştırılmış (.gz) kernel olabilir";
const std::string kOutsideRAM = "yükleme RAM dışında";

// Writes the lowest byte first, whatever the host's byte order. There is no bounds check: `at +
// width` must not exceed the size of `b`.
void putLE(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A kernel image of `length` bytes with the given header fields and a recognisable body.
Bytes kernelImage(size_t length, uint64_t textOffset, uint64_t imageSize, bool magic = true) {
  Bytes k(length);
  // 13 is odd, so the pattern repeats only after 256 bytes, and a copy shifted by fewer bytes than
  // that does not compare equal.
  for (size_t i = 0; i < length; ++i) k[i] = static_cast<uint8_t>(i * 13 + 7);
  // The last header field ends at byte 60. A shorter buffer is left without a header, as the
  // writes would run past its end.
  if (length >= 64) {
    putLE(k, 8, textOffset, 8);
    putLE(k, 16, imageSize, 8);
    putLE(k, 56, magic ? LinuxImage::magic : 0x00088B1F, 4);
  }
  return k;
}

// Returns the error's text, or "no error" if `fn` completes, so that a missing error shows up as a
// plain string mismatch. An exception of another type is not caught here and fails the test by
// itself.
std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HVError& e) {
    EXPECT_EQ(e.kind(), HVError::Kind::guest);
    return e.description();
  }
  return "no error";
}

TEST(LinuxBoot, ParseChecksLengthAndMagic) {
  struct Case {
    Bytes kernel;
    std::string error;
    // Compared only when `error` is empty.
    LinuxImage::Header header;
  };
  // 63 bytes with the magic, at bytes 56 to 59, still intact: the refusal can come only from the
  // length.
  Bytes shortWithMagic = kernelImage(64, 0, 0);
  shortWithMagic.pop_back();
  const std::vector<Case> cases = {
      {{}, kTooSmall, {}},
      {shortWithMagic, kTooSmall, {}},
      {kernelImage(64, 0, 0, false), kNoMagic, {}},
      {kernelImage(64, 0, 0), "", {0, 64}},  // image_size 0 is the file length
      {kernelImage(4096, 0x80000, 0x1234567), "", {0x80000, 0x1234567}},
      {kernelImage(100, 0xFFFFFFFFFFFFFFFF, 0x8000000000000000), "",
       {0xFFFFFFFFFFFFFFFF, 0x8000000000000000}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.error.empty()) {
      EXPECT_EQ(LinuxImage::parse(c.kernel), c.header) << i;
    } else {
      EXPECT_EQ(errorText([&] { LinuxImage::parse(c.kernel); }), c.error) << i;
    }
  }
}

// The kernel's end is the entry plus the larger of file length and image size. The RAM disk starts
// at (end + 2 MiB) rounded down to 2 MiB, so an end already on a boundary still moves a whole
// step. The tree lies 64 KiB past the RAM disk's end rounded up to a 4 KiB page, or 64 KiB past
// that boundary without one. With text offset 0x80000 and size 0x123456, the end 0x1A3456 gives a
// RAM disk at 0x200000; 0x2000 bytes later plus 0x10000 puts the tree at 0x212000.
TEST(LinuxBoot, LayoutPlacesRAMDiskAndDeviceTreeAboveTheKernel) {
  struct Case {
    const char* what;
    LinuxImage::Header header;
    uint64_t kernelLength;
    // Zero differs from no value: an empty RAM disk still gets a range, whose start and end are
    // equal.
    std::optional<uint64_t> initrd;
    LinuxBoot::Layout expected;
  };
  const std::vector<Case> cases = {
      {"30 MB file, 32 MiB image, RAM disk a whole 2 MiB above the aligned end",
       {0, 32 * MiB}, 30'000'000, 1 * MiB,
       {R, R + 32 * MiB, VirtDeviceTree::Range{R + 34 * MiB, R + 35 * MiB}, R + 35 * MiB + 0x10000}},
      {"no RAM disk: device tree 64 KiB above the boundary",
       {0, 32 * MiB}, 30'000'000, std::nullopt,
       {R, R + 32 * MiB, std::nullopt, R + 34 * MiB + 0x10000}},
      {"RAM disk ending 2 KiB past a page: rounded up to the next page",
       {0, 32 * MiB}, 30'000'000, 0x1800,
       {R, R + 32 * MiB, VirtDeviceTree::Range{R + 34 * MiB, R + 34 * MiB + 0x1800},
        R + 34 * MiB + 0x2000 + 0x10000}},
      {"text offset and an unaligned end", {0x80000, 0x123456}, 0x1000, 0x2000,
       {R + 0x80000, R + 0x1A3456, VirtDeviceTree::Range{R + 0x200000, R + 0x202000},
        R + 0x212000}},
      {"file longer than image_size", {0, 0x1000}, 0x300001, std::nullopt,
       {R, R + 0x300001, std::nullopt, R + 0x400000 + 0x10000}},
      {"empty RAM disk", {0, 2 * MiB}, 0x100, 0,
       {R, R + 2 * MiB, VirtDeviceTree::Range{R + 4 * MiB, R + 4 * MiB}, R + 4 * MiB + 0x10000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinuxBoot::layout(R, c.header, c.kernelLength, c.initrd), c.expected) << c.what;
  }
}

// Each case overflows at a different step. `R` plus the first text offset is exactly 2^64, which
// wraps to 0. In the second the kernel's end still fits, 0x1000 below the top, but moving up to
// the next boundary does not. In the third the kernel is small and the RAM disk's start is fine,
// but its end passes 2^64.
TEST(LinuxBoot, LayoutRefusesAddressesPast64Bits) {
  struct Case {
    LinuxImage::Header header;
    uint64_t kernelLength;
    std::optional<uint64_t> initrd;
  };
  // Header fields come from the kernel file; a wrapped sum could land back inside RAM.
  for (const Case& c : std::vector<Case>{{{~uint64_t{0} - R + 1, 64}, 64, std::nullopt},
                                         {{0, ~uint64_t{0} - R - 0x1000}, 64, std::nullopt},
                                         {{0, 0x1000}, 64, ~uint64_t{0} - R}}) {
    EXPECT_EQ(errorText([&] { LinuxBoot::layout(R, c.header, c.kernelLength, c.initrd); }),
              kOutsideRAM);
  }
}

// A plain MMIO window that is no virtio transport, there to show that such a device stays out of
// the tree.
class FakeDevice : public MMIODevice {
 public:
  explicit FakeDevice(uint64_t base) : base_(base) {}
  uint64_t base() const override { return base_; }
  uint64_t size() const override { return 0x1000; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}

 private:
  uint64_t base_;
};

// Supplies just what a device record needs, a window and an SPI number; register accesses do
// nothing.
class FakeTransport : public VirtioMMIODevice {
 public:
  FakeTransport(uint64_t base, uint32_t spi) : base_(base), spi_(spi) {}
  uint64_t base() const override { return base_; }
  uint64_t size() const override { return 0x200; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}
  uint32_t spi() const override { return spi_; }

 private:
  uint64_t base_;
  uint32_t spi_;
};

// Returns a copy of guest RAM. A range the machine does not back is recorded as a test failure and
// gives an empty vector.
Bytes ramAt(HVMachine& m, uint64_t gpa, size_t length) {
  auto p = m.hostPointer(gpa, static_cast<int64_t>(length));
  EXPECT_TRUE(p.has_value()) << std::hex << gpa;
  return p ? Bytes(*p, *p + length) : Bytes{};
}

Node deviceTreeAt(HVMachine& m, uint64_t gpa) {
  // A flattened device tree holds its total size as a big-endian word at byte 4, so the first read
  // finds out how long the second must be.
  const Bytes header = ramAt(m, gpa, 8);
  const Bytes blob = ramAt(m, gpa, fdttest::be32(header, 4));
  auto tree = fdttest::read(blob);
  EXPECT_TRUE(tree);
  return tree ? tree->root : Node{};
}

TEST(LinuxBoot, MachineEntryUsesItsAttachedDevices) {
  auto m = HVMachine::create(R, 64, false, 1);
  m->attach(std::make_shared<FakeTransport>(0x0B010200, 3));
  m->attach(std::make_shared<FakeDevice>(0x09000000));
  // The image size is three times the file length. The layout must reserve the larger amount, as
  // the kernel uses memory beyond what its file fills.
  const Bytes kernel = kernelImage(0x100000, 0x80000, 0x300000);
  const Bytes initrd(0x1800, 7);
  const auto [entry, dtb] = LinuxBoot::prepareLinux(*m, withConsole(m->devices()), kernel, initrd, "console=ttyAMA0");
  EXPECT_EQ(entry, R + 0x80000);
  // The kernel ends at 0x80000 + 0x300000 = 0x380000, so the RAM disk goes to 0x400000. Its 0x1800
  // bytes are rounded up to 0x2000 before the 64 KiB gap.
  EXPECT_EQ(dtb, R + 0x400000 + 0x2000 + 0x10000);
  EXPECT_EQ(m->devices().size(), 2u);
  const Node root = deviceTreeAt(*m, dtb);
  EXPECT_EQ(root.child("chosen")->strings("bootargs"), (std::vector<std::string>{"console=ttyAMA0"}));
  const auto names = root.childNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "virtio_mmio@b010200"), names.end());
}

TEST(LinuxBoot, PrepareCopiesKernelRAMDiskAndDeviceTree) {
  auto m = HVMachine::create(R, 64, false, 1);
  // These are never attached to the machine: the tree follows the records passed in. The higher
  // transport comes first, so sorting by address would be noticed.
  const std::vector<std::shared_ptr<MMIODevice>> devices = {
      std::make_shared<FakeTransport>(0x0B010200, 3), std::make_shared<FakeDevice>(0x09000000),
      std::make_shared<FakeTransport>(0x0B010000, 2)};
  const Bytes kernel = kernelImage(0x100000, 0x80000, 0x300000);
  Bytes initrd(0x1800);
  for (size_t i = 0; i < initrd.size(); ++i) initrd[i] = static_cast<uint8_t>(i * 31 + 1);

  const auto boot = LinuxBoot::prepareLinux(*m, withConsole(devices), kernel, initrd, "console=ttyAMA0");
  // K = R + 0x380000, RAM disk at the next-but-aligned 2 MiB boundary, tree past its page.
  EXPECT_EQ(boot, (LinuxBoot::Boot{R + 0x80000, R + 0x400000 + 0x2000 + 0x10000}));
  EXPECT_EQ(ramAt(*m, boot.entry, kernel.size()), kernel);
  EXPECT_EQ(ramAt(*m, R + 0x400000, initrd.size()), initrd);

  const Node root = deviceTreeAt(*m, boot.dtb);
  EXPECT_EQ(root.childNames(),
            (std::vector<std::string>{"chosen", "memory@40000000", "cpus", "psci", "timer",
                                      "apb-pclk", "intc@8000000", "pl011@b000000",
                                      "virtio_mmio@b010200", "virtio_mmio@b010000"}));
  // Cells are 32 bits wide with the high half first: base 0x40000000, then size 0x4000000, which
  // is 64 MiB.
  EXPECT_EQ(root.child("memory@40000000")->cells("reg"),
            (std::vector<uint32_t>{0, 0x40000000, 0, 0x4000000}));
  EXPECT_EQ(root.child("cpus")->childNames(), std::vector<std::string>{"cpu@0"});
  // Interrupt type 0 is an SPI, counted from 0 without the 32 added for the interrupt ID; 4 marks
  // it level-triggered, active high.
  EXPECT_EQ(root.child("virtio_mmio@b010200")->cells("interrupts"),
            (std::vector<uint32_t>{0, 3, 4}));
  const Node& chosen = *root.child("chosen");
  EXPECT_EQ(chosen.strings("bootargs"), std::vector<std::string>{"console=ttyAMA0"});
  EXPECT_EQ(chosen.cells("linux,initrd-start"), (std::vector<uint32_t>{0, 0x40400000}));
  // The end is exclusive and exact, 0x1800 past the start. Only the tree's placement uses the
  // page-rounded value.
  EXPECT_EQ(chosen.cells("linux,initrd-end"), (std::vector<uint32_t>{0, 0x40401800}));

  // Without a RAM disk and devices: no initrd cells, an empty command line still has bootargs.
  m.reset();  // one VM per process
  auto m2 = HVMachine::create(R, 16, false, 1);
  const auto boot2 = LinuxBoot::prepareLinux(*m2, withConsole({}), kernel, std::nullopt, "");
  EXPECT_EQ(boot2, (LinuxBoot::Boot{R + 0x80000, R + 0x400000 + 0x10000}));
  const Node root2 = deviceTreeAt(*m2, boot2.dtb);
  EXPECT_EQ(root2.child("chosen")->propNames(),
            (std::vector<std::string>{"bootargs", "stdout-path"}));
  // An empty string property still holds its terminator, one zero byte.
  EXPECT_EQ(*root2.child("chosen")->prop("bootargs"), Bytes{0});
  EXPECT_EQ(root2.childNames().back(), "pl011@b000000");
}

// The RAM disk goes to 6 MiB, leaving 2 MiB. One byte more than that overruns RAM. At 2 MiB -
// 0x8000 it fits, but the tree would start 0x8000 past the end. At 2 MiB - 0x20000 the tree starts
// 64 KiB before the end and fits.
TEST(LinuxBoot, PiecesOutsideRAMStopTheCopy) {
  // 8 MiB of RAM; the kernel occupies 4 MiB from the text offset 0.
  const Bytes kernel = kernelImage(0x1000, 0, 4 * MiB);
  struct Case {
    const char* what;
    Bytes kernel;
    std::optional<size_t> initrd;
    std::string error;
    // The kernel is copied before the later pieces are found not to fit, and a failure does not
    // undo that copy.
    bool kernelCopied;
  };
  const std::vector<Case> cases = {
      {"kernel larger than RAM", kernelImage(9 * MiB, 0, 0), std::nullopt, kOutsideRAM, false},
      {"RAM disk past the end", kernel, 2 * MiB + 1, kOutsideRAM, true},
      {"device tree past the end", kernel, 2 * MiB - 0x8000, kOutsideRAM, true},
      {"all fits", kernel, 2 * MiB - 0x20000, "", true},
      {"compressed kernel", kernelImage(0x1000, 0, 0, false), std::nullopt, kNoMagic, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case, so that a kernel left in RAM by the previous case cannot pass
    // for a copy.
    auto m = HVMachine::create(R, 8, false, 1);
    std::optional<Bytes> initrd;
    if (c.initrd) initrd = Bytes(*c.initrd, 0x5A);
    // Only a view of `initrd`, which must therefore stay alive until `prepareLinux` returns.
    std::optional<std::span<const uint8_t>> initrdSpan;
    if (initrd) initrdSpan = *initrd;
    const std::string error =
        errorText([&] { LinuxBoot::prepareLinux(*m, withConsole({}), c.kernel, initrdSpan, "x"); });
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
    // The 9 MiB kernel is longer than RAM, and reading back its full length would fail in `ramAt`.
    const size_t n = std::min<size_t>(c.kernel.size(), 8 * MiB);
    EXPECT_EQ(ramAt(*m, R, n) == Bytes(c.kernel.begin(), c.kernel.begin() + n), c.kernelCopied);
  }
}

// An uncompressed arm64 Image from Debian's kernel package, fetched once (with the rest of the
// Linux guest) by the set-up script, which prints its cache folder.
std::optional<std::string> realImage(std::string& why) {
  const auto r = firmwaretest::runTool(std::string(KELTO_SOURCE_DIR) + "/tools/fetch-linux-guest.sh");
  std::string folder = r.output;
  while (!folder.empty() && folder.back() == '\n') folder.pop_back();
  // A newline left inside the output means the script printed more than a folder name, so this
  // counts as a failure even with status 0.
  if (r.status != 0 || folder.find('\n') != std::string::npos || folder.empty()) {
    why = r.output;
    return std::nullopt;
  }
  return folder + "/Image";
}

TEST(LinuxBoot, RealKernelImageIsAcceptedAndItsGzipFileRefused) {
  std::string why;
  const auto path = realImage(why);
  if (!path) GTEST_SKIP() << "Debian's arm64 kernel package cannot be had here: " << why;
  const Bytes image = firmwaretest::readBytes(*path);
  ASSERT_GT(image.size(), 1 * MiB);

  // The header fields as od reads them.
  const auto od = firmwaretest::runTool("od -An -tu8 -j8 -N16 " + *path, false);
  ASSERT_EQ(od.status, 0);
  uint64_t textOffset = 0, imageSize = 0;
  ASSERT_EQ(std::sscanf(od.output.c_str(), "%lu %lu", &textOffset, &imageSize), 2) << od.output;
  const auto header = LinuxImage::parse(image);
  EXPECT_EQ(header.textOffset, textOffset);
  // A header size of 0 stands for the file length, so the raw field cannot be compared directly.
  EXPECT_EQ(header.imageSize, imageSize ? imageSize : image.size());
  EXPECT_GE(header.imageSize, image.size()) << "the kernel's memory covers at least its file";

  firmwaretest::ScratchDir dir("kelto-kernel");
  const auto gz = firmwaretest::runTool("gzip -1 -c " + *path + " > " + (dir / "Image.gz").string());
  ASSERT_EQ(gz.status, 0) << gz.output;
  const Bytes compressed = firmwaretest::readBytes(dir / "Image.gz");
  // Longer than a header, so the refusal below is due to the magic and not to the length.
  ASSERT_GT(compressed.size(), 64u);
  EXPECT_EQ(errorText([&] { LinuxImage::parse(compressed); }), kNoMagic);

  // Placed into a 256 MiB machine as the boot protocol wants it.
  auto m = HVMachine::create(R, 256, false, 1);
  const auto boot = LinuxBoot::prepareLinux(*m, withConsole({}), image, std::nullopt, "console=ttyAMA0");
  const uint64_t end = R + textOffset + std::max<uint64_t>(header.imageSize, image.size());
  EXPECT_EQ(boot.entry, R + textOffset);
  EXPECT_EQ(boot.dtb, ((end + 2 * MiB) & ~(2 * MiB - 1)) + 0x10000);
  // As `R` is aligned itself, this holds only if the kernel's text offset is a multiple of 2 MiB.
  EXPECT_EQ(boot.entry % (2 * MiB), 0u) << "the kernel wants a 2 MiB aligned base";
  EXPECT_TRUE(ramAt(*m, boot.entry, image.size()) == image);
  EXPECT_EQ(deviceTreeAt(*m, boot.dtb).child("chosen")->strings("bootargs"),
            std::vector<std::string>{"console=ttyAMA0"});
}

}  // namespace
}  // namespace davoz
