#pragma once
// The run's exit as the test sees it: each status lands in `statuses`, and the test goes on.
#include <cstdint>
#include <vector>

#include "pivla/window/RunExit.h"

namespace pivla::windowtest {

class FakeRunExit : public RunExit {
 public:
  explicit FakeRunExit(std::vector<int32_t>& statuses) : statuses_(statuses) {}
  void exit(int32_t status) override { statuses_.push_back(status); }

 private:
  std::vector<int32_t>& statuses_;
};

}  // namespace pivla::windowtest
