#pragma once
// What went wrong, if anything, after resuming from a suspend image, and the user's message for
// each finding.
#include <string>
#include <vector>

namespace davoz::ResumeHealth {

struct Input {
  bool agentExpected = false;    // a guest agent should answer after the resume
  bool agentHeard = false;       // it has sent something since
  bool driverActivated = false;  // the paravirtual display driver is active
  bool headActive = false;       // its display head is on
  bool ramfbFrameShown = false;  // firmware frames arrived since the resume
  bool operator==(const Input&) const = default;
};

enum class Finding { guestNotResponding, firmwareFrameShown, displayAsleep };

// Empty when the resume looks healthy; display findings need an active driver.
std::vector<Finding> evaluate(const Input& input);
std::string message(Finding finding);

}  // namespace davoz::ResumeHealth
