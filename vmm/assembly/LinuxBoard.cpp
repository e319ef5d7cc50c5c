/*
 * Assembles the Linux machine by registering each requested device through one BoardBuilder, then
 * keeps the builder's records. boot() later hands those records to the loader along with the
 * kernel, so build() has to finish first. Teardown runs in an explicit order because the network
 * device works on a descriptor that may belong to the vmnet interface.
 */
#include "vmm/assembly/LinuxBoard.h"

#include "base/Log.h"
#include "vmm/assembly/BoardBuilder.h"
#include "vmm/assembly/LinuxAgentPort.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"

namespace davoz {

std::shared_ptr<LinuxBoard> LinuxBoard::build(const std::shared_ptr<HVMachine>& machine, const BoardSpec& spec,
                                              const std::shared_ptr<FrameSink>& frames, PL011::Sink console) {
  namespace M = VirtMap;
  auto board = std::shared_ptr<LinuxBoard>(new LinuxBoard(machine));
  BoardBuilder builder(machine);
  board->console_ = builder.console(std::move(console));

  if (spec.disk) {
    board->disk_ = std::make_shared<VirtioBlk>(
        DiskImage::open(spec.disk->path, {.device = DiskImage::Device::virtioBlock,
                                          .blockSize = VirtioBlk::sectorSize,
                                          .readOnly = spec.disk->readOnly,
                                          .cloneWarmup = spec.storage.cloneWarmup}));
    builder.addVirtio(M::MMIOSlot::disk, board->disk_, virtioBlockOnMMIO);
  }

  std::optional<int> netFD = spec.network.fd;
  // A recognised vmnet mode wins over the given descriptor: with fd 5 and "shared", netFD becomes
  // the interface's own. Unrecognised text leaves 5 in place, and with neither source no network
  // device is made.
  if (spec.network.vmnet) {
    if (auto mode = parseVmnetMode(*spec.network.vmnet)) {
      board->vmnet_ = VmnetBackend::create(*mode);
      base::logLine("[" + board->vmnet_->info() + "]");
      netFD = board->vmnet_->guestFD();
    }
  }
  if (netFD) {
    board->network_ = VirtioNet::create({0x02, 0x48, 0x56, 0x00, 0x00, 0x01}, *netFD);
    builder.addVirtio(M::MMIOSlot::network, board->network_, virtioNetOnMMIO(), "VirtioNet");
    board->network_->start();
  }

  if (spec.display.linuxGPU || spec.display.window) board->display_ = MMIOFront::make(builder, frames, true);
  if (spec.agentPort) board->agentSerial_ = LinuxAgentPort::attach(builder);
  // Taken after the last device is added; one registered later would be absent from this copy and
  // so from the device tree.
  board->records_ = builder.records();
  return board;
}

// Default destruction runs in reverse declaration order and would release vmnet_ before network_,
// which was created on its descriptor.
LinuxBoard::~LinuxBoard() {
  agentSerial_.reset();
  display_ = MMIOFront{};
  network_.reset();
  disk_.reset();
  console_.reset();
  machine_.reset();
  vmnet_.reset();
}

LinuxBoot::Boot LinuxBoard::boot(std::span<const uint8_t> kernel, std::optional<std::span<const uint8_t>> initrd,
                                 std::string_view cmdline) {
  // Every device of this board was registered on its builder, so the records are the whole board.
  return LinuxBoot::prepareLinux(*machine_, records_, kernel, initrd, cmdline);
}

}  // namespace davoz
