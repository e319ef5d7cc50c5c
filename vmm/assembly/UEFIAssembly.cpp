#include "vmm/assembly/UEFIAssembly.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/FileBytes.h"
#include "base/Log.h"
#include "vmm/assembly/BoardBuilder.h"
#include "vmm/assembly/BoardSlots.h"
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

std::shared_ptr<UEFIBoard> prepareUEFI(const std::shared_ptr<HVMachine>& machine, const BoardSpec& spec,
                                       const UEFIFirmware& firmware, const std::shared_ptr<FrameSink>& frames,
                                       HVPerf::Counters* perf, PL011::Sink console) {
  const std::string& codeFD = firmware.code;
  const std::optional<std::string>& varsFD = firmware.vars;
  UEFIBoard::BackEnds backEnds;
  UEFIBoard::Devices devices;
  // Every device is registered here once; the device tree and the ACPI tables describe its records.
  BoardBuilder board(machine);
  devices.console = board.console(std::move(console));

  // The window's devices: the guest sees either its GPU or the firmware framebuffer, which
  // then feeds the window.
  if (spec.display.window) {
    devices.window = MMIOFront::make(board, frames, spec.display.windowGPUOnBoard);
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
    devices.usb = board.addPCI(VirtMap::PCISlot::usb, [&](PCIInterrupts irq) {
      return std::make_shared<XHCIController>(static_cast<GuestMemory&>(*machine),
                                              spec.display.window && spec.input.usbGameDevices,
                                              machine->settings().trace, irq.intx);
    });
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
  board.add(BoardSlots::codeFlash(), [&](const DeviceRecord& at, IRQLine) {
    return std::make_shared<CodeFlashWrites>(at.base, at.size, codePages->data(), codePages);
  });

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
  devices.varsFlash = board.add(BoardSlots::varsFlash(), [&](const DeviceRecord& at, IRQLine) {
    std::shared_ptr<CFIPflash> flash;
    if (withResolution) {
      flash = std::make_shared<CFIPflash>(at.base, at.size, std::span<const uint8_t>(*withResolution), false);
    } else if (varsPages) {
      flash = std::make_shared<CFIPflash>(at.base, at.size, varsPages, false);
    } else {
      flash = std::make_shared<CFIPflash>(at.base, at.size, std::nullopt, false);
    }
    // Served as memory while in read-array mode: the firmware copies out of it with load-pair
    // instructions, whose traps carry no decodable syndrome.
    flash->setArrayMapper(
        [](uint8_t* host, uint64_t base, uint64_t size) {
          return hv_vm_map(host, base, size, HV_MEMORY_READ) == HV_SUCCESS;
        },
        [](uint64_t base, uint64_t size) { hv_vm_unmap(base, size); });
    return flash;
  });

  // 6-8. Clock, MSI frame, fw_cfg.
  board.add(BoardSlots::rtc(), [](const DeviceRecord& at, IRQLine line) {
    return std::make_shared<PL031>(at.base, [] { return std::chrono::system_clock::now(); }, std::move(line));
  });
  if (machine->hasMSI()) {
    board.add(BoardSlots::msiFrame(),
              [&](const DeviceRecord&, IRQLine) { return std::make_shared<GICMSIFrame>(machine->interrupts()); });
  }
  auto fwcfg = board.add(BoardSlots::fwCfg(), [&](const DeviceRecord& at, IRQLine) {
    return std::make_shared<FwCfg>(at.base, std::weak_ptr<GuestMemory>(machine));
  });

  // 9. The 64-bit PCI window; without one a 3D GPU must keep its host-visible region low.
  const uint64_t ramEnd = machine->ramBase() + static_cast<uint64_t>(machine->ramSize());
  const auto window64 = PCIHost::mmio64Window(ramEnd);

  // 10. Display.
  UEFIDeviceSet::Inputs in;
  in.displays = UEFIDeviceSet::selectDisplay(spec, window64.has_value(), machine, board, ramfb, *fwcfg);
  devices.gpu = in.displays.gpu;
  devices.renderGPU = in.displays.renderGPU;
  devices.vdisplay = in.displays.vdisplay;

  // 11-12. Disks and the boot-menu wait.
  in.machine = machine;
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
  in.virtioFS = VirtioFSPCI::make(spec.sharedFolders, machine->settings().traceVirtio);
  in.audio = board.addPCI(VirtMap::PCISlot::audio, [&](PCIInterrupts irq) {
    return HDAudioController::make(spec.audio, *machine, machine->hasMSI(), std::move(irq));
  });
  devices.audio = in.audio;
  in.audioMode = spec.audio.mode;
  in.usb = devices.usb;
  in.measuresInput = spec.vdisplay.stats.enabled;

  // 16. PCI.
  auto host = UEFIDeviceSet::buildPCI(in, board);
  backEnds.functions = board.functions();
  backEnds.host = host;

  // 17. ACPI.
  if (spec.firmware.acpi) {
    if (spec.firmware.powerButton) {
      board.add(BoardSlots::powerButton(), [](const DeviceRecord& at, IRQLine line) {
        return std::make_shared<GEDPowerButton>(at.base, *at.spi, std::move(line));
      });
    }
    ACPIBuilder::Config config = board.acpiConfig();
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
                                  std::nullopt, board.records(), true, machine->cpuCount());
  machine->load(dtb, machine->ramBase());
  return std::make_shared<UEFIBoard>(machine, std::move(devices), UEFIEntry{VirtMap::codeFlash, machine->ramBase()},
                                     std::move(backEnds));
}

}  // namespace davoz
