#include "vmm/machine/NetworkLinkControl.h"

#include "vmm/machine/FunctionHost.h"
#include "vmm/machine/MMIODevice.h"

namespace davoz {

std::vector<std::shared_ptr<NetworkLinkControl>> NetworkLinkControl::linksAmong(
    std::span<const std::shared_ptr<MMIODevice>> devices) {
  std::vector<std::shared_ptr<NetworkLinkControl>> links;
  for (const auto& device : devices) {
    if (auto link = std::dynamic_pointer_cast<NetworkLinkControl>(device)) {
      links.push_back(std::move(link));
    } else if (auto* host = dynamic_cast<FunctionHost*>(device.get())) {
      for (auto& fnLink : host->networkLinks()) links.push_back(std::move(fnLink));
    }
  }
  return links;
}

}  // namespace davoz
