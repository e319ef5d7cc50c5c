#pragma once
// Turns a freshly created machine (RAM, GIC, vCPUs) into the arm64 "virt"-style board that the
// published EDK2 firmware boots on: firmware code and variable-store flash, real-time clock, MSI
// frame, fw_cfg with ACPI tables, the display choice, the network back end, the guest-agent port,
// every PCI device at its fixed slot, the power button and the device tree. Almost every decision
// comes from the HV_* settings of the environment map the runner read and hands in.
//
// Runs on the runner's boot thread before any vCPU runs. The closures it installs (interrupt
// routes, MSI senders, flash mapping) later run on vCPU and device threads and hold the machine
// weakly.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vmm/assembly/UEFIBoard.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/Ramfb.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/usb/XHCIController.h"

namespace davoz {

struct UEFIMap {
  static constexpr uint64_t codeBase = VirtMap::codeFlash;
  static constexpr uint64_t varsBase = VirtMap::varsFlash;
  static constexpr uint64_t flashSize = VirtMap::flashSize;
};

using UEFIEnv = std::map<std::string, std::string>;

// Builds the board from `env`, the runner's settings. codeFD is the firmware code image; varsFD
// the variable store (missing or unreadable: an erased flash); isoPath the installation ISO;
// cmdline goes into the device tree; ramfb is the runner's firmware framebuffer; usb the runner's
// xHCI controller (slot 8); gpu a virtio GPU to use at slot 6 instead of creating one. Returns
// the board, which holds the machine and what the assembly made. Throws HVError or a device
// constructor's error.
std::shared_ptr<UEFIBoard> prepareUEFI(const std::shared_ptr<HVMachine>& machine, const std::string& codeFD,
                      const std::optional<std::string>& varsFD,
                      const std::optional<std::string>& isoPath, const std::string& cmdline,
                      const std::shared_ptr<Ramfb>& ramfb, UEFIEnv env);
// The same with the caller's USB controller and GPU (either may be null).
std::shared_ptr<UEFIBoard> prepareUEFI(const std::shared_ptr<HVMachine>& machine, const std::string& codeFD,
                      const std::optional<std::string>& varsFD,
                      const std::optional<std::string>& isoPath, const std::string& cmdline,
                      const std::shared_ptr<Ramfb>& ramfb, const std::shared_ptr<XHCIController>& usb,
                      const std::shared_ptr<VirtioGPUPCI>& gpu, UEFIEnv env);

}  // namespace davoz
