#pragma once
// Answers whether the VM window stays hidden when the guest agent is lost: an automatic seamless
// start that is still under way plays it, and shows the window itself when it gives up.
//
// Main thread.
namespace pivla::seamless {

class HiddenWindowKeeper {
 public:
  virtual ~HiddenWindowKeeper() = default;
  virtual bool keepsWindowHidden() const = 0;
};

}  // namespace pivla::seamless
