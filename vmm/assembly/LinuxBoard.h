#pragma once
// The directly booted Linux board: a small machine of virtio-mmio devices at their slots of the
// board's map (block device, network, and with a display the GPU, keyboard and tablet, then the
// guest agent's console), described to the kernel by the device tree its boot writes.
//
// Built once on the runner's boot thread, console UART first; the closures it installs run later on vCPU and device threads and hold the machine weakly.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vmm/assembly/BoardSpec.h"
#include "vmm/assembly/MMIOFront.h"
#include "vmm/machine/FrameSink.h"
#include "vmm/machine/LinuxBoot.h"
#include "vmm/machine/PL011.h"
#include "vmm/virtio/VirtioBlock.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioSerialPCI.h"
#include "vmm/virtio/VmnetBackend.h"

namespace davoz {

class HVMachine;

class LinuxBoard {
 public:
  // Attaches the console UART first, its output to `console` (BoardConsole), then what `spec`
  // asks for: the disk when it names one; the network on the board spec's frame
  // socket, or on a vmnet interface when its vmnet mode is "shared" or "host" (another text is
  // ignored); the GPU (frames to `frames`), keyboard and tablet with a window or the board spec's GPU;
  // the agent's console unless the board spec leaves it out. Throws HVError or a device's error.
  static std::shared_ptr<LinuxBoard> build(const std::shared_ptr<HVMachine>& machine, const BoardSpec& spec,
                                           const std::shared_ptr<FrameSink>& frames, PL011::Sink console = nullptr);

  LinuxBoard(const LinuxBoard&) = delete;
  LinuxBoard& operator=(const LinuxBoard&) = delete;
  // Lets go of the devices, then the machine, then the vmnet interface.
  ~LinuxBoard();

  // Copies the kernel, the RAM disk and a device tree of this board's devices into RAM.
  LinuxBoot::Boot boot(std::span<const uint8_t> kernel, std::optional<std::span<const uint8_t>> initrd,
                       std::string_view cmdline);

  const std::shared_ptr<HVMachine>& machine() const { return machine_; }
  const std::shared_ptr<PL011>& console() const { return console_; }
  const std::shared_ptr<VirtioBlk>& disk() const { return disk_; }
  const std::shared_ptr<VirtioNet>& network() const { return network_; }
  // The GPU, keyboard and tablet; all null without a display.
  const MMIOFront& display() const { return display_; }
  const std::shared_ptr<VirtioSerialPCI>& agentSerial() const { return agentSerial_; }

 private:
  explicit LinuxBoard(std::shared_ptr<HVMachine> machine) : machine_(std::move(machine)) {}

  std::shared_ptr<HVMachine> machine_;
  std::shared_ptr<PL011> console_;
  std::shared_ptr<VirtioBlk> disk_;
  std::shared_ptr<VirtioNet> network_;
  MMIOFront display_;
  std::shared_ptr<VirtioSerialPCI> agentSerial_;
  std::shared_ptr<VmnetBackend> vmnet_;
  // What the board registered, for the device tree.
  DeviceRecords records_;
};

}  // namespace davoz
