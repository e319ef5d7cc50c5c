#pragma once
// The shortest time between presented frames in seconds (0: no cap), as the battery saver sets
// it. The host power observers play it.
//
// Main thread.
namespace pivla {

class FramePacing {
 public:
  virtual ~FramePacing() = default;
  virtual double frameInterval() const = 0;
};

}  // namespace pivla
