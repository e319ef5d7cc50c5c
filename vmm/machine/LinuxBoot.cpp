/*
 * Places a Linux kernel, an optional RAM disk and a device tree in guest RAM and returns the two
 * addresses the boot vCPU starts with. prepareLinux reads the kernel header, has layout compute
 * the addresses without touching memory, then copies the pieces in. The device tree is built last
 * because it records where the RAM disk lies.
 */
#include "vmm/machine/LinuxBoot.h"

#include <algorithm>

#include "vmm/machine/HVError.h"
#include "vmm/machine/HVMachine.h"

namespace davoz::LinuxBoot {

namespace {

constexpr uint64_t twoMiB = 0x200000;
constexpr uint64_t page = 0x1000;
constexpr uint64_t dtbGap = 0x10000;

// The header's numbers come from the kernel file: a sum past 2^64 would wrap back into RAM.
uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw HVError::guest("yükleme RAM dışında");
  return r;
}

}  // namespace

Layout layout(uint64_t ramBase, const LinuxImage::Header& header, uint64_t kernelLength,
              std::optional<uint64_t> initrdLength) {
  Layout out;
  out.entry = add(ramBase, header.textOffset);
  out.kernelEnd = add(out.entry, std::max(header.imageSize, kernelLength));
  // Adding a full 2 MiB before masking moves even an aligned end up: kernelEnd 0x40200000 gives
  // 0x40400000.
  const uint64_t initrdAt = add(out.kernelEnd, twoMiB) & ~(twoMiB - 1);
  uint64_t next = initrdAt;
  if (initrdLength) {
    const uint64_t end = add(initrdAt, *initrdLength);
    out.initrd = VirtDeviceTree::Range{initrdAt, end};
    // An end already on a page boundary stays; 0x40401001 becomes 0x40402000.
    next = add(end, page - 1) & ~(page - 1);
  }
  out.dtb = add(next, dtbGap);
  return out;
}

Boot prepareLinux(HVMachine& machine, std::span<const DeviceRecord> devices,
                  std::span<const uint8_t> kernel, std::optional<std::span<const uint8_t>> initrd,
                  std::string_view cmdline) {
  const LinuxImage::Header header = LinuxImage::parse(kernel);
  std::optional<uint64_t> initrdLength;
  if (initrd) initrdLength = initrd->size();
  const Layout where = layout(machine.ramBase(), header, kernel.size(), initrdLength);
  machine.load(kernel, where.entry);
  // layout fills where.initrd exactly when it was given a length, so the dereference holds here.
  if (initrd) machine.load(*initrd, where.initrd->start);
  const std::vector<uint8_t> dtb = VirtDeviceTree::make(
      machine.ramBase(), static_cast<uint64_t>(machine.ramSize()), cmdline, where.initrd,
      devices, false, machine.cpuCount());
  machine.load(dtb, where.dtb);
  return {where.entry, where.dtb};
}

}  // namespace davoz::LinuxBoot
