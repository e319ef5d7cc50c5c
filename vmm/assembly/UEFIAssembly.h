#pragma once
// Turns a freshly created machine (RAM, GIC, vCPUs) into the arm64 "virt"-style board that the
// published EDK2 firmware boots on: firmware code and variable-store flash, real-time clock, MSI
// frame, fw_cfg with ACPI tables, the display choice, the network back end, the guest-agent port,
// every PCI device at its fixed slot, the power button and the device tree, and with a window the
// window's devices. What it makes comes from the BoardSpec the runner read.
//
// Runs on the runner's boot thread before any vCPU runs. The closures it installs (interrupt
// routes, MSI senders, flash mapping) later run on vCPU and device threads and hold the machine
// weakly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmm/assembly/BoardSpec.h"
#include "vmm/assembly/UEFIBoard.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/machine/FrameSink.h"
#include "vmm/machine/HostPages.h"
#include "vmm/machine/PL011.h"
#include "vmm/machine/Ramfb.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/usb/XHCIController.h"

namespace davoz {

class HVMachine;

// The firmware the board boots: the code image, the variable store (missing or unreadable: an
// erased flash) and the command line the device tree carries.
struct UEFIFirmware {
  std::string code;
  std::optional<std::string> vars;
  std::string cmdline;
  // The images already read (and checked) by the caller: the code flash (the image in erased
  // flash, `VirtMap::flashSize` bytes), and the variable store (nothing when its file does not
  // exist yet). When set, the paths above are not read again.
  struct Images {
    std::shared_ptr<HostPages> code;
    std::shared_ptr<HostPages> vars;
  };
  std::optional<Images> images = std::nullopt;
};

// Builds the board `spec` describes on `machine`, first its console UART, whose output goes to
// `console` (BoardConsole). With a
// window the board also makes the window's virtio GPU, keyboard and tablet at their virtio-mmio
// slots and, unless the guest sees that GPU, the firmware framebuffer scanning at 30 Hz; both
// hand their frames to `frames`. It makes the xHCI controller (slot 8) unless the board spec leaves it
// out. `perf`: the run's frame-path counters the framebuffer's scans are timed into (none: not
// timed; they outlive the board). Returns the board, which holds the machine and what the
// assembly made. Throws HVError or a device constructor's error.
std::shared_ptr<UEFIBoard> prepareUEFI(const std::shared_ptr<HVMachine>& machine, const BoardSpec& spec,
                                       const UEFIFirmware& firmware,
                                       const std::shared_ptr<FrameSink>& frames = nullptr,
                                       HVPerf::Counters* perf = nullptr, PL011::Sink console = nullptr);

}  // namespace davoz
