#pragma once
// Seamless mode's automatic start as the applications menu sees it: whether a start is pending
// (its indicator shows), and its handling of the user's request for the VM window. The runner's
// seamless wiring plays it.
//
// Main thread.
namespace pivla::integration {

class SeamlessAutoStartLink {
 public:
  virtual ~SeamlessAutoStartLink() = default;
  virtual bool pending() const = 0;
  virtual void windowRequested() = 0;
};

}  // namespace pivla::integration
