#pragma once
// The guest display as a test sets it up: a quality preset whose guest scale the preset gives
// (or the backing scale itself), and the paravirtual display device and presenter the test made,
// if any.
#include <memory>

#include "pivla/seamless/CoherenceDisplay.h"

namespace pivla {

class FakeCoherenceDisplay : public CoherenceDisplay {
 public:
  davoz::DisplayQuality quality() const override { return preset; }
  double guestScale(double backing) const override { return scaleIsBacking ? backing : preset.guestScale(backing); }
  std::shared_ptr<davoz::VDisplayPCI> vdisplay() const override { return device; }
  std::shared_ptr<davoz::VDisplayPresenter> presenter() const override { return shown; }

  davoz::DisplayQuality preset = davoz::DisplayQuality::quality;
  // One guest pixel per backing pixel, whatever the preset.
  bool scaleIsBacking = false;
  std::shared_ptr<davoz::VDisplayPCI> device;
  std::shared_ptr<davoz::VDisplayPresenter> shown;
};

}  // namespace pivla
