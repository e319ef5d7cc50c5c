#pragma once
// The device half of the UEFI assembly: the display choice, the network back end, the
// guest-agent port and the PCI host with every function at its fixed slot.
//
// The slots are VirtMap::PCISlot's. A device that joins the board later adds its slot there and
// its one BoardBuilder::addPCI call (addVirtio for a virtio device) to buildPCI in
// UEFIDeviceSet.cpp; nothing else changes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmm/assembly/BoardBuilder.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/assembly/UEFIDisplayMode.h"
#include "vmm/audio/HDAudioController.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/pci/PCIInterrupts.h"
#include "vmm/usb/XHCIController.h"
#include "vmm/virtio/VirtioFSPCI.h"
#include "vmm/virtio/VmnetBackend.h"

namespace davoz::UEFIDeviceSet {

struct Displays {
  UEFIDisplayMode mode = UEFIDisplayMode::ramfb;
  std::shared_ptr<VirtioGPU> gpu;        // slot 6: passed in or created for virtio and both
  std::shared_ptr<VirtioGPU> renderGPU;  // slot 13: the render-only 3D function
  VirtioPCIPlacement gpuFunction, renderGPUFunction;  // what the two GPUs are on PCI
  std::shared_ptr<VDisplayPCI> vdisplay;    // slot 12, mode vdisplay
};

// Display selection: the mode of the board's UEFI display ("both" when a GPU is passed and the
// board asks for none), "etc/ramfb" published unless the mode is virtio, and the display devices
// the mode calls for, built from the board's GPU and paravirtual display settings and wired to the
// framebuffer. A paravirtual display whose VRAM cannot be had is left out, with a log line.
// Without `pciWindow64` (the board has no 64-bit PCI window) a 3D GPU keeps its host-visible
// region below 4 GiB. The paravirtual display is registered on `board` at its slot.
Displays selectDisplay(const BoardSpec& spec, bool pciWindow64, const std::shared_ptr<HVMachine>& machine,
                       BoardBuilder& board, const std::shared_ptr<Ramfb>& ramfb, FwCfg& fwcfg,
                       const std::shared_ptr<VirtioGPU>& passedGPU = nullptr);

struct Network {
  std::optional<int> fd;                 // the frame socket the network device uses
  std::shared_ptr<VmnetBackend> vmnet;   // the interface the assembly started itself
};
// The board spec's frame socket when it has one, else a vmnet interface for its vmnet mode ("shared"
// or "host"), else none. Throws HVError for any other vmnet text or when vmnet fails.
Network network(const BoardSpec::Network& spec);

struct Inputs {
  std::shared_ptr<HVMachine> machine;
  // The paravirtual display's measurements are on: the USB input marks the time that the
  // input-to-present latency starts from.
  bool measuresInput = false;
  std::optional<std::string> isoPath;   // present and not empty
  BoardSpec::ISOBus isoBus = BoardSpec::ISOBus::both;
  std::optional<BoardSpec::Disk> disk;
  StorageSettings storage;
  std::optional<std::string> iso2;      // HV_ISO2, present and not empty
  Network network;
  std::optional<std::vector<uint8_t>> mac;  // the network device's address; else derived from the disk
  std::shared_ptr<VirtioSerialPCI> serial;
  std::shared_ptr<VirtioFSPCI> virtioFS;
  // Already registered on the board (the paravirtual display by selectDisplay, the USB
  // controller and the sound card by the assembly); buildPCI only wires and logs them.
  Displays displays;
  std::shared_ptr<XHCIController> usb;
  std::shared_ptr<HDAudioController> audio;
  AudioMode audioMode = AudioMode::off;  // the sound card's mode, for its log line
};

// The agent's virtio-serial device with its one port.
std::shared_ptr<VirtioSerialPCI> agentSerial(HVMachine& machine);

// Registers on `board` every PCI device the inputs ask for that is not yet on it, in slot order,
// wires the USB controller and the sound card registered before, and attaches the host with its
// memory windows; nothing (and no host) when no device sits on it.
std::shared_ptr<PCIHost> buildPCI(const Inputs& in, BoardBuilder& board);

}  // namespace davoz::UEFIDeviceSet
