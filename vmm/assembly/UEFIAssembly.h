#pragma once
// Turns a freshly created machine (RAM, GIC, vCPUs) into the arm64 "virt"-style board that the
// published EDK2 firmware boots on: firmware code and variable-store flash, real-time clock, MSI
// frame, fw_cfg with ACPI tables, the display choice, the network back end, the guest-agent port,
// every PCI device at its fixed slot, the power button and the device tree. Almost every decision
// comes from HV_* environment variables.
//
// Runs on the runner's boot thread before any vCPU runs. The closures it installs (interrupt
// routes, MSI senders, flash mapping) later run on vCPU and device threads and hold the machine
// weakly.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/machine/CFIPflash.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/Ramfb.h"
#include "vmm/usb/XHCIController.h"
#include "vmm/virtio/VirtioSerialPCI.h"

namespace davoz {

struct UEFIMap {
  static constexpr uint64_t codeBase = 0;
  static constexpr uint64_t varsBase = 0x0400'0000;
  static constexpr uint64_t flashSize = 0x0400'0000;
};

// Set by every assembly (replaced on each call); the runner reads them after it returned.
// The variable-store flash, whose contents the runner writes back on an orderly exit.
extern std::shared_ptr<CFIPflash> uefiVarsFlash;
// The guest-agent port "org.kelto.agent.0", or none with HV_AGENT=0.
extern std::shared_ptr<VirtioSerialPCI::Port> uefiAgentPort;
// The slot-6 virtio GPU, the render-only GPU of slot 13 and the paravirtual display, when made.
extern std::shared_ptr<VirtioGPUPCI> uefiVirtioGPU;
extern std::shared_ptr<VirtioGPUPCI> uefiVirtioGPU3D;
extern std::shared_ptr<VDisplayPCI> uefiVDisplay;

struct UEFIEntry {
  uint64_t entry = 0;  // where the boot processor starts
  uint64_t dtb = 0;    // the device tree's address, for x0
  bool operator==(const UEFIEntry&) const = default;
};

using UEFIEnv = std::map<std::string, std::string>;
// A copy of the process environment.
UEFIEnv processEnvironment();

// Builds the board from the process environment. codeFD is the firmware code image; varsFD the
// variable store (missing or unreadable: an erased flash); isoPath the installation ISO; cmdline
// goes into the device tree; ramfb is the runner's firmware framebuffer; usb the runner's xHCI
// controller (slot 8); gpu a virtio GPU to use at slot 6 instead of creating one. Throws HVError
// or a device constructor's error.
UEFIEntry prepareUEFI(const std::shared_ptr<HVMachine>& machine, const std::string& codeFD,
                      const std::optional<std::string>& varsFD,
                      const std::optional<std::string>& isoPath, const std::string& cmdline,
                      const std::shared_ptr<Ramfb>& ramfb);
// The same with the given environment in place of the process's.
UEFIEntry prepareUEFI(const std::shared_ptr<HVMachine>& machine, const std::string& codeFD,
                      const std::optional<std::string>& varsFD,
                      const std::optional<std::string>& isoPath, const std::string& cmdline,
                      const std::shared_ptr<Ramfb>& ramfb, UEFIEnv env);
UEFIEntry prepareUEFI(const std::shared_ptr<HVMachine>& machine, const std::string& codeFD,
                      const std::optional<std::string>& varsFD,
                      const std::optional<std::string>& isoPath, const std::string& cmdline,
                      const std::shared_ptr<Ramfb>& ramfb, const std::shared_ptr<XHCIController>& usb,
                      const std::shared_ptr<VirtioGPUPCI>& gpu, UEFIEnv env);

}  // namespace davoz
