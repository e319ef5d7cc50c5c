#pragma once
// Tells the guest the effective reduce-effects value (the guest-effects message of its agent).
// The run plays it over its agent bridge, which may not be there yet; the display settings call it
// at each change of the quality or the effects switch.
//
// Main thread.
namespace pivla {

class GuestEffects {
 public:
  virtual ~GuestEffects() = default;
  virtual void sendGuestEffects() = 0;
};

}  // namespace pivla
