#pragma once
// What one UEFI assembly leaves behind: the machine, the devices the runner reaches after the
// board was built (the variable-store flash, the guest-agent port, the GPUs, the paravirtual
// display, the window's devices and the USB controller), where the boot processor starts, and every other object the assembly created that
// nothing else holds (the network back end, the PCI host and its functions).
//
// Built once on the runner's boot thread; after that it only reads, so any thread may use it.
// The devices themselves take their own locks.
#include <cstdint>
#include <memory>
#include <vector>

#include "vmm/assembly/MMIOFront.h"
#include "vmm/audio/HDAudioController.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/machine/CFIPflash.h"
#include "vmm/machine/PL011.h"
#include "vmm/machine/Ramfb.h"
#include "vmm/usb/XHCIController.h"
#include "vmm/virtio/VirtioSerialPCI.h"

namespace davoz {

class HVMachine;
class PCIFunction;
class PCIHost;
class VmnetBackend;

struct UEFIEntry {
  uint64_t entry = 0;  // where the boot processor starts
  uint64_t dtb = 0;    // the device tree's address, for x0
  bool operator==(const UEFIEntry&) const = default;
};

class UEFIBoard {
 public:
  struct Devices {
    // The console UART, the machine's first device.
    std::shared_ptr<PL011> console;
    // The variable-store flash, whose contents the runner writes back on an orderly exit.
    std::shared_ptr<CFIPflash> varsFlash;
    // The guest-agent port "org.kelto.agent.0", or none with HV_AGENT=0.
    std::shared_ptr<VirtioSerialPCI::Port> agentPort;
    // The slot-6 virtio GPU, the render-only GPU of slot 13 and the paravirtual display, when made.
    std::shared_ptr<VirtioGPU> gpu;
    std::shared_ptr<VirtioGPU> renderGPU;
    std::shared_ptr<VDisplayPCI> vdisplay;
    // With a window: its virtio-mmio GPU, keyboard and tablet, and the firmware framebuffer
    // when the guest does not see that GPU.
    MMIOFront window;
    std::shared_ptr<Ramfb> ramfb;
    // The xHCI controller of slot 8, unless the board spec left it out.
    std::shared_ptr<XHCIController> usb;
    // The sound card, unless the settings ask for no audio.
    std::shared_ptr<HDAudioController> audio;
  };

  // The objects the assembly made that nothing else holds, in the order it made them.
  struct BackEnds {
    std::shared_ptr<VmnetBackend> vmnet;  // the vmnet interface the assembly started itself
    std::vector<std::shared_ptr<PCIFunction>> functions;  // in slot order
    std::shared_ptr<PCIHost> host;
  };

  // A board without a machine or devices: what the runner sees before one was built.
  UEFIBoard() = default;
  UEFIBoard(std::shared_ptr<HVMachine> machine, Devices devices, UEFIEntry entry, BackEnds backEnds);
  UEFIBoard(std::shared_ptr<HVMachine> machine, Devices devices, UEFIEntry entry)
      : UEFIBoard(std::move(machine), std::move(devices), entry, BackEnds{}) {}
  UEFIBoard(const UEFIBoard&) = delete;
  UEFIBoard& operator=(const UEFIBoard&) = delete;
  // Lets go of the devices, then of the machine (which stops its vCPUs when this was the last
  // hold on it), then of the back ends in the reverse of their creation, so that nothing a
  // running device uses goes before the device.
  ~UEFIBoard();

  const std::shared_ptr<HVMachine>& machine() const { return machine_; }
  const std::shared_ptr<PL011>& console() const { return devices_.console; }
  const std::shared_ptr<CFIPflash>& varsFlash() const { return devices_.varsFlash; }
  const std::shared_ptr<VirtioSerialPCI::Port>& agentPort() const { return devices_.agentPort; }
  const std::shared_ptr<VirtioGPU>& gpu() const { return devices_.gpu; }
  const std::shared_ptr<VirtioGPU>& renderGPU() const { return devices_.renderGPU; }
  const std::shared_ptr<VDisplayPCI>& vdisplay() const { return devices_.vdisplay; }
  const MMIOFront& window() const { return devices_.window; }
  const std::shared_ptr<Ramfb>& ramfb() const { return devices_.ramfb; }
  const std::shared_ptr<XHCIController>& usb() const { return devices_.usb; }
  const std::shared_ptr<HDAudioController>& audio() const { return devices_.audio; }
  UEFIEntry entry() const { return entry_; }

 private:
  std::shared_ptr<HVMachine> machine_;
  Devices devices_;
  UEFIEntry entry_;
  BackEnds backEnds_;
};

}  // namespace davoz
