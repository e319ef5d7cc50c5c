// Command lists as a guest could write them: the input fills a small guest RAM holding the
// command list, command tables with their FIS, ATAPI packets and PRD tables, and the buffers;
// the port is started and the input's slots are issued. The medium is a 64-sector image in
// memory. Afterwards the state must survive a save and restore unchanged.
//
// Input: bytes 0-3 the P0CI value (little-endian), byte 4 flags (bit 0 FRE, bit 1 GHC.IE,
// bit 2 issue before ST and again after), then the RAM image. The command list sits at the start
// of RAM and the received-FIS area at 0x400, so most inputs reach the command tables.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/storage/AHCIController.h"
#include "vmm/storage/AHCIDefs.h"
#include "vmm/testsupport/FuzzRAM.h"

namespace {

using namespace davoz::ahci;

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 0x10000;

using RAM = davoz::fuzz::FuzzRAM<kBase, kSize>;

// A 64-sector medium whose sectors differ, kept open for the whole run.
const std::string& imagePath() {
  static const std::string path = [] {
    int fd = ::memfd_create("ahci-fuzz-image", 0);
    if (fd < 0) __builtin_trap();
    std::vector<uint8_t> image(64 * 2048);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 11));
    if (::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) __builtin_trap();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

std::vector<uint8_t> save(davoz::AHCIController& c) {
  davoz::StateWriter w;
  c.snapshotSave(w);
  return w.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  RAM ram;
  std::memcpy(ram.bytes.data(), data + 5, std::min(size - 5, kSize));
  uint32_t ci = static_cast<uint32_t>(data[0]) | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  uint8_t flags = data[4];

  auto intx = davoz::machinetest::LineLog::make();
  bool line = false;
  intx->onLevel = [&](bool level) {
    if (level == line) __builtin_trap();  // only changes are reported
    line = level;
  };
  davoz::AHCIController ahci(davoz::DiskImage::openISO(imagePath()), ram, {}, intx->line());
  auto set = [&](uint64_t offset, uint32_t value) { ahci.barWrite(kABARIndex, offset, 4, value); };
  set(P0CLB, static_cast<uint32_t>(kBase));
  set(P0FB, static_cast<uint32_t>(kBase + 0x400));
  set(P0IE, 0xFFFFFFFF);
  set(GHC, (flags & 2) ? GHC_IE : 0);
  uint32_t fre = (flags & 1) ? PxCMD_FRE : 0;
  set(P0CMD, fre);
  if (flags & 4) set(P0CI, ci);
  set(P0CMD, fre | PxCMD_ST);
  set(P0CI, ci);

  if (ahci.barRead(kABARIndex, P0CI, 4) != 0) __builtin_trap();
  uint64_t tfd = ahci.barRead(kABARIndex, P0TFD, 4);
  if (tfd != 0x50 && tfd != 0x51 && tfd != 0x451) __builtin_trap();
  if (ci != 0 && ahci.barRead(kABARIndex, P0IS, 4) == 0) __builtin_trap();

  auto state = save(ahci);
  davoz::AHCIController copy(davoz::DiskImage::openISO(imagePath()), ram);
  davoz::StateReader reader(state, "fuzz");
  copy.snapshotRestore(reader, 1);
  if (!reader.atEnd() || save(copy) != state) __builtin_trap();
  return 0;
}
