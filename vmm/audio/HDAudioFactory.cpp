// The machine assembly's way to build the sound card: the audio mode from the environment, a
// host engine with the rings the mode calls for, and the controller that keeps it alive.
#include "vmm/audio/AudioHost.h"
#include "vmm/audio/HDAudioController.h"

namespace davoz {

std::shared_ptr<HDAudioController> HDAudioController::fromEnvironment(
    const std::map<std::string, std::string>& environment, GuestMemory& memory, bool msi) {
  AudioMode mode = AudioModes::fromEnvironment(environment);
  if (mode == AudioMode::off) return nullptr;
  auto host = AudioHost::make(mode);
  auto controller = std::make_shared<HDAudioController>(memory, host->outRing(), host->inRing(),
                                                        msi, true);
  controller->setHost(host);
  std::weak_ptr<AudioHost> weak = host;
  controller->setOnOutputDemand([weak](bool demand) {
    if (auto h = weak.lock()) h->setOutputDemand(demand);
  });
  host->start();
  return controller;
}

}  // namespace davoz
