/*
 * Turns the settings of a UEFI board into PCI functions on a BoardBuilder. The calls run in an
 * order: selectDisplay picks the display devices and registers the paravirtual one, network and
 * agentSerial make parts without placing them, and buildPCI takes the results through Inputs,
 * registers what is still missing and attaches the host. Because buildPCI reads Displays,
 * selectDisplay has to come first. Callbacks that link one device to another hold weak pointers
 * and do nothing once the target is gone, so devices do not keep each other alive through them.
 */
#include "vmm/assembly/UEFIDeviceSet.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/Log.h"
#include "vmm/audio/AudioMode.h"
#include "vmm/display/vdisplay/VDisplayStats.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/storage/AHCIController.h"
#include "vmm/storage/NVMeController.h"
#include "vmm/storage/SparseDisk.h"
#include "vmm/sharedfs/ShareRoot.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace davoz::UEFIDeviceSet {

namespace {

// The word starts with a space so that it can be appended directly to a log line; a null
// capability means the function interrupts through its INTx pin.
const char* irqWord(const std::shared_ptr<MSIXCapability>& msix) { return msix ? " msix" : " intx"; }

// A folder opens read-only but is no image; say so rather than fail later without the reason.
void refuseFolderImage(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder is refused too. When stat itself fails, for
  // instance on a missing path, nothing is thrown here and the later create or open deals with it.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw HVError::guest("disk imajı bir klasör, dosya değil: " + path);
  }
}

// The slot-6 GPU's frames go to the sink the framebuffer's go to (the host connects the
// framebuffer before the assembly); in mode both the framebuffer stands aside while the guest's
// driver owns the display and sends a fresh frame once it gives it back (un-pausing forces the
// next frame).
void wireToFramebuffer(VirtioGPU& gpu, const std::shared_ptr<Ramfb>& ramfb, UEFIDisplayMode mode) {
  // Both producers now share one sink, so the pause below is what keeps their frames from mixing
  // in mode both. The framebuffer's sink must already be set when it is copied here.
  gpu.setFrameSink(ramfb->frameSink());
  if (mode == UEFIDisplayMode::both) {
    // The GPU stores this callback, and a strong pointer in it would keep the framebuffer alive as
    // long as the GPU.
    std::weak_ptr<Ramfb> weak = ramfb;
    gpu.setOnDisplayOwnershipChange([weak](bool owned) {
      if (auto fb = weak.lock()) fb->setPaused(owned);
    });
  }
}

// Returns null when the video memory cannot be allocated, and selectDisplay then carries on
// without this device. Just std::bad_alloc is handled that way; another exception from the
// constructor travels on to the caller.
std::shared_ptr<VDisplayPCI> makeVDisplay(const UEFIDisplayModes::Size& size, const VDisplaySettings& settings,
                                          BoardBuilder& board) {
  const bool msix = board.machine().hasMSI();
  auto display = board.addPCI(VirtMap::PCISlot::vdisplay, [&](PCIInterrupts irq) -> std::shared_ptr<VDisplayPCI> {
    try {
      return std::make_shared<VDisplayPCI>(size.width, size.height, msix, settings.cursor, settings.trace,
                                           base::HostClock::shared(), settings.stats, std::move(irq));
    } catch (const std::bad_alloc&) {
      base::logWarning(base::LogTag::vdisplay,
                       "cannot allocate the VRAM (128 MiB): device not added");
      return nullptr;
    }
  });
  if (!display) return nullptr;
  // VRAM is mapped into the guest so its stores never exit.
  display->mapper = [](uint8_t* host, uint64_t gpa, int length) {
    // The hypervisor's status code becomes a bool for the device. The mapping grants read and
    // write but not execute, so the guest cannot run code from this memory.
    return hv_vm_map(host, gpa, static_cast<size_t>(length), HV_MEMORY_READ | HV_MEMORY_WRITE) == HV_SUCCESS;
  };
  display->unmapper = [](uint64_t gpa, int length) { hv_vm_unmap(gpa, static_cast<size_t>(length)); };
  return display;
}

}  // namespace

Displays selectDisplay(const BoardSpec& spec, bool pciWindow64, const std::shared_ptr<HVMachine>& machine,
                       BoardBuilder& board, const std::shared_ptr<Ramfb>& ramfb, FwCfg& fwcfg,
                       const std::shared_ptr<VirtioGPU>& passedGPU) {
  const UEFIDisplaySettings& display = spec.uefiDisplay;
  Displays out;
  out.mode = display.mode;
  // From here on out.mode counts, not display.mode. A passed GPU with ramfb becomes both, so the
  // framebuffer is still published below; a passed GPU with vdisplay keeps vdisplay and the
  // machine gets both devices.
  if (passedGPU && out.mode == UEFIDisplayMode::ramfb) out.mode = UEFIDisplayMode::both;
  if (ramfb && out.mode != UEFIDisplayMode::virtio) ramfb->install(fwcfg);

  const bool msix = machine->hasMSI();
  const uint32_t classCode = display.gpuClassCode;
  if (passedGPU) {
    // A passed GPU is used as it stands: its size, frame sink and ownership callback are not
    // touched here, and it gets no render-only companion further down.
    out.gpu = passedGPU;
  } else if (out.mode == UEFIDisplayMode::virtio || out.mode == UEFIDisplayMode::both) {
    const auto size = display.size;
    // In mode virtio the setting is ignored, because no framebuffer is published there that a
    // driver without EDID support could go on using.
    const bool requireEDID = out.mode == UEFIDisplayMode::both && display.requireEDID;
    const VirtioGPUSettings settings = spec.gpu.forDisplayFunction();
    // The factory is first told whether a 64-bit window exists, and the function it returns then
    // builds the 3D layer for these settings and this machine.
    out.gpu = VirtioGPU::make(size.width, size.height, 96, requireEDID, false, settings,
                              VirtioGPU3D::factory(pciWindow64)(settings.gpu3d, *machine));
    if (ramfb) wireToFramebuffer(*out.gpu, ramfb, out.mode);
  }
  // The placement must come from the same forDisplayFunction() settings as the device itself, or
  // the PCI function would describe a different GPU. A passed GPU gets its placement here as well.
  if (out.gpu) out.gpuFunction = VirtioGPUPCI::placement(*out.gpu, spec.gpu.forDisplayFunction(), msix, classCode);
  if (!passedGPU && out.gpu && spec.gpu.isSplit3D()) {
    // The render-only function receives the full spec.gpu, while the display function above got
    // the reduced settings. Its size is fixed and does not follow display.size.
    out.renderGPU = VirtioGPU::make(1920, 1200, 96, false, true, spec.gpu,
                                    VirtioGPU3D::factory(pciWindow64)(spec.gpu.gpu3d, *machine));
    out.renderGPUFunction = VirtioGPUPCI::placement(*out.renderGPU, spec.gpu, msix, classCode);
  }
  // Host-visible memory of the 3D layer (on the render-only function when there is one) is
  // mapped straight into the guest.
  if (auto carrier = out.renderGPU ? out.renderGPU : out.gpu; carrier && carrier->gpu3d()) {
    carrier->gpu3d()->mapper = [](uint8_t* host, uint64_t gpa, int64_t size) {
      return hv_vm_map(host, gpa, static_cast<size_t>(size), HV_MEMORY_READ | HV_MEMORY_WRITE) == HV_SUCCESS;
    };
    carrier->gpu3d()->unmapper = [](uint64_t gpa, int64_t size) { hv_vm_unmap(gpa, static_cast<size_t>(size)); };
  }
  if (out.mode == UEFIDisplayMode::vdisplay) {
    out.vdisplay = makeVDisplay(display.size, spec.vdisplay, board);
    if (out.vdisplay && ramfb) {
      // The display owns this callback, so a strong pointer to itself inside it would form a cycle
      // and the display would never be freed.
      std::weak_ptr<Ramfb> weakFB = ramfb;
      std::weak_ptr<VDisplayPCI> weakDisplay = out.vdisplay;
      out.vdisplay->onModeChange = [weakFB, weakDisplay](std::optional<VDisplayPCI::Mode> mode) {
        auto display = weakDisplay.lock();
        auto fb = weakFB.lock();
        if (!display || !fb) return;
        // Read at the moment of the change rather than when wiring, so the framebuffer learns both
        // whether a mode is set now and whether a driver has been active. An empty mode means that
        // none is set any more.
        const bool driverSeen = display->driverActivated();
        fb->handover(mode.has_value(), driverSeen);
      };
    }
  }
  return out;
}

Network network(const BoardSpec::Network& spec) {
  Network net;
  // A given descriptor wins over a vmnet setting, which is then not even checked for validity;
  // net.vmnet stays null.
  if (spec.fd) {
    net.fd = spec.fd;
    return net;
  }
  const auto& vmnet = spec.vmnet;
  // An unset and an empty text both mean no network: fd stays empty and buildPCI adds no network
  // card.
  if (!vmnet || vmnet->empty()) return net;
  if (*vmnet != "shared" && *vmnet != "host") {
    throw HVError::guest("HV_VMNET geçersiz: " + *vmnet + " (shared|host)");
  }
  // The check above leaves two possible texts, so anything that is not "shared" is "host" here.
  net.vmnet = VmnetBackend::create(*vmnet == "shared" ? VmnetMode::shared : VmnetMode::host);
  base::logLine("[" + net.vmnet->info() + "]");
  // The descriptor belongs to the back end just created, so the two are returned together and the
  // caller can hold the back end for as long as the descriptor is in use.
  net.fd = net.vmnet->guestFD();
  return net;
}

// The device gets a serial queue of its own and is not on the board yet; buildPCI places it when
// it arrives as Inputs::serial.
std::shared_ptr<VirtioSerialPCI> agentSerial(HVMachine& machine) {
  auto queue = std::make_shared<base::SerialQueue>("kelto.virtio-serial");
  return VirtioSerialPCI::create({VirtioSerialPCI::PortConfig{1, VirtioSerialPCI::agentPortName, false}},
                                 std::move(queue),
                                 {machine.settings().traceVirtio, machine.settings().serialNoInterrupt});
}

std::shared_ptr<PCIHost> buildPCI(const Inputs& in, BoardBuilder& board) {
  HVMachine& machine = *in.machine;
  const bool msix = machine.hasMSI();
  const bool trace = machine.settings().trace;
  const Displays& shown = in.displays;
  std::weak_ptr<HVMachine> weakMachine = in.machine;

  // Slot order of the plan: ISO devices, disk, second ISO, USB, network, GPU, render-only GPU,
  // serial, file system, audio, paravirtual display.
  if (in.isoPath) {
    refuseFolderImage(*in.isoPath);
    using Bus = BoardSpec::ISOBus;
    // One open for both buses; NVMe's comes first, so its refusal is the one a bad ISO gets.
    // Read-only: never warmed.
    DiskImage image = in.isoBus == Bus::ahci ? DiskImage::openISO(*in.isoPath)
                                             : DiskImage::open(*in.isoPath, {.blockSize = 2048, .readOnly = true});
    if (in.isoBus != Bus::ahci) {
      // The factory uses share() so that `image` remains usable for the AHCI controller below,
      // which moves from it. The two blocks must therefore keep this order.
      board.addPCI(VirtMap::PCISlot::isoNVMe, [&](PCIInterrupts irq) {
        auto iso = std::make_shared<NVMeController>(
            image.share(), machine,
            NVMeController::Config{.msix = msix, .asyncIO = in.storage.asyncIO, .trace = trace,
                                   .serial = NVMeController::serialFor(*in.isoPath, VirtMap::PCISlot::isoNVMe)},
            std::move(irq));
        iso->setGrantedQueues(in.storage.nvmeQueues);
        return iso;
      });
    }
    if (in.isoBus != Bus::nvme) {
      // With AHCI alone the controller takes the first ISO slot, isoNVMe; with both buses that
      // slot is already occupied by the NVMe controller, so AHCI goes to isoAHCI.
      const int slot = in.isoBus == Bus::ahci ? VirtMap::PCISlot::isoNVMe : VirtMap::PCISlot::isoAHCI;
      board.addPCI(slot, [&](PCIInterrupts irq) {
        // AHCI is handed just the pin interrupt, whereas the NVMe controllers take the whole
        // PCIInterrupts and may use MSI-X.
        return std::make_shared<AHCIController>(std::move(image), machine, AHCIController::Config{trace}, irq.intx);
      });
    }
  }
  if (in.disk) {
    const std::string& path = in.disk->path;
    const int64_t gigabytes = in.disk->sizeGB;
    const bool readOnly = in.disk->readOnly;
    refuseFolderImage(path);
    // A read-only disk is never created: the open below names the missing image instead.
    if (!readOnly) {
      // lstat looks at the link itself, so a dangling link does not count as missing, and the
      // ENOENT test keeps other errors, such as a denied folder, from being reported as a missing
      // image.
      if (struct stat st; ::lstat(path.c_str(), &st) != 0 && errno == ENOENT && gigabytes >= 1) {
        // A mistyped path would otherwise boot from an empty disk without a word.
        base::logInfo(base::LogTag::disk, path + " missing: creating an empty sparse disk of " +
                                              std::to_string(gigabytes) + " GB");
      }
      SparseDisk::create(path, gigabytes);
    }
    board.addPCI(VirtMap::PCISlot::disk, [&](PCIInterrupts irq) {
      // The disk uses 512-byte blocks where the ISO above uses 2048. The open happens inside the
      // factory, after the image may have been created.
      auto disk = std::make_shared<NVMeController>(
          DiskImage::open(path, {.blockSize = 512, .readOnly = readOnly, .cloneWarmup = in.storage.cloneWarmup}), machine,
          NVMeController::Config{.msix = msix, .asyncIO = in.storage.asyncIO, .trace = trace,
                                 .serial = NVMeController::serialFor(path, VirtMap::PCISlot::disk)},
          std::move(irq));
      disk->setGrantedQueues(in.storage.nvmeQueues);
      return disk;
    });
  }
  if (in.iso2) {
    board.addPCI(VirtMap::PCISlot::iso2, [&](PCIInterrupts irq) {
      return std::make_shared<AHCIController>(DiskImage::openISO(*in.iso2), machine, AHCIController::Config{trace},
                                              irq.intx);
    });
  }
  // The input-to-present latency is measured only while the display's measurements are on.
  if (in.usb && in.measuresInput && shown.vdisplay) {
    std::weak_ptr<VDisplayPCI> display = shown.vdisplay;
    // The weak pointer lets the display go away while the USB controller lives on; input then
    // simply goes unmarked.
    in.usb->setOnHostInput([display] {
      if (auto d = display.lock()) d->noteHostInput();
    });
  }
  if (in.network.fd) {
    std::vector<uint8_t> mac = in.mac.value_or(std::vector<uint8_t>{});
    // An absent address and an empty one are treated alike: both fall back to one derived from the
    // disk's path, or from no path when there is no disk.
    if (mac.empty()) {
      mac = VirtioNet::defaultMAC(in.disk ? std::optional<std::string>(in.disk->path) : std::nullopt);
    }
    auto net = VirtioNet::create(mac, *in.network.fd);
    board.addVirtio(VirtMap::PCISlot::network, net, virtioNetOnPCI(msix));
    // Started after addVirtio, so the device already has its PCI function when it begins to work.
    net->start();
    base::logLine("[virtio-net pci slot 7 mac " + VirtioNet::macText(mac) + "]");
  }
  if (shown.gpu) {
    const auto [width, height] = shown.gpu->preferredSize();
    // The log takes the interrupt kind from the function that was made, not from the `msix` wish.
    auto function = board.addVirtio(VirtMap::PCISlot::gpu, shown.gpu, shown.gpuFunction);
    base::logLine("[virtio-gpu pci slot 6 " + std::to_string(width) + "x" + std::to_string(height) +
                  " mod=" + UEFIDisplayModes::rawValue(shown.mode) + irqWord(function->msix()) + "]");
  }
  if (shown.renderGPU) {
    auto function = board.addVirtio(VirtMap::PCISlot::renderGPU, shown.renderGPU, shown.renderGPUFunction);
    base::logLine(std::string("[virtio-gpu pci slot 13 render-only gpu3d=") +
                  (shown.renderGPU->gpu3d() ? "true" : "false") + irqWord(function->msix()) + "]");
  }
  if (in.serial) {
    // A communication function (other), with a vector for each queue and the configuration.
    const VirtioPCIPlacement placement{
        .classCode = 0x078000,
        .msixVectors = msix ? in.serial->virtioShape().numQueues + 1 : 0,
        .traceTag = machine.settings().traceVirtio ? std::optional(base::LogTag::traceSerial) : std::nullopt};
    auto function = board.addVirtio(VirtMap::PCISlot::serial, in.serial, placement);
    base::logLine(std::string("[virtio-serial pci slot 9 port ") + VirtioSerialPCI::agentPortName +
                  irqWord(function->msix()) + "]");
  }
  if (in.virtioFS) {
    std::string shares;
    for (const auto& share : in.virtioFS->fs()->shares()) {
      if (!shares.empty()) shares += ",";
      // Builds a list such as "docs,media(ro)" for the log line.
      shares += share->name() + (share->readOnly() ? "(ro)" : "");
    }
    // A mass-storage function (other), with a vector for each queue and the configuration.
    const VirtioPCIPlacement placement{
        .classCode = 0x018000,
        .msixVectors = msix ? 3 : 0,
        .traceTag = machine.settings().traceVirtio ? std::optional(base::LogTag::traceFS) : std::nullopt};
    // The 3 vectors stand for two queues and the configuration. Unlike the serial device's count
    // it is not computed from the device, so a change in the number of queues must be repeated
    // here.
    auto function = board.addVirtio(VirtMap::PCISlot::fileSystem, in.virtioFS, placement);
    base::logLine("[virtio-fs pci slot 10 tag " + in.virtioFS->tag() + " shares " + shares +
                  irqWord(function->msix()) + "]");
  }
  if (in.audio) {
    auto audio = in.audio;
    // The sound card asks this whenever it needs to know. Once the machine is gone the answer is
    // false, and the weak pointer keeps the card from holding the machine alive.
    audio->setIsPaused([weakMachine] {
      auto m = weakMachine.lock();
      return m && m->isPaused();
    });
    base::logLine("[hda pci slot 11 " + toString(in.audioMode) + (audio->msi() ? " msi" : " intx") + "]");
  }
  if (shown.vdisplay) {
    auto display = shown.vdisplay;
    const auto [width, height] = display->preferredSize();
    base::logLine("[vdisplay pci slot 12 1af4:10f7 " + std::to_string(width) + "x" + std::to_string(height) +
                  irqWord(display->msix()) + (display->cursorSupported() ? " cursor" : "") + "]");
  }
  // Must stay last, since the host is attached with the devices registered up to this point.
  return board.attachPCI();
}

}  // namespace davoz::UEFIDeviceSet
