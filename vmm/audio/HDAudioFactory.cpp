// The machine assembly's way to build the sound card: a host engine with the rings the
// settings' mode calls for, and the controller that keeps it alive.
#include "vmm/audio/AudioHost.h"
#include "vmm/audio/AudioSettings.h"
#include "vmm/audio/HDAudioController.h"

namespace davoz {

std::shared_ptr<HDAudioController> HDAudioController::make(const AudioSettings& settings, GuestMemory& memory,
                                                           bool msi, PCIInterrupts interrupts) {
  if (settings.mode == AudioMode::off) return nullptr;
  auto host = AudioHost::make(settings.mode, settings.host);
  auto controller = std::make_shared<HDAudioController>(memory, host->outRing(), host->inRing(),
                                                        msi, true, base::HostClock::shared(), settings.trace,
                                                        std::move(interrupts));
  controller->setHost(host);
  std::weak_ptr<AudioHost> weak = host;
  controller->setOnOutputDemand([weak](bool demand) {
    if (auto h = weak.lock()) h->setOutputDemand(demand);
  });
  host->start();
  return controller;
}

}  // namespace davoz
