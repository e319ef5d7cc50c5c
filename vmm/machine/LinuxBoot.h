#pragma once
// Direct boot of an arm64 Linux kernel: the kernel, an optional initial RAM disk and the device
// tree are copied into guest RAM; the boot vCPU starts at `entry` with x0 = `dtb`.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vmm/machine/DeviceRecord.h"
#include "vmm/machine/FDTBuilder.h"
#include "vmm/machine/LinuxImage.h"
#include "vmm/machine/MMIODevice.h"

namespace davoz {

class HVMachine;

namespace LinuxBoot {

// Where the pieces go for a RAM base, a kernel header and the file lengths.
struct Layout {
  uint64_t entry = 0;      // ramBase + text_offset
  uint64_t kernelEnd = 0;  // entry + max(image_size, kernel file length)
  std::optional<VirtDeviceTree::Range> initrd;
  uint64_t dtb = 0;
  bool operator==(const Layout&) const = default;
};

// The RAM disk starts at the first 2 MiB boundary above the kernel's end; the device tree
// 64 KiB above the RAM disk's end rounded up to 4 KiB (or above that boundary without one).
// Throws HVError "yükleme RAM dışında" when an address would pass 2^64 (such a piece cannot lie
// in RAM).
Layout layout(uint64_t ramBase, const LinuxImage::Header& header, uint64_t kernelLength,
              std::optional<uint64_t> initrdLength);

struct Boot {
  uint64_t entry = 0;
  uint64_t dtb = 0;
  bool operator==(const Boot&) const = default;
};

// Parses the kernel and copies kernel, RAM disk and a device tree with the machine's vCPUs and
// the devices `devices` records into the machine's RAM. The first piece outside RAM ends the
// operation with the machine's load error; pieces copied before it stay.
Boot prepareLinux(HVMachine& machine, std::span<const DeviceRecord> devices,
                  std::span<const uint8_t> kernel, std::optional<std::span<const uint8_t>> initrd,
                  std::string_view cmdline);

}  // namespace LinuxBoot

}  // namespace davoz
