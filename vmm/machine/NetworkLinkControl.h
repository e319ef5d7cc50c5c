#pragma once
// A network card whose link the host can take down and up (the link pulse after a resume). The
// machine finds them among its devices; the cards live above it.

namespace davoz {

class NetworkLinkControl {
 public:
  virtual ~NetworkLinkControl() = default;
  virtual void setLinkUp(bool up) = 0;
  virtual bool isLinkUp() const = 0;
};

}  // namespace davoz
