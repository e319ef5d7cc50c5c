#pragma once
// The runner's display quality and the system's settings as the start tests set them.
#include "pivla/seamless/start/StartSystem.h"

namespace pivla::seamless {

class FakeStartSystem : public StartSystem {
 public:
  davoz::DisplayQuality displayQuality() const override { return quality; }
  bool diskPartitioned(const std::string&) const override { return partitioned; }
  bool reduceMotion() const override { return lessMotion; }

  davoz::DisplayQuality quality;
  bool partitioned = true;
  bool lessMotion = false;
};

}  // namespace pivla::seamless
