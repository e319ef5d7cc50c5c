#pragma once
// The PCI virtio GPU's blob scan-out in the window: each scan-out frame is copied on the GPU
// straight from guest memory into a presenter surface (no CPU copy), and the window's display
// link paces the device's page flips at the display's refresh.
//
// Threads: set-up and the display link on the main thread; the zero-copy present on the device
// thread; blit completions on the blitter's thread; ticks on the "pivla.vsync" queue, so the
// device's vsyncTick never runs concurrently with itself.
#include <map>
#include <memory>
#include <string>

#include "pivla/settings/WindowSettings.h"
#include "platform/runloop/DisplayLink.h"
#include "vmm/machine/HVPerf.h"
#include "vmm/display/vdisplay/FrameSurfacePresenter.h"
#include "vmm/display/vdisplay/MetalScanoutBlitter.h"
#include "vmm/display/vdisplay/VsyncTicker.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"

namespace pivla {

class BootSplashSlot;
class PreviewWriters;

// Feeds the window's display link to a vsync ticker.
class VsyncDisplayLink {
 public:
  explicit VsyncDisplayLink(std::shared_ptr<davoz::VsyncTicker> ticker);
  ~VsyncDisplayLink();
  void step(runloop::DisplayLink& link);
  const std::shared_ptr<davoz::VsyncTicker>& ticker() const { return ticker_; }

 private:
  std::shared_ptr<davoz::VsyncTicker> ticker_;
  std::shared_ptr<runloop::DisplayLink> link_;
};

namespace GuestWindow {

// Nothing unless `gpu` has a 3D part or blob 2D scan-out. Zero copy when a presenter exists and
// the settings allow it (and a GPU blitter can be made); vsync when they ask for it, then the
// answer is the display link the caller keeps for the process. Frames shown zero copy are offered
// to `previews` (none: no pictures) and to the boot splash in `splash` (none: no splash). Frames,
// GPU copies and vsync ticks are timed into `perf` (none: not timed), which outlives the link.
std::shared_ptr<VsyncDisplayLink> setupScanout(const std::shared_ptr<davoz::FrameSurfacePresenter>& presenter,
                                               const std::shared_ptr<davoz::VirtioGPU>& gpu,
                                               const WindowSettings::Presenter& settings,
                                               std::shared_ptr<PreviewWriters> previews,
                                               std::shared_ptr<BootSplashSlot> splash,
                                               davoz::HVPerf::Counters* perf = nullptr);

// The device's scan-out callback body (device thread): whether the frame was taken.
bool presentScanoutBlob(const davoz::VirtioGPU::ScanoutBlobFrame& frame,
                        const std::shared_ptr<davoz::FrameSurfacePresenter>& presenter,
                        const std::shared_ptr<davoz::MetalScanoutBlitter>& blitter,
                        const std::shared_ptr<PreviewWriters>& previews,
                        const std::shared_ptr<BootSplashSlot>& splash,
                        davoz::HVPerf::Counters* perf = nullptr);

}  // namespace GuestWindow
}  // namespace pivla
