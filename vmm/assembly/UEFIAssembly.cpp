#include "vmm/assembly/UEFIAssembly.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/FileBytes.h"
#include "base/Log.h"
#include "vmm/assembly/BoardConsole.h"
#include "vmm/assembly/CodeFlashWrites.h"
#include "vmm/assembly/UEFIDeviceSet.h"
#include "vmm/assembly/UEFIVarStore.h"
#include "vmm/machine/ACPILoader.h"
#include "vmm/machine/FDTBuilder.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/machine/GEDPowerButton.h"
#include "vmm/machine/GICMSIFrame.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/HostPages.h"
#include "vmm/machine/PL031.h"
#include "vmm/machine/VirtioMMIODevice.h"

namespace davoz {

namespace {

constexpr uint64_t kRTCBase = VirtMap::rtc;
constexpr uint64_t kFwCfgBase = VirtMap::fwCfg;
constexpr uint64_t kPowerButtonBase = VirtMap::powerButton;
constexpr uint32_t kPowerButtonSPI = VirtMap::SPI::powerButton;

// The ACPI description of the board whose devices `records` lists; the GIC from the map.
ACPIBuilder::Config acpiConfig(const DeviceRecords& records, int cpus, std::optional<MemoryWindow> window64) {
  using Kind = DeviceRecord::Kind;
  namespace R = DeviceRecordList;
  const auto redistSize = static_cast<uint32_t>(HVMachine::redistributorStride() * cpus);
  const DeviceRecord console = R::first(records, Kind::console).value_or(DeviceRecord{});
  ACPIBuilder::Config config(cpus, R::virtioTransports(records), VirtMap::gicDist, VirtMap::gicRedist, redistSize,
                             console.base, console.spi.value_or(0));
  if (const auto virtio = R::first(records, Kind::virtioMMIO)) config.virtioMMIOSize = static_cast<uint32_t>(virtio->size);
  if (const auto msi = R::first(records, Kind::msiFrame)) {
    config.gicMSIFrame = ACPIBuilder::GICMSIFrame{msi->base, static_cast<uint16_t>(msi->spi.value_or(0)),
                                                  static_cast<uint16_t>(VirtMap::msiIntidCount)};
  }
  if (const auto pci = R::first(records, Kind::pciHost)) {
    // One MiB of configuration space per bus.
    config.pci = ACPIBuilder::PCIInfo(pci->base, static_cast<int>(pci->size >> 20), PCIHost::mmioBase,
                                      PCIHost::mmioSize, pci->spi.value_or(0), window64);
  }
  if (const auto button = R::first(records, Kind::powerButton)) {
    config.powerButton = MMIOTransport{button->base, button->spi.value_or(0)};
  }
  return config;
}


}  // namespace

std::shared_ptr<UEFIBoard> prepareUEFI(const std::shared_ptr<HVMachine>& machine, const BoardSpec& spec,
                                       const UEFIFirmware& firmware, const std::shared_ptr<FrameSink>& frames,
                                       HVPerf::Counters* perf, PL011::Sink console) {
  const std::string& codeFD = firmware.code;
  const std::optional<std::string>& varsFD = firmware.vars;
  UEFIBoard::BackEnds backEnds;
  UEFIBoard::Devices devices;
  // What the device tree and the ACPI tables describe: a record for each device as it is attached.
  DeviceRecords records;
  auto attachRecorded = [&](DeviceRecord::Kind kind, const std::shared_ptr<MMIODevice>& device,
                            std::optional<uint32_t> spi = std::nullopt) {
    machine->attach(device);
    records.push_back(recordOf(kind, *device, spi));
  };
  devices.console = BoardConsole::attach(machine, std::move(console));
  records.push_back(BoardConsole::record(*devices.console));
  // Made before the PCI devices, which are made with their slots' interrupts; attached by buildPCI
  // only when some device sits on it.
  const auto pciHost = UEFIDeviceSet::makePCIHost(*machine);

  // The window's devices: the guest sees either its GPU or the firmware framebuffer, which
  // then feeds the window.
  if (spec.display.window) {
    devices.window = MMIOFront::make(machine, frames, spec.display.windowGPUOnBoard);
    records.insert(records.end(), devices.window.attached.begin(), devices.window.attached.end());
    if (!spec.display.windowGPUOnBoard) {
      devices.ramfb = std::make_shared<Ramfb>(
          std::weak_ptr<GuestMemory>(machine),
          Ramfb::Options{.changeDetection = !machine->settings().framebufferAlways,
                         .trace = machine->settings().trace,
                         .perf = perf});
      if (frames) devices.ramfb->setFrameSink(frames);
      devices.ramfb->startScanning(30);
    }
  }
  // Without a window the command-line tool still types through the USB keyboard; the game
  // devices come only with a window.
  if (spec.input.usb) {
    devices.usb = std::make_shared<XHCIController>(static_cast<GuestMemory&>(*machine),
                                                   spec.display.window && spec.input.usbGameDevices,
                                                   machine->settings().trace, pciHost->intxLine(VirtMap::PCISlot::usb));
  }
  const auto& ramfb = devices.ramfb;

  // 1-2. The firmware code: erased flash with the image at its start, executed in place.
  std::shared_ptr<HostPages> codePages;
  if (firmware.images && firmware.images->code && firmware.images->code->size() == VirtMap::flashSize) {
    codePages = firmware.images->code;
  } else {
    codePages = HostPages::erasedFlashFromFile(codeFD, VirtMap::flashSize, nullptr, HostPages::Longer::cut);
    if (!codePages && errno == ENOMEM) throw HVError::guest("flash belleği ayrılamadı");
    if (!codePages) throw HVError::guest("UEFI kodu okunamadı: " + codeFD);
  }
  if (hv_return_t r = hv_vm_map(codePages->data(), VirtMap::codeFlash, VirtMap::flashSize,
                                HV_MEMORY_READ | HV_MEMORY_EXEC);
      r != HV_SUCCESS) {
    throw HVError::hv("hv_vm_map(flash)", r);
  }
  // The device holds the pages: they go with the machine, after its VM (and so the mapping) is gone.
  auto codeFlash = std::make_shared<CodeFlashWrites>(VirtMap::codeFlash, VirtMap::flashSize, codePages->data(), codePages);
  attachRecorded(DeviceRecord::Kind::flash, codeFlash);

  // 3-5. The variable store, with the chosen resolution written in before the firmware sees it.
  // Missing or unreadable: an erased flash. The store's pages become the flash's own unless the
  // resolution has to be written in.
  std::shared_ptr<HostPages> varsPages;
  uint64_t varsBytes = VirtMap::flashSize;
  if (firmware.images) {
    varsPages = firmware.images->vars;
  } else if (varsFD) {
    varsPages = HostPages::erasedFlashFromFile(*varsFD, VirtMap::flashSize, &varsBytes, HostPages::Longer::cut);
  }
  if (varsPages && varsPages->size() != VirtMap::flashSize) varsPages.reset();
  std::optional<std::span<const uint8_t>> vars;
  if (varsPages) vars = std::span<const uint8_t>(varsPages->data(), varsBytes);
  std::optional<std::vector<uint8_t>> withResolution;
  if (vars) {
    if (const auto& res = spec.firmware.resolution) {
      try {
        withResolution = UEFIVarStore::settingPlatformConfig(*vars, res->width, res->height);
        base::logInfo(base::LogTag::uefi,
                      "çözünürlük (PlatformConfig): " + std::to_string(res->width) + "x" +
                          std::to_string(res->height));
      } catch (const UEFIVarStore::Error& e) {
        base::logInfo(base::LogTag::uefi, std::string("UYARI: PlatformConfig yazılamadı: ") +
                                              UEFIVarStore::toString(e.failure));
      }
    }
  }
  std::shared_ptr<CFIPflash> flash;
  if (withResolution) {
    flash = std::make_shared<CFIPflash>(VirtMap::varsFlash, VirtMap::flashSize,
                                        std::span<const uint8_t>(*withResolution), false);
  } else if (varsPages) {
    flash = std::make_shared<CFIPflash>(VirtMap::varsFlash, VirtMap::flashSize, varsPages, false);
  } else {
    flash = std::make_shared<CFIPflash>(VirtMap::varsFlash, VirtMap::flashSize, std::nullopt, false);
  }
  // Served as memory while in read-array mode: the firmware copies out of it with load-pair
  // instructions, whose traps carry no decodable syndrome.
  flash->setArrayMapper(
      [](uint8_t* host, uint64_t base, uint64_t size) {
        return hv_vm_map(host, base, size, HV_MEMORY_READ) == HV_SUCCESS;
      },
      [](uint64_t base, uint64_t size) { hv_vm_unmap(base, size); });
  attachRecorded(DeviceRecord::Kind::flash, flash);
  devices.varsFlash = flash;

  // 6-8. Clock, MSI frame, fw_cfg.
  attachRecorded(DeviceRecord::Kind::rtc,
                 std::make_shared<PL031>(kRTCBase, [] { return std::chrono::system_clock::now(); }));
  if (machine->hasMSI()) {
    attachRecorded(DeviceRecord::Kind::msiFrame, std::make_shared<GICMSIFrame>(machine->interrupts()),
                   VirtMap::msiIntidBase);
  }
  auto fwcfg = std::make_shared<FwCfg>(kFwCfgBase, std::weak_ptr<GuestMemory>(machine));
  attachRecorded(DeviceRecord::Kind::fwCfg, fwcfg);

  // 9. The 64-bit PCI window; without one a 3D GPU must keep its host-visible region low.
  const uint64_t ramEnd = machine->ramBase() + static_cast<uint64_t>(machine->ramSize());
  const auto window64 = PCIHost::mmio64Window(ramEnd);

  // 10. Display.
  UEFIDeviceSet::Inputs in;
  in.displays = UEFIDeviceSet::selectDisplay(spec, window64.has_value(), machine, *pciHost, ramfb, *fwcfg);
  devices.gpu = in.displays.gpu;
  devices.renderGPU = in.displays.renderGPU;
  devices.vdisplay = in.displays.vdisplay;

  // 11-12. Disks and the boot-menu wait.
  in.machine = machine;
  in.host = pciHost;
  in.isoPath = spec.iso;
  in.disk = spec.disk;
  in.iso2 = spec.iso2;
  in.storage = spec.storage;
  in.isoBus = spec.isoBus;
  if (auto wait = FwCfg::bootMenuWait(spec.firmware.bootMenuWait, in.isoPath.has_value())) fwcfg->addBootMenuWait(*wait);

  // 13-15. Network, agent port, shared folders.
  in.network = UEFIDeviceSet::network(spec.network);
  in.mac = spec.network.mac;
  backEnds.vmnet = in.network.vmnet;
  if (spec.agentPort) in.serial = UEFIDeviceSet::agentSerial(*machine);
  devices.agentPort = in.serial ? in.serial->port(VirtioSerialPCI::agentPortName) : nullptr;
  in.virtioFS = VirtioFSPCI::make(spec.sharedFolders, *machine, machine->settings().traceVirtio);
  in.audio = HDAudioController::make(spec.audio, *machine, machine->hasMSI(),
                                     UEFIDeviceSet::interruptsFor(*pciHost, *machine, VirtMap::PCISlot::audio));
  devices.audio = in.audio;
  in.audioMode = spec.audio.mode;
  in.usb = devices.usb;
  in.measuresInput = spec.vdisplay.stats.enabled;

  // 16. PCI.
  auto host = UEFIDeviceSet::buildPCI(in, backEnds);
  if (host) records.push_back(recordOf(DeviceRecord::Kind::pciHost, *host, PCIHost::firstSPI));
  std::optional<MemoryWindow> pci64;
  if (host && window64) pci64 = MemoryWindow{window64->base, window64->size};

  // 17. ACPI.
  if (spec.firmware.acpi) {
    if (spec.firmware.powerButton) {
      auto button = std::make_shared<GEDPowerButton>(kPowerButtonBase, kPowerButtonSPI,
                                                     machine->interrupts().spiLine(kPowerButtonSPI));
      attachRecorded(DeviceRecord::Kind::powerButton, button, kPowerButtonSPI);
    }
    ACPIBuilder::Config config = acpiConfig(records, machine->cpuCount(), pci64);
    if (spec.firmware.edidACPI && in.displays.gpu && host) {
      const auto res = spec.firmware.resolution.value_or(UEFIVarStore::Resolution{1920, 1080});
      config.displayEDID = ACPIBuilder::DisplayEDID{
          VirtMap::PCISlot::gpu, VirtioGPU::makeEDID(static_cast<int>(res.width), static_cast<int>(res.height), 96, std::nullopt, 8'294'400)};
      base::logInfo(base::LogTag::acpi, "GFX0/DD01 _DDC EDID " + std::to_string(res.width) + "x" +
                                            std::to_string(res.height) + " (deneysel)");
    }
    ACPILoader::Output out = ACPILoader::build(config);
    fwcfg->addFile(std::string(ACPILoader::tablesFile), std::move(out.tables));
    fwcfg->addFile(std::string(ACPILoader::rsdpFile), std::move(out.rsdp));
    fwcfg->addFile(std::string(ACPILoader::loaderFile), std::move(out.loader));
  }

  // 18-19. Device tree at the start of RAM.
  auto dtb = VirtDeviceTree::make(machine->ramBase(), static_cast<uint64_t>(machine->ramSize()), firmware.cmdline,
                                  std::nullopt, records, true, pci64, machine->cpuCount());
  machine->load(dtb, machine->ramBase());
  return std::make_shared<UEFIBoard>(machine, std::move(devices), UEFIEntry{VirtMap::codeFlash, machine->ramBase()},
                                     std::move(backEnds));
}

}  // namespace davoz
