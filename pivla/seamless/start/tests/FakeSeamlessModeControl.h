#pragma once
// Seamless mode's controller as the start tests script it: its state as set, and every start,
// stop, keeper and failure-banner removal recorded.
#include <utility>
#include <vector>

#include "pivla/seamless/start/SeamlessModeControl.h"

namespace pivla::seamless {

class FakeSeamlessModeControl : public SeamlessModeControl {
 public:
  bool active() const override { return isActive; }
  bool starting() const override { return isStarting; }
  std::optional<ExitReason> lastExitReason() const override { return lastExit; }
  void start() override { ++starts; }
  void stop(ExitReason reason, bool notifyGuest) override { stops.emplace_back(reason, notifyGuest); }
  void keepWindowHiddenOnAgentLoss(std::weak_ptr<const HiddenWindowKeeper> k) override { keeper = std::move(k); }
  void removeFailureBanner() override { ++failureBannerRemovals; }
  bool holdsSavedPresentation() const override { return savedPresentation; }

  bool isActive = false, isStarting = false;
  std::optional<ExitReason> lastExit;
  int starts = 0;
  std::vector<std::pair<ExitReason, bool>> stops;
  std::weak_ptr<const HiddenWindowKeeper> keeper;
  int failureBannerRemovals = 0;
  bool savedPresentation = false;
};

}  // namespace pivla::seamless
