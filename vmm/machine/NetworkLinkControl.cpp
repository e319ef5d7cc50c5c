/*
 * Collects switchable links in list order; a device that is itself a link is not also asked as a
 * carrier, and a null entry matches neither cast and is skipped.
 */
#include "vmm/machine/NetworkLinkControl.h"

#include "vmm/machine/MMIODevice.h"

namespace davoz {

std::vector<std::shared_ptr<NetworkLinkControl>> NetworkLinkControl::linksAmong(
    std::span<const std::shared_ptr<MMIODevice>> devices) {
  std::vector<std::shared_ptr<NetworkLinkControl>> links;
  for (const auto& device : devices) {
    if (auto link = std::dynamic_pointer_cast<NetworkLinkControl>(device)) {
      links.push_back(std::move(link));
    } else if (auto* carrier = dynamic_cast<NetworkLinkCarrier*>(device.get())) {
      for (auto& fnLink : carrier->networkLinks()) links.push_back(std::move(fnLink));
    }
  }
  return links;
}

}  // namespace davoz
