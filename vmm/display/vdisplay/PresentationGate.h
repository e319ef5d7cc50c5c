#pragma once
// Whether the runner draws guest frames: the window-visibility rule, a gate that keeps only the
// newest frame while nobody can see the window, and the App Nap policy. Plain values, used on the
// runner's main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace davoz {

template <class Frame>
class PresentationGate {
 public:
  // True: show the frame now. False: it was stashed (replacing, and counting, an older one).
  bool offer(Frame frame) {
    if (!suspended_) return true;
    if (stash_) ++dropped_;
    stash_ = std::move(frame);
    return false;
  }
  // Resuming hands back the stashed frame for the caller to show.
  std::optional<Frame> setSuspended(bool suspended) {
    if (suspended == suspended_) return std::nullopt;
    suspended_ = suspended;
    if (suspended) {
      ++suspensions_;
      return std::nullopt;
    }
    return std::exchange(stash_, std::nullopt);
  }
  // Read-only views of the gate's state (tests).
  bool hasStash() const { return stash_.has_value(); }
  const std::optional<Frame>& stashed() const { return stash_; }
  bool suspended() const { return suspended_; }
  int dropped() const { return dropped_; }
  int suspensions() const { return suspensions_; }

 private:
  bool suspended_ = false;
  int dropped_ = 0;
  int suspensions_ = 0;
  std::optional<Frame> stash_;
};

struct HostWindowVisibility {
  bool appHidden = false;
  bool miniaturized = false;
  bool ordered = true;
  bool occlusionVisible = true;
  bool coherenceActive = false;
  bool operator==(const HostWindowVisibility&) const = default;

  bool presentationSuspended() const;
  std::optional<std::string> suspendReason() const;
};

struct AppNapPolicy {
  static bool napAllowed(const std::optional<std::string>& setting);
  static bool shouldHold(bool napAllowed, bool vmPaused) { return !napAllowed && !vmPaused; }
  // userInitiatedAllowingIdleSystemSleep | latencyCritical
  static constexpr uint64_t options = 0xFF00EFFFFFull;
};

}  // namespace davoz
