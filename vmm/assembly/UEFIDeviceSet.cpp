#include "vmm/assembly/UEFIDeviceSet.h"

#include <sys/stat.h>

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
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace davoz::UEFIDeviceSet {

namespace {

const char* irqWord(const std::shared_ptr<MSIXCapability>& msix) { return msix ? " msix" : " intx"; }

// One function of the slot plan: how to reach its MSI-X capability and its INTx output.
struct SlotDevice {
  int slot = 0;
  std::shared_ptr<PCIFunction> function;
  std::shared_ptr<MSIXCapability> msix;
  std::function<void(std::function<void(bool)>)> routeINTx;
  std::function<void()> afterAdd;  // run after the host took it, before its log line
  std::string log;                 // empty: no line
};

SlotDevice nvme(int slot, std::shared_ptr<NVMeController> c) {
  auto msix = c->msix();
  auto raw = c.get();
  return {slot, c, msix, [raw](std::function<void(bool)> f) { raw->onIRQChange = std::move(f); }, nullptr, {}};
}

SlotDevice ahci(int slot, std::shared_ptr<AHCIController> c) {
  auto raw = c.get();
  return {slot, c, nullptr, [raw](std::function<void(bool)> f) { raw->setOnIRQChange(std::move(f)); }, nullptr, {}};
}

SlotDevice xhci(std::shared_ptr<XHCIController> c) {
  auto raw = c.get();
  return {VirtMap::PCISlot::usb, c, nullptr, [raw](std::function<void(bool)> f) { raw->setOnIRQChange(std::move(f)); }, nullptr, {}};
}

// A virtio device on its PCI transport; `log` is given the function's interrupt word.
template <class Device>
SlotDevice virtio(int slot, std::shared_ptr<Device> device, const std::function<std::string(const char*)>& log) {
  auto window = VirtioPCIWindow::make(std::move(device));
  auto raw = window.get();
  return {slot, window, window->msix(), [raw](std::function<void(bool)> f) { raw->setOnIRQChange(std::move(f)); },
          nullptr, log(irqWord(window->msix()))};
}

// A folder opens read-only but is no image; say so rather than fail later without the reason.
void refuseFolderImage(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw HVError::guest("disk imajı bir klasör, dosya değil: " + path);
  }
}

}  // namespace

void SharedINTxLines::set(uint32_t spi, int slot, bool level,
                          const std::function<void(uint32_t, bool)>& drive) {
  std::lock_guard<std::mutex> lock(lock_);
  auto& slots = asserting_[spi];
  if (level) {
    slots.insert(slot);
  } else {
    slots.erase(slot);
  }
  drive(spi, !slots.empty());
}

namespace {

// The slot-6 GPU's frames go to the sink the framebuffer's go to (the host connects the
// framebuffer before the assembly); in mode both the framebuffer stands aside while the guest's
// driver owns the display and sends a fresh frame once it gives it back (un-pausing forces the
// next frame).
void wireToFramebuffer(VirtioGPU& gpu, const std::shared_ptr<Ramfb>& ramfb, UEFIDisplayMode mode) {
  gpu.setFrameSink(ramfb->frameSink());
  if (mode == UEFIDisplayMode::both) {
    std::weak_ptr<Ramfb> weak = ramfb;
    gpu.setOnDisplayOwnershipChange([weak](bool owned) {
      if (auto fb = weak.lock()) fb->setPaused(owned);
    });
  }
}

std::shared_ptr<VDisplayPCI> makeVDisplay(const UEFIDisplayModes::Size& size, const VDisplaySettings& settings,
                                          HVMachine& machine) {
  std::shared_ptr<VDisplayPCI> display;
  try {
    display = std::make_shared<VDisplayPCI>(size.width, size.height, machine.hasMSI(), settings.cursor,
                                            settings.trace, base::HostClock::shared(), settings.stats);
  } catch (const std::bad_alloc&) {
    base::logWarning(base::LogTag::vdisplay,
                     "cannot allocate the VRAM (128 MiB): device not added");
    return nullptr;
  }
  // VRAM is mapped into the guest so its stores never exit.
  display->mapper = [](uint8_t* host, uint64_t gpa, int length) {
    return hv_vm_map(host, gpa, static_cast<size_t>(length), HV_MEMORY_READ | HV_MEMORY_WRITE) == HV_SUCCESS;
  };
  display->unmapper = [](uint64_t gpa, int length) { hv_vm_unmap(gpa, static_cast<size_t>(length)); };
  return display;
}

}  // namespace

Displays selectDisplay(const BoardSpec& spec, bool pciWindow64, const std::shared_ptr<HVMachine>& machine,
                       const std::shared_ptr<Ramfb>& ramfb, FwCfg& fwcfg,
                       const std::shared_ptr<VirtioGPU>& passedGPU) {
  const UEFIDisplaySettings& display = spec.uefiDisplay;
  Displays out;
  out.mode = display.mode;
  if (passedGPU && out.mode == UEFIDisplayMode::ramfb) out.mode = UEFIDisplayMode::both;
  if (ramfb && out.mode != UEFIDisplayMode::virtio) ramfb->install(fwcfg);

  const bool msix = machine->hasMSI();
  const uint32_t classCode = display.gpuClassCode;
  if (passedGPU) {
    out.gpu = passedGPU;
  } else if (out.mode == UEFIDisplayMode::virtio || out.mode == UEFIDisplayMode::both) {
    const auto size = display.size;
    const bool requireEDID = out.mode == UEFIDisplayMode::both && display.requireEDID;
    out.gpu = VirtioGPU::make(*machine, msix, size.width, size.height, 96, classCode, requireEDID,
                                 std::nullopt, false, spec.gpu.forDisplayFunction(),
                                 VirtioGPU3D::factory(pciWindow64));
    if (ramfb) wireToFramebuffer(*out.gpu, ramfb, out.mode);
  }
  if (!passedGPU && out.gpu && spec.gpu.isSplit3D()) {
    out.renderGPU = VirtioGPU::make(*machine, msix, 1920, 1200, 96, classCode, false, std::nullopt,
                                       true, spec.gpu, VirtioGPU3D::factory(pciWindow64));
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
    out.vdisplay = makeVDisplay(display.size, spec.vdisplay, *machine);
    if (out.vdisplay && ramfb) {
      std::weak_ptr<Ramfb> weakFB = ramfb;
      std::weak_ptr<VDisplayPCI> weakDisplay = out.vdisplay;
      out.vdisplay->onModeChange = [weakFB, weakDisplay](std::optional<VDisplayPCI::Mode> mode) {
        auto display = weakDisplay.lock();
        auto fb = weakFB.lock();
        if (!display || !fb) return;
        const bool driverSeen = display->driverActivated();
        fb->handover(mode.has_value(), driverSeen);
      };
    }
  }
  return out;
}

Network network(const BoardSpec::Network& spec) {
  Network net;
  if (spec.fd) {
    net.fd = spec.fd;
    return net;
  }
  const auto& vmnet = spec.vmnet;
  if (!vmnet || vmnet->empty()) return net;
  if (*vmnet != "shared" && *vmnet != "host") {
    throw HVError::guest("HV_VMNET geçersiz: " + *vmnet + " (shared|host)");
  }
  net.vmnet = VmnetBackend::create(*vmnet == "shared" ? VmnetMode::shared : VmnetMode::host);
  base::logLine("[" + net.vmnet->info() + "]");
  net.fd = net.vmnet->guestFD();
  return net;
}

std::shared_ptr<VirtioSerialPCI> agentSerial(HVMachine& machine) {
  auto queue = std::make_shared<base::SerialQueue>("kelto.virtio-serial");
  return VirtioSerialPCI::create(machine, machine.hasMSI(),
                                 {VirtioSerialPCI::PortConfig{1, VirtioSerialPCI::agentPortName, false}},
                                 std::move(queue),
                                 {machine.settings().traceVirtio, machine.settings().serialNoInterrupt});
}

std::shared_ptr<PCIHost> buildPCI(const Inputs& in, UEFIBoard::BackEnds& made) {
  HVMachine& machine = *in.machine;
  const bool msix = machine.hasMSI();
  const bool trace = machine.settings().trace;
  const Displays& shown = in.displays;
  const bool needed = in.audio || in.virtioFS || in.serial || shown.vdisplay || shown.gpu || shown.renderGPU ||
                      in.disk || in.iso2 || in.isoPath || in.usb || in.network.fd;
  if (!needed) return nullptr;

  auto host = std::make_shared<PCIHost>(PCIHost::Options{
      .trace = trace, .traceMisses = machine.settings().tracePCIMiss, .exitStats = machine.settings().exitStats ? &machine.exitStats() : nullptr});
  auto lines = std::make_shared<SharedINTxLines>();
  std::weak_ptr<HVMachine> weakMachine = in.machine;
  made.intxLines = lines;

  auto add = [&](SlotDevice d) {
    if (d.msix) {
      d.msix->setSender([weakMachine](uint64_t address, uint32_t data) {
        if (auto m = weakMachine.lock()) m->interrupts().sendMSI(address, data);
      });
    }
    const int slot = d.slot;
    host->add(d.function, slot, [weakMachine, lines, slot, spi = PCIHost::irq(slot, 1)](bool level) {
      lines->set(spi, slot, level, [&](uint32_t s, bool l) {
        if (auto m = weakMachine.lock()) m->interrupts().setSPI(s, l);
      });
    });
    std::weak_ptr<PCIHost> weakHost = host;
    d.routeINTx([weakHost, slot](bool level) {
      if (auto h = weakHost.lock()) h->setINTx(slot, level);
    });
    made.functions.push_back(d.function);
    if (d.afterAdd) d.afterAdd();
    if (!d.log.empty()) base::logLine(d.log);
  };

  // Slot order of the plan: ISO devices, disk, second ISO, USB, network, GPU, render-only GPU,
  // serial, file system, audio, paravirtual display.
  if (in.isoPath) {
    refuseFolderImage(*in.isoPath);
    using Bus = BoardSpec::ISOBus;
    if (in.isoBus != Bus::ahci) {
      // Read-only: never warmed.
      auto iso = std::make_shared<NVMeController>(
          DiskImage::open(*in.isoPath, {.blockSize = 2048, .readOnly = true}), machine,
          NVMeController::Config{.msix = msix, .asyncIO = in.storage.asyncIO, .trace = trace,
                                 .serial = NVMeController::serialFor(*in.isoPath, VirtMap::PCISlot::isoNVMe)});
      iso->setGrantedQueues(in.storage.nvmeQueues);
      add(nvme(VirtMap::PCISlot::isoNVMe, std::move(iso)));
    }
    if (in.isoBus != Bus::nvme) {
      add(ahci(in.isoBus == Bus::ahci ? VirtMap::PCISlot::isoNVMe : VirtMap::PCISlot::isoAHCI,
               std::make_shared<AHCIController>(DiskImage::openISO(*in.isoPath), machine, AHCIController::Config{trace})));
    }
  }
  if (in.disk) {
    const std::string& path = in.disk->path;
    const int64_t gigabytes = in.disk->sizeGB;
    const bool readOnly = in.disk->readOnly;
    refuseFolderImage(path);
    // A read-only disk is never created: the open below names the missing image instead.
    if (!readOnly) {
      if (struct stat st; ::lstat(path.c_str(), &st) != 0 && errno == ENOENT && gigabytes >= 1) {
        // A mistyped path would otherwise boot from an empty disk without a word.
        base::logInfo(base::LogTag::disk, path + " missing: creating an empty sparse disk of " +
                                              std::to_string(gigabytes) + " GB");
      }
      SparseDisk::create(path, gigabytes);
    }
    auto disk = std::make_shared<NVMeController>(
        DiskImage::open(path, {.blockSize = 512, .readOnly = readOnly, .cloneWarmup = in.storage.cloneWarmup}), machine,
        NVMeController::Config{.msix = msix, .asyncIO = in.storage.asyncIO, .trace = trace,
                               .serial = NVMeController::serialFor(path, VirtMap::PCISlot::disk)});
    disk->setGrantedQueues(in.storage.nvmeQueues);
    add(nvme(VirtMap::PCISlot::disk, std::move(disk)));
  }
  if (in.iso2) {
    add(ahci(VirtMap::PCISlot::iso2,
             std::make_shared<AHCIController>(DiskImage::openISO(*in.iso2), machine, AHCIController::Config{trace})));
  }
  if (in.usb) {
    // The input-to-present latency is measured only while the display's measurements are on.
    if (in.measuresInput && shown.vdisplay) {
      std::weak_ptr<VDisplayPCI> display = shown.vdisplay;
      in.usb->setOnHostInput([display] {
        if (auto d = display.lock()) d->noteHostInput();
      });
    }
    add(xhci(in.usb));
  }
  if (in.network.fd) {
    std::vector<uint8_t> mac = in.mac.value_or(std::vector<uint8_t>{});
    if (mac.empty()) {
      mac = VirtioNet::defaultMAC(in.disk ? std::optional<std::string>(in.disk->path) : std::nullopt);
    }
    auto net = VirtioNet::make(mac, *in.network.fd, machine, msix);
    SlotDevice d = virtio(VirtMap::PCISlot::network, net, [&](const char*) {
      return "[virtio-net pci slot 7 mac " + VirtioNet::macText(mac) + "]";
    });
    d.afterAdd = [net] { net->start(); };
    add(std::move(d));
  }
  if (shown.gpu) {
    const auto size = shown.gpu->preferredSize();
    add(virtio(VirtMap::PCISlot::gpu, shown.gpu, [&, width = size.first, height = size.second](const char* irq) {
      return "[virtio-gpu pci slot 6 " + std::to_string(width) + "x" + std::to_string(height) +
             " mod=" + UEFIDisplayModes::rawValue(shown.mode) + irq + "]";
    }));
  }
  if (shown.renderGPU) {
    add(virtio(VirtMap::PCISlot::renderGPU, shown.renderGPU, [&](const char* irq) {
      return std::string("[virtio-gpu pci slot 13 render-only gpu3d=") +
             (shown.renderGPU->gpu3d() ? "true" : "false") + irq + "]";
    }));
  }
  if (in.serial) {
    add(virtio(VirtMap::PCISlot::serial, in.serial, [](const char* irq) {
      return std::string("[virtio-serial pci slot 9 port ") + VirtioSerialPCI::agentPortName + irq + "]";
    }));
  }
  if (in.virtioFS) {
    std::string shares;
    for (const auto& share : in.virtioFS->fs()->shares()) {
      if (!shares.empty()) shares += ",";
      shares += share->name() + (share->readOnly() ? "(ro)" : "");
    }
    add(virtio(VirtMap::PCISlot::fileSystem, in.virtioFS, [&](const char* irq) {
      return "[virtio-fs pci slot 10 tag " + in.virtioFS->tag() + " shares " + shares + irq + "]";
    }));
  }
  if (in.audio) {
    auto audio = in.audio;
    audio->setIsPaused([weakMachine] {
      auto m = weakMachine.lock();
      return m && m->isPaused();
    });
    if (auto msi = audio->msi()) {
      msi->setSender([weakMachine](uint64_t address, uint32_t data) {
        if (auto m = weakMachine.lock()) m->interrupts().sendMSI(address, data);
      });
    }
    auto raw = audio.get();
    add({VirtMap::PCISlot::audio, audio, nullptr, [raw](std::function<void(bool)> f) { raw->setOnIRQChange(std::move(f)); }, nullptr,
         "[hda pci slot 11 " + toString(in.audioMode) + (audio->msi() ? " msi" : " intx") +
             "]"});
  }
  if (shown.vdisplay) {
    auto display = shown.vdisplay;
    const auto [width, height] = display->preferredSize();
    auto raw = display.get();
    add({VirtMap::PCISlot::vdisplay, display, display->msix(), [raw](std::function<void(bool)> f) { raw->onIRQChange = std::move(f); },
         nullptr,
         "[vdisplay pci slot 12 1af4:10f7 " + std::to_string(width) + "x" + std::to_string(height) +
             irqWord(display->msix()) + (display->cursorSupported() ? " cursor" : "") + "]"});
  }

  machine.attach(host);
  machine.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
  if (auto w64 = PCIHost::mmio64Window(machine.ramBase() + static_cast<uint64_t>(machine.ramSize()))) {
    machine.attach(std::make_shared<PCIMemoryWindow>(*host, w64->base, w64->size));
  }
  made.host = host;
  return host;
}

}  // namespace davoz::UEFIDeviceSet
