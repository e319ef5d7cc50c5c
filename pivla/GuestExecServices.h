#pragma once
// The control pipe's guest services over the run's guest execution and update guard.
#include <memory>

#include "pivla/control/GuestServices.h"

namespace pivla {

class GuestExecHost;
class UpdateGuard;

class GuestExecServices final : public GuestServices {
 public:
  GuestExecServices(std::shared_ptr<GuestExecHost> exec, std::shared_ptr<UpdateGuard> updateGuard)
      : exec_(std::move(exec)), updateGuard_(std::move(updateGuard)) {}

  void screenshot(const std::string& path) override;
  void exec(const std::string& requestPath) override;
  void requestUpdateSnapshot() override;

 private:
  std::shared_ptr<GuestExecHost> exec_;
  std::shared_ptr<UpdateGuard> updateGuard_;
};

}  // namespace pivla
