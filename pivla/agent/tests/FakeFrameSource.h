#pragma once
// The VM window as a test gives it to the exec host's screenshots: none until `made`, then its
// `frame` (null: no frame yet).
#include <memory>
#include <optional>

#include "pivla/agent/GuestExecHost.h"

namespace pivla {

class FakeFrameSource : public GuestExecHost::FrameSource {
 public:
  std::optional<std::shared_ptr<const graphics::CGImage>> latestFrame() override {
    if (!made) return std::nullopt;
    return frame;
  }
  bool made = false;
  std::shared_ptr<const graphics::CGImage> frame;
};

}  // namespace pivla
