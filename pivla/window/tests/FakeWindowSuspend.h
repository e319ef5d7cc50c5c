#pragma once
// Suspend and resume as the test sets them; a suspend keeps its reply for the test to give.
#include <functional>
#include <optional>
#include <string>

#include "pivla/window/WindowSuspend.h"

namespace pivla::windowtest {

class FakeWindowSuspend : public WindowSuspend {
 public:
  bool resumedFromImage() const override { return resumed; }
  std::optional<davoz::SuspendDisplayState> resumedDisplayState() const override { return displayState; }
  bool available() const override { return isAvailable; }
  bool suspend(std::function<void(const std::string& reason)> r) override {
    ++suspends;
    reply = std::move(r);
    return hasFolder;
  }

  bool resumed = false;
  std::optional<davoz::SuspendDisplayState> displayState;
  bool isAvailable = false;
  // Whether there is a default folder to suspend into.
  bool hasFolder = true;
  int suspends = 0;
  std::function<void(const std::string&)> reply;
};

}  // namespace pivla::windowtest
