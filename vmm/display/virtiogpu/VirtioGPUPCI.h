#pragma once
// What a VirtioGPU is as a PCI function of the UEFI machine (device 0x1050): its class code, the
// display or render subsystem, MSI-X, the register layout, boot decode, the host-visible window
// of the 3D layer on BAR 2, "VirtioGPUPCI" in exit statistics and the register access trace.
#include <cstdint>

#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUSettings.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace davoz {

struct VirtioGPUPCI {
  static constexpr int hostVisibleBAR = 2;
  static constexpr uint32_t displaySubsystem = 0x1100'1AF4;
  static constexpr uint32_t renderSubsystem = 0x1110'1AF4;

  // The placement of `gpu`, made with `settings`, in their register layout: a render subsystem
  // for a render-only or 3D GPU; three vectors with `msix`; memory decode from boot for a display
  // controller (class 0x0300xx) unless the settings turn it off. With the trace on it writes the layout line and
  // keeps a register access trace that follows the GPU's bring-up (setOnBringUp).
  static VirtioPCIPlacement placement(VirtioGPU& gpu, const VirtioGPUSettings& settings, bool msix,
                                      uint32_t classCode);
};

}  // namespace davoz
