#pragma once
// Seamless mode as the integration features see it: whether it runs or is still starting, and
// its last guest window list applied again (the guest's own toast windows are then shown or
// hidden as the notification setting says). The runner's seamless wiring plays it.
//
// Main thread.
namespace pivla::integration {

class SeamlessMode {
 public:
  virtual ~SeamlessMode() = default;
  virtual bool active() const = 0;
  virtual bool starting() const = 0;
  virtual void reapplyLastList() = 0;
};

}  // namespace pivla::integration
