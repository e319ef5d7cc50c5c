// The board prepareUEFI builds, checked without booting firmware: the code flash as the guest
// sees it, the variable store with the chosen resolution, the ACPI files and power button, the
// PCI host only when a PCI device exists, the device tree, and the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/FileBytes.h"
#include "base/testing/ScratchDir.h"
#include "vmm/assembly/CodeFlashWrites.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/assembly/UEFIVarStore.h"
#include "vmm/assembly/tests/Firmware.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/machine/GEDPowerButton.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/pci/PCIHost.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;
// The value build() hands to HVMachine::create. The first test expects it back as the second
// member of the board's UEFIEntry, so both must use this one constant.
constexpr uint64_t kRAM = 0x4000'0000;
constexpr uint64_t kMiB = 1 << 20;

// Neither a disk, an ISO, USB, the agent port nor a display device: no PCI device at all.
BoardSpec bareBoardSpec() {
  BoardSpec spec;
  spec.input.usb = false;
  // One PCI user is enough to bring in the PCI host: the "agent port" row below turns on just this
  // flag and then expects PCIHost and PCIMemoryWindow.
  spec.agentPort = false;
  return spec;
}

// Takes the spec by value, so the change lands on a copy and shared bases such as kBare stay as
// they were. Calls can build on each other: gpu is made from kBare, and further rows are made from
// gpu.
BoardSpec with(BoardSpec spec, const std::function<void(BoardSpec&)>& change) {
  change(spec);
  return spec;
}

const BoardSpec kBare = bareBoardSpec();

// Opening for output truncates, so a path can be reused: the 65 MiB image replaces the 2 MiB one
// in the same code.fd.
void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One board at a time: the hypervisor has one VM per process. The log lines are kept.
struct Built {
  // Keeps the board alive while a test inspects it. Tests that build several boards declare their
  // Built inside a loop body or block, so that one is dropped before the next is created.
  std::shared_ptr<UEFIBoard> board;
  std::string log;

  // Returns the first device in the machine's order that is a T or derives from it, or null if
  // there is none. Tests rely on the null to prove that a device is absent.
  template <class T>
  std::shared_ptr<T> device() const {
    for (const auto& d : board->machine()->devices()) {
      if (auto t = std::dynamic_pointer_cast<T>(d)) return t;
    }
    return nullptr;
  }

  // fw_cfg files by name: the directory is a big-endian count, then 64-byte entries of size,
  // selector, reserved and a 56-byte name.
  std::optional<Bytes> fwcfgFile(const std::string& name) const {
    auto fwcfg = device<FwCfg>();
    if (!fwcfg) return std::nullopt;
    const Bytes dir = fwcfg->itemBytes(FwCfg::Selector::fileDir);
    // Starts after the 4-byte count, which is not consulted: the size of the item bounds the walk.
    // With two entries the item is 4 + 2 * 64 = 132 bytes, so at takes 4 and 68 and stops at 132.
    // The + 64 in the condition keeps a partial last entry from being read.
    for (size_t at = 4; at + 64 <= dir.size(); at += 64) {
      const std::string entry(reinterpret_cast<const char*>(&dir[at + 8]), 56);
      // c_str() cuts the 56-byte field at its first zero byte; comparing entry itself would fail
      // on the padding. The selector is big-endian at bytes 4 and 5 of the entry, so 0x00 0x21
      // gives 0x0021.
      if (entry.c_str() == name) return fwcfg->itemBytes(static_cast<uint16_t>(dir[at + 4] << 8 | dir[at + 5]));
    }
    return std::nullopt;
  }

  // Reads the blob in two steps because its length is known only from its own header: first 8
  // bytes at the start of RAM, then the full size found there. If either range cannot be mapped
  // the result is empty, which the caller's size assertion turns into a test failure.
  Bytes deviceTree() const {
    auto& m = *board->machine();
    auto header = m.hostPointer(m.ramBase(), 8);
    if (!header) return {};
    const uint8_t* h = *header;
    // The total size is a big-endian word at offset 4, so 00 01 00 00 means 65536 bytes. The casts
    // come before the shifts because a uint8_t would be promoted to signed int, and a top byte of
    // 0x80 or more shifted by 24 would not fit it.
    const uint32_t size = uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | h[7];
    auto blob = m.hostPointer(m.ramBase(), size);
    return blob ? Bytes(*blob, *blob + size) : Bytes{};
  }
};

Built build(const BoardSpec& spec, const UEFIFirmware& firmware) {
  // Created before the capture starts, so b.log covers what prepareUEFI prints and not what
  // creating the machine prints.
  auto machine = HVMachine::create(kRAM, 64, true, 1);
  ::testing::internal::CaptureStderr();
  Built b;
  try {
    b.board = prepareUEFI(machine, spec, firmware);
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    // The capture has to be ended before the exception leaves: googletest allows one stderr
    // capture at a time, and the refusal test catches the error and calls build() again.
    throw;
  }
  b.log = ::testing::internal::GetCapturedStderr();
  return b;
}

// A plain byte search that parses no structure. It is enough for ACPI signatures and device tree
// node names, which stand in their blobs as readable text.
bool contains(const Bytes& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(UEFIAssemblyTest, TheCodeImageSitsAtZeroOnErasedFlashAndIsCutAt64MiB) {
  base::testing::ScratchDir dir;
  struct Case {
    uint64_t imageSize;
    // The offsets are multiples of four, so each read inside the image sees the whole 01 02 03 04
    // pattern, little-endian 0x04030201. The 2 MiB row also reads the first word after the image
    // and the last word of the flash, both erased. In the 65 MiB row the last word of the flash
    // still belongs to the image.
    std::vector<std::pair<uint64_t, uint32_t>> words;  // offset, what the guest reads there
  };
  const Case cases[] = {
      {2 * kMiB, {{0, 0x0403'0201}, {2 * kMiB - 4, 0x0403'0201}, {2 * kMiB, 0xFFFF'FFFF}, {64 * kMiB - 4, 0xFFFF'FFFF}}},
      {65 * kMiB, {{0, 0x0403'0201}, {64 * kMiB - 4, 0x0403'0201}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imageSize);
    Bytes image(c.imageSize);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i % 4 + 1);
    const std::string path = dir / "code.fd";
    writeFile(path, image);
    Built b = build(kBare, {path, std::nullopt, ""});
    auto code = b.device<CodeFlashWrites>();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 64 * kMiB);
    for (const auto& [offset, word] : c.words) EXPECT_EQ(code->read(offset, 4), word) << offset;
    EXPECT_EQ(b.board->entry(), (UEFIEntry{0, kRAM}));
  }
}

TEST(UEFIAssemblyTest, TheResolutionGoesIntoARecognisedStoreAndAnythingElseIsUsedAsItIs) {
  base::testing::ScratchDir dir;
  const auto formatted = base::readFileBytes(assemblytest::kFormattedVars);
  const auto erased = base::readFileBytes(assemblytest::kVars);
  ASSERT_TRUE(formatted && erased);
  // The expected bytes come from settingPlatformConfig itself, so this test checks that the
  // assembly applies it, not how the variable is laid out. The second row feeds the result back in
  // and expects it unchanged.
  const Bytes already = UEFIVarStore::settingPlatformConfig(*formatted, 1280, 800);
  const Bytes notAStore(4096, 0);
  const Bytes blank(4096, 0xFF);
  const std::string ok = "[uefi] çözünürlük (PlatformConfig): 1280x800\n";
  const std::string refused = "[uefi] UYARI: PlatformConfig yazılamadı: notAVarStore\n";
  struct Case {
    const char* name;
    const Bytes* file;  // none: the store's path names nothing
    // When false, the file is still written but the firmware does not name it. This separates "no
    // store" from "missing file", where a path is given and nothing is there; both must end in
    // erased flash without a log line.
    bool varsGiven;
    const Bytes* flashStart;  // what the flash holds at its start; erased after it
    std::string logged;
  };
  const Case cases[] = {
      {"formatted store", &*formatted, true, &already, ok},
      {"store already at that size", &already, true, &already, ok},
      {"not a store", &notAStore, true, &notAStore, refused},
      {"erased store", &*erased, true, &*erased, refused},
      {"missing file", nullptr, true, &blank, ""},
      {"no store", &*formatted, false, &blank, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own file name, so the "missing file" row cannot pick up a store left by an
    // earlier row.
    const std::string path = dir / (std::string(c.name) + ".fd");
    if (c.file) writeFile(path, *c.file);
    UEFIFirmware firmware{assemblytest::kCode, std::nullopt, ""};
    if (c.varsGiven) firmware.vars = path;
    Built b = build(with(kBare, [](BoardSpec& s) { s.firmware.resolution = UEFIVarStore::Resolution{1280, 800}; }), firmware);
    const Bytes flash = b.board->varsFlash()->contents();
    const Bytes& start = *c.flashStart;
    // Must stop the test here: std::equal below walks all of start and would run past a shorter
    // flash.
    ASSERT_GE(flash.size(), start.size());
    EXPECT_TRUE(std::equal(start.begin(), start.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<ptrdiff_t>(start.size()), flash.end(),
                            [](uint8_t v) { return v == 0xFF; }));
    if (c.logged.empty()) {
      // Looks for the bare word, so neither the success line nor the warning may appear.
      EXPECT_EQ(b.log.find("PlatformConfig"), std::string::npos) << b.log;
    } else {
      EXPECT_NE(b.log.find(c.logged), std::string::npos) << b.log;
    }
  }
}

TEST(UEFIAssemblyTest, ImagesTheCallerReadAreUsedWithoutReadingTheirFilesAgain) {
  const auto formatted = base::readFileBytes(assemblytest::kFormattedVars);
  ASSERT_TRUE(formatted);
  const Bytes code(2 * kMiB, 0x14);
  // Paths that name nothing: a second read of them would fail the build.
  UEFIFirmware firmware{"/nonexistent/code.fd", std::string("/nonexistent/vars.fd"), "",
                        UEFIFirmware::Images{HostPages::erasedFlash(code, VirtMap::flashSize),
                                             HostPages::erasedFlash(*formatted, VirtMap::flashSize)}};
  {
    // The enclosing block releases this board and flashCode before the second build below, as two
    // VMs cannot exist together.
    Built b = build(with(kBare, [](BoardSpec& s) { s.firmware.resolution = UEFIVarStore::Resolution{1280, 800}; }), firmware);
    auto flashCode = b.device<CodeFlashWrites>();
    ASSERT_TRUE(flashCode);
    EXPECT_EQ(flashCode->read(0, 4), 0x1414'1414u);
    EXPECT_EQ(flashCode->read(2 * kMiB, 4), 0xFFFF'FFFFu);
    const Bytes already = UEFIVarStore::settingPlatformConfig(*formatted, 1280, 800);
    const Bytes flash = b.board->varsFlash()->contents();
    ASSERT_GE(flash.size(), already.size());
    EXPECT_TRUE(std::equal(already.begin(), already.end(), flash.begin()));
  }

  // A store that does not exist yet: the flash starts erased.
  firmware.images->vars.reset();
  // The code still comes from the image in memory, and the vars path still names nothing. The
  // missing vars image alone must therefore give erased flash instead of an error.
  Built erased = build(kBare, firmware);
  const Bytes empty = erased.board->varsFlash()->contents();
  EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](uint8_t v) { return v == 0xFF; }));
}

TEST(UEFIAssemblyTest, ACPIFilesPowerButtonPCIAndTheDeviceTreeFollowTheSettings) {
  const std::vector<std::string> acpiFiles = {"etc/acpi/tables", "etc/acpi/rsdp", "etc/table-loader"};
  struct Case {
    const char* what;
    BoardSpec spec;
    bool acpi, button, pci;
  };
  // Turning ACPI off also takes away the power button, although powerButton itself is left alone
  // in those rows. The PCI host does not depend on ACPI: the last row has the host without the
  // tables.
  const Case cases[] = {
      {"bare", kBare, true, true, false},
      {"no ACPI", with(kBare, [](BoardSpec& s) { s.firmware.acpi = false; }), false, false, false},
      {"no power button", with(kBare, [](BoardSpec& s) { s.firmware.powerButton = false; }), true, false, false},
      {"agent port", with(kBare, [](BoardSpec& s) { s.agentPort = true; }), true, true, true},
      {"agent port, no ACPI", with(kBare, [](BoardSpec& s) { s.agentPort = true; s.firmware.acpi = false; }), false,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = build(c.spec, {assemblytest::kCode, std::nullopt, ""});
    for (const auto& name : acpiFiles) EXPECT_EQ(b.fwcfgFile(name).has_value(), c.acpi) << name;
    EXPECT_EQ(b.device<GEDPowerButton>() != nullptr, c.button);
    EXPECT_EQ(b.device<PCIHost>() != nullptr, c.pci);
    EXPECT_EQ(b.device<PCIMemoryWindow>() != nullptr, c.pci);
    // Without ACPI there are no tables to search, so in those rows the PCI host is checked through
    // the devices and the device tree alone. MCFG is the ACPI table that describes PCI Express
    // configuration space, hence it must come and go with the host.
    if (auto tables = b.fwcfgFile("etc/acpi/tables")) {
      EXPECT_EQ(contains(*tables, "MCFG"), c.pci);
    }
    const Bytes dtb = b.deviceTree();
    ASSERT_GE(dtb.size(), 4u);
    EXPECT_EQ(Bytes(dtb.begin(), dtb.begin() + 4), (Bytes{0xd0, 0x0d, 0xfe, 0xed})) << "the device tree is loaded";
    EXPECT_EQ(contains(dtb, "pcie@3f000000"), c.pci);
  }
}

TEST(UEFIAssemblyTest, TheACPIDisplayEDIDTakesTheResolutionOr1920x1080) {
  struct Case {
    const char* what;
    BoardSpec spec;
    std::string logged;  // empty: no line
  };
  // Meets the conditions for the EDID line: a virtio display and edidACPI, on top of the ACPI
  // tables kBare already has. Each of the last three rows takes one of them away and expects no
  // line.
  const BoardSpec gpu = with(kBare, [](BoardSpec& s) {
    s.uefiDisplay.mode = UEFIDisplayMode::virtio;
    s.firmware.edidACPI = true;
  });
  const Case cases[] = {
      {"GPU", gpu, "[acpi] GFX0/DD01 _DDC EDID 1920x1080 (deneysel)\n"},
      {"GPU at 1280x800", with(gpu, [](BoardSpec& s) { s.firmware.resolution = UEFIVarStore::Resolution{1280, 800}; }),
       "[acpi] GFX0/DD01 _DDC EDID 1280x800 (deneysel)\n"},
      {"GPU, no EDID in the tables", with(gpu, [](BoardSpec& s) { s.firmware.edidACPI = false; }), ""},
      {"no slot-6 GPU", with(kBare, [](BoardSpec& s) { s.firmware.edidACPI = true; }), ""},
      {"GPU, no ACPI", with(gpu, [](BoardSpec& s) { s.firmware.acpi = false; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = build(c.spec, {assemblytest::kCode, std::nullopt, ""});
    if (c.logged.empty()) {
      EXPECT_EQ(b.log.find("_DDC EDID"), std::string::npos) << b.log;
    } else {
      EXPECT_NE(b.log.find(c.logged), std::string::npos) << b.log;
    }
  }
}

TEST(UEFIAssemblyTest, AnUnreadableCodeImageOrAnUnknownVmnetModeFailsTheAssembly) {
  base::testing::ScratchDir dir;
  struct Case {
    BoardSpec spec;
    std::string code;
    std::string error;
  };
  // The first path is never written, so reading the code fails. The second row uses a real code
  // image, so that the vmnet mode is what gets refused.
  const Case cases[] = {
      {kBare, dir / "missing.fd", "UEFI kodu okunamadı: " + (dir / "missing.fd")},
      {with(kBare, [](BoardSpec& s) { s.network.vmnet = "bridged"; }), assemblytest::kCode,
       "HV_VMNET geçersiz: bridged (shared|host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      build(c.spec, {c.code, std::nullopt, ""});
      ADD_FAILURE() << "the assembly went through";
    } catch (const HVError& e) {
      // A substring match, so the description may carry other text around the message. An
      // exception of another type is not caught here and fails the test.
      EXPECT_NE(e.description().find(c.error), std::string::npos) << e.description();
    }
  }
}

}  // namespace
}  // namespace davoz
