#pragma once
// A board device that carries devices of its own behind it (the PCI host bridge). The machine
// reaches them through this for its suspend topology and its network links without knowing the
// bus they sit on.
#include <memory>
#include <string>
#include <vector>

#include "vmm/machine/NetworkLinkControl.h"

namespace davoz {

class FunctionHost : public NetworkLinkCarrier {
 public:
  virtual ~FunctionHost() = default;
  // The carried devices in a stable order, as one line of the suspend image's topology.
  virtual std::string snapshotTopology() const = 0;
  // networkLinks gives the carried devices whose link can be switched, in the same order.
};

}  // namespace davoz
