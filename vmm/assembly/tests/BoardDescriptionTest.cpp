// What the guest is told about the board, pinned byte for byte: the device tree each board loads
// and the ACPI files the UEFI board publishes, for boards that carry each kind of device the
// descriptions name (virtio-mmio, PCI with MSI, the power button, a display's EDID, several
// vCPUs). A change to how the board is put together must leave these bytes alone; a change the
// guest is meant to see updates the pins on purpose. On a mismatch the new bytes are written out
// for `dtc -I dtb` or `iasl -d`.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/FNV1a.h"
#include "base/testing/ScratchDir.h"
#include "vmm/assembly/BoardSpec.h"
#include "vmm/assembly/LinuxBoard.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/assembly/tests/Firmware.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/LinuxImage.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/storage/SparseDisk.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;

struct Pin {
  std::string name;
  size_t size;
  std::string fnv;  // base::FNV1a of the bytes, in hex
};

void expectPinned(const std::string& board, const Bytes& bytes, const Pin& pin) {
  SCOPED_TRACE(board + " " + pin.name);
  base::FNV1a h;
  h.add(bytes);
  if (bytes.size() == pin.size && base::FNV1a::hex(h.state) == pin.fnv) return;
  const std::string file = ::testing::TempDir() + board + "-" + pin.name;
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  ADD_FAILURE() << "changed: " << bytes.size() << " bytes, fnv " << base::FNV1a::hex(h.state) << " (was "
                << pin.size << ", " << pin.fnv << "); written to " << file;
}

Bytes ramAt(HVMachine& m, uint64_t gpa, size_t size) {
  auto p = m.hostPointer(gpa, size);
  return p ? Bytes(*p, *p + size) : Bytes{};
}

Bytes deviceTreeAt(HVMachine& m, uint64_t gpa) {
  const Bytes header = ramAt(m, gpa, 8);
  if (header.size() < 8) return {};
  const uint32_t size = uint32_t{header[4]} << 24 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 8 | header[7];
  return ramAt(m, gpa, size);
}

Bytes fwcfgFile(const HVMachine& m, const std::string& name) {
  for (const auto& d : m.devices()) {
    auto fwcfg = std::dynamic_pointer_cast<FwCfg>(d);
    if (!fwcfg) continue;
    const Bytes dir = fwcfg->itemBytes(FwCfg::Selector::fileDir);
    for (size_t at = 4; at + 64 <= dir.size(); at += 64) {
      const std::string entry(reinterpret_cast<const char*>(&dir[at + 8]), 56);
      if (entry.c_str() == name) return fwcfg->itemBytes(static_cast<uint16_t>(dir[at + 4] << 8 | dir[at + 5]));
    }
  }
  return {};
}

struct UEFICase {
  const char* board;
  int cpus;
  std::function<void(BoardSpec&)> change;
  Pin dtb, tables, rsdp, loader;
};

TEST(BoardDescription, TheUEFIBoardsDeviceTreeAndACPIFilesStayAsTheyAre) {
  const UEFICase cases[] = {
      {"uefi-bare", 1,
       [](BoardSpec& s) {
         s.input.usb = false;
         s.agentPort = false;
       },
       {"dtb", 1682, "320b1647c26742e6"}, {"tables", 999, "f8085f16dfcf33d9"}, {"rsdp", 36, "c55ac086e322ac62"},
       {"loader", 2176, "37b95c3a82452e41"}},
      {"uefi-full", 2,
       [](BoardSpec& s) {
         s.display.window = true;
         s.uefiDisplay.mode = UEFIDisplayMode::virtio;
         s.firmware.edidACPI = true;
         s.firmware.resolution = UEFIVarStore::Resolution{1280, 800};
       },
       {"dtb", 3009, "a7bd0e85d34599ae"}, {"tables", 4011, "b7e91e973b878d61"}, {"rsdp", 36, "c55ac086e322ac62"},
       {"loader", 2432, "93e6380a6e2233b1"}},
  };
  for (const auto& c : cases) {
    BoardSpec spec;
    c.change(spec);
    auto machine = HVMachine::create(VirtMap::ram, 256, true, c.cpus);
    ::testing::internal::CaptureStderr();
    auto board = prepareUEFI(machine, spec, {assemblytest::kCode, std::nullopt, "console=ttyAMA0"});
    ::testing::internal::GetCapturedStderr();
    HVMachine& m = *board->machine();
    expectPinned(c.board, deviceTreeAt(m, board->entry().dtb), c.dtb);
    expectPinned(c.board, fwcfgFile(m, "etc/acpi/tables"), c.tables);
    expectPinned(c.board, fwcfgFile(m, "etc/acpi/rsdp"), c.rsdp);
    expectPinned(c.board, fwcfgFile(m, "etc/table-loader"), c.loader);
    board.reset();
    machine.reset();  // one VM per process
  }
}

// A kernel file the direct boot accepts: the arm64 Image header with its magic.
Bytes kernelImage() {
  Bytes k(0x10000);
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) k[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(8, 0x80000, 8);   // text_offset
  put(16, 0x200000, 8); // image_size
  put(56, LinuxImage::magic, 4);
  return k;
}

TEST(BoardDescription, TheLinuxBoardsDeviceTreeStaysAsItIs) {
  base::testing::ScratchDir dir("board-description");
  const std::string image = dir / "disk.img";
  SparseDisk::create(image, 1);
  BoardSpec spec;
  spec.disk = BoardSpec::Disk{.path = image};
  spec.display.linuxGPU = true;
  auto machine = HVMachine::create(VirtMap::ram, 256, true, 2);
  ::testing::internal::CaptureStderr();
  auto board = LinuxBoard::build(machine, spec, nullptr);
  const Bytes kernel = kernelImage();
  const Bytes initrd(0x3000, 5);
  const auto boot = board->boot(kernel, initrd, "console=ttyAMA0 root=/dev/vda");
  ::testing::internal::GetCapturedStderr();
  expectPinned("linux", deviceTreeAt(*machine, boot.dtb), {"dtb", 2115, "f0185074891cbaa9"});
}

}  // namespace
}  // namespace davoz
