#pragma once
// The virtio-gpu PCI function's own switches, read once from the runner's settings and handed
// to VirtioGPU::make; the 3D layer's travel inside.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vmm/display/EDID.h"
#include "vmm/gpu3d/GPU3DSettings.h"
#include "vmm/virtio/core/VirtioPCILayout.h"

namespace davoz {

struct VirtioGPUSettings {
  // "HV_GPU_LAYOUT": "compact" in any letter case gives compact, anything else qemu.
  VirtioPCILayout layout = VirtioPCILayout::qemu;
  bool bootDecode = true;        // "HV_GPU_BOOT_DECODE" is not "0"
  bool blob = false;             // "HV_GPU_BLOB" is "1" (used without 3D)
  double statsInterval = 0;      // "HV_GPU_STATS" seconds, the whole text a decimal; else 0
  bool earlyConfigIRQ = false;   // "HV_GPU_EARLY_CONFIG_IRQ" is "1"
  bool traceVirtio = false;      // "HV_TRACE_VIRTIO" is "1"
  bool commandLog = false;       // "HV_TRACE" is present or "HV_TRACE_VIRTIO" is "1"
  // "HV_EDID_NATIVE": the native panel size when usable (the device still applies its cap);
  // `edidNativeGiven` says the variable was there at all, even empty or unusable.
  std::optional<EDID::Size> edidNative;
  bool edidNativeGiven = false;
  bool split3D = false;  // "HV_GPU3D_SPLIT" is "1": 3D on a second, render-only function
  GPU3DSettings gpu3d;
  bool operator==(const VirtioGPUSettings&) const = default;

  static VirtioPCILayout parseLayout(const std::string& text);
  // The size the GPU's cursor queue starts and resets at: 16 for the qemu layout, whose drivers
  // expect it, the full 256 otherwise.
  static constexpr uint32_t qemuCursorQueue = 16;
  uint32_t cursorQueueSize() const;
  // The whole text as a decimal floating-point number; 0 for anything else.
  static double parseStatsInterval(const std::string& text);

  // 3D on a second, render-only function: the split asked for and 3D on.
  bool isSplit3D() const { return split3D && gpu3d.enabled; }
  // The display function's settings: without 3D when split.
  VirtioGPUSettings forDisplayFunction() const;
  // The native panel size taken from the host screen, unless the settings name one.
  void useHostNativeSize(EDID::Size hostPixels);
};

}  // namespace davoz
