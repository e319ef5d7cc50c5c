#pragma once
// An automatic start's answer to "keep the VM window hidden after an agent loss", as set.
#include "pivla/seamless/start/HiddenWindowKeeper.h"

namespace pivla::seamless {

class FakeHiddenWindowKeeper : public HiddenWindowKeeper {
 public:
  explicit FakeHiddenWindowKeeper(bool keeps) : keeps(keeps) {}
  bool keepsWindowHidden() const override { return keeps; }
  bool keeps;
};

}  // namespace pivla::seamless
