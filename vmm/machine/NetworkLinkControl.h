#pragma once
// A network card whose link the host can take down and up (the link pulse after a resume). The
// cards live above the machine and are found among its devices.
#include <memory>
#include <span>
#include <vector>

namespace davoz {

class MMIODevice;

class NetworkLinkControl {
 public:
  virtual ~NetworkLinkControl() = default;
  virtual void setLinkUp(bool up) = 0;
  virtual bool isLinkUp() const = 0;

  // The devices among `devices` whose link can be switched, in list order, a carrier's (the PCI
  // host's in its slot order, a bus window's device) where it stands.
  static std::vector<std::shared_ptr<NetworkLinkControl>> linksAmong(
      std::span<const std::shared_ptr<MMIODevice>> devices);
};

// A board device that carries switchable links without being one itself: the PCI host with its
// functions, a bus window with the card it owns.
class NetworkLinkCarrier {
 public:
  virtual ~NetworkLinkCarrier() = default;
  // The carried devices whose link can be switched, in a stable order.
  virtual std::vector<std::shared_ptr<NetworkLinkControl>> networkLinks() const = 0;
};

}  // namespace davoz
