#pragma once
// Runs a piece of restore code and returns the SuspendError it throws, failing the test when it
// throws none, so tables of damaged inputs can compare whole errors.
#include <gtest/gtest.h>

#include <functional>

#include "vmm/snapshot/SuspendError.h"

namespace davoz {

inline SuspendError errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const SuspendError& e) {
    return e;
  }
  ADD_FAILURE() << "no SuspendError thrown";
  return SuspendError::io("none");
}

}  // namespace davoz
