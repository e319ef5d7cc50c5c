#pragma once
// Takes a resumed guest's network links down for a moment and up again, so that the guest
// notices a link change, renews its DHCP lease and resynchronises its clock.
//
// Threads: links go down on the caller's thread and up on the given queue; each device
// serialises setLinkUp with its own lock.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "vmm/runner/SuspendSettings.h"
#include "vmm/virtio/VirtioNetCore.h"

namespace davoz::LinkPulse {

inline constexpr double defaultDownFor = 1.5;

// Whether a resume pulses the links: as the setting says, or by default only when no guest agent
// is present.
bool shouldPulse(SuspendSettings::LinkPulse setting, bool agentPresent);

// Sets every link down now and up again after downFor seconds on the queue, then calls done.
// Returns the number of links; with none, done runs at once on the calling thread.
int pulse(std::vector<std::shared_ptr<NetworkLinkControl>> links, double downFor,
          base::SerialQueue& queue, std::function<void()> done);

}  // namespace davoz::LinkPulse
