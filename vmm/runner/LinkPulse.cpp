/*
 * Decides whether a resume pulses the network links, and performs the pulse as an immediate
 * link-down followed by a delayed link-up on the queue.
 */
#include "vmm/runner/LinkPulse.h"

namespace davoz::LinkPulse {

bool shouldPulse(SuspendSettings::LinkPulse setting, bool agentPresent) {
  switch (setting) {
    case SuspendSettings::LinkPulse::never: return false;
    case SuspendSettings::LinkPulse::always: return true;
    case SuspendSettings::LinkPulse::withoutAgent: break;
  }
  return !agentPresent;
}

int pulse(std::vector<std::shared_ptr<NetworkLinkControl>> links, double downFor,
          base::SerialQueue& queue, std::function<void()> done) {
  if (links.empty()) {
    if (done) done();
    return 0;
  }
  for (auto& link : links) link->setLinkUp(false);
  // Must be read before the capture below moves the vector away, after which its size no longer
  // tells the number of links.
  const int count = static_cast<int>(links.size());
  // The work item keeps the links and the callback alive until it has run.
  queue.asyncAfter(downFor, [links = std::move(links), done = std::move(done)] {
    for (auto& link : links) link->setLinkUp(true);
    if (done) done();
  });
  return count;
}

}  // namespace davoz::LinkPulse
