#pragma once
// The guest display as seamless mode sizes it: the display quality preset, the guest pixels per
// host point it gives a backing scale, the paravirtual display device whose preferred size
// follows the seamless size, and the presenter the window shows. The runner's seamless links
// play it; a run without the paravirtual display has neither device nor presenter.
//
// Main thread.
#include <memory>

#include "vmm/display/policies/DisplayQuality.h"

namespace davoz {
class VDisplayPCI;
class VDisplayPresenter;
}  // namespace davoz

namespace pivla {

class CoherenceDisplay {
 public:
  virtual ~CoherenceDisplay() = default;
  virtual davoz::DisplayQuality quality() const = 0;
  virtual double guestScale(double backing) const = 0;
  virtual std::shared_ptr<davoz::VDisplayPCI> vdisplay() const = 0;
  virtual std::shared_ptr<davoz::VDisplayPresenter> presenter() const = 0;
};

}  // namespace pivla
