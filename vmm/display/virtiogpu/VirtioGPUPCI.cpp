/*
 * Builds the description of a VirtioGPU as a PCI device: class, subsystem, layout, interrupt
 * vectors and shared-memory BAR. With tracing on, it also creates an access trace, ties it to the
 * GPU's bring-up callback, and hooks BAR and configuration accesses to it.
 */
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"

#include <cstdio>
#include <memory>
#include <string>

#include "vmm/display/virtiogpu/GPUAccessTrace.h"

namespace davoz {

VirtioPCIPlacement VirtioGPUPCI::placement(VirtioGPU& gpu, const VirtioGPUSettings& settings, bool msix,
                                           uint32_t classCode) {
  const VirtioPCILayout layout = settings.layout;
  VirtioPCIPlacement p;
  p.classCode = classCode;
  p.msixVectors = msix ? 3 : 0;
  p.layout = layout;
  // The same switch names the transport's own lines (interrupts, a deferred display change).
  if (settings.traceVirtio) p.traceTag = base::LogTag::traceGPU;
  // Either condition is enough for the render subsystem, so a GPU with a 3D layer gets it even
  // when it also drives a display.
  p.subsystem = gpu.renderOnly() || gpu.gpu3d() ? renderSubsystem : displaySubsystem;
  // The shift drops the programming interface byte: class 0x030000 gives 0x0300 and matches, while
  // 0x038000 gives 0x0380 and does not.
  p.memoryDecodeAlwaysOn = (classCode >> 8) == 0x0300 && settings.bootDecode;
  p.capabilityChainDescending = layout == VirtioPCILayout::qemu;
  // The GPU's name in exit statistics on PCI, as it has always been.
  p.typeName = "VirtioGPUPCI";
  p.sharedMemoryBAR = hostVisibleBAR;
  p.transportRecordName = "virtio-gpu taşıma";

  if (!settings.traceVirtio) return p;  // untraced, the doorbell path calls nothing
  // The trace follows the driver's bring-up: it stops at the first scan-out and starts again at
  // a device reset.
  auto traced = std::make_shared<GPUAccessTrace>(true, gpu.clock());
  GPUAccessTrace& trace = *traced;
  gpu.setOnBringUp([traced](bool starting, const std::string& reason) { traced->setArmed(starting, reason); });
  const int regs = VirtioPCITransport::regsBARFor(layout);
  // These options serve only to work out the BAR sizes for the trace's opening note, so they have
  // to agree with the placement above.
  VirtioPCITransport::Options o;
  o.numQueues = 2;
  o.maxQueueSize = VirtioGPU::maxQueue;
  o.configSize = 16;
  o.msixVectors = p.msixVectors;
  o.noMSIX = !msix;
  o.layout = layout;
  if (const auto& layer = gpu.gpu3d(); layer && layer->config().hostVisibleBytes != 0) {
    o.extraBAR = hostVisibleBAR;
    o.extraBARSize = static_cast<uint32_t>(layer->config().hostVisibleBytes);
    o.extraBAR64 = layer->config().hostVisibleBAR64;
    o.extraCapability = std::make_shared<VirtioSharedMemoryCap>(hostVisibleBAR, layer->config().hostVisibleBytes,
                                                                VirtioGPU::hostVisibleRegion);
  }
  std::string bars;
  // Sizes are listed as quoted hex: 4096 and 16384 would read "1000", "4000".
  for (uint32_t size : VirtioPCITransport::barSizesFor(o)) {
    char part[16];
    std::snprintf(part, sizeof part, "%x", size);
    bars += std::string(bars.empty() ? "" : ", ") + "\"" + part + "\"";
  }
  char cls[16];
  std::snprintf(cls, sizeof cls, "%x", classCode);
  trace.note(std::string("layout=") + (layout == VirtioPCILayout::compact ? "compact" : "qemu") +
             " regsBAR=" + std::to_string(regs) + " bars=[" + bars + "] msix=" + (msix ? "true" : "false") +
             " deferConfigIRQ=" + (settings.earlyConfigIRQ ? "false" : "true") + " class=" + cls);
  // The register BAR number and the MSI-X choice are captured by value, because the hook runs
  // after this function has returned.
  p.onBARAccess = [t = traced, regs, msix](int bar, uint64_t offset, int size, uint64_t value, bool write) {
    if (write) t->barWrite(bar, offset, size, value, regs, msix);
    else t->barRead(bar, offset, size, value, regs, msix);
  };
  p.onConfigAccess = [t = traced](int reg, int size, uint64_t value, bool write,
                         const std::vector<std::shared_ptr<PCICapability>>& capabilities) {
    t->configAccess(reg, size, value, write, capabilities);
  };
  return p;
}

}  // namespace davoz
