#pragma once
// The update guard as the test sets it: counts the snapshot requests.
#include <optional>
#include <string>

#include "pivla/window/UpdateGuardLink.h"

namespace pivla::windowtest {

class FakeUpdateGuard : public UpdateGuardLink {
 public:
  void requestSnapshot() override { ++requests; }
  std::optional<std::string> backupUnavailable() const override { return why; }

  int requests = 0;
  std::optional<std::string> why;
};

}  // namespace pivla::windowtest
