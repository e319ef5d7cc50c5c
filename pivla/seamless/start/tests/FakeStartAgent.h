#pragma once
// The guest agent as the start tests script it: a bridge, its readiness and version as set.
#include "pivla/seamless/start/StartAgent.h"

namespace pivla::seamless {

class FakeStartAgent : public StartAgent {
 public:
  bool bridge() const override { return hasBridge; }
  bool ready() const override { return isReady; }
  std::optional<int64_t> guestVersion() const override { return version; }

  bool hasBridge = true, isReady = false;
  std::optional<int64_t> version;
};

}  // namespace pivla::seamless
