#pragma once
// One started driver on our virtio GPU, shared by every input of a harness: starting per input
// would spend the run on device setup instead of the parsers under test.
#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace sorvanfuzz {

inline sorvantest::Machine& machine() {
  static sorvantest::Machine* m = [] {
    auto* mm = new sorvantest::Machine(sorvantest::kLoopback);
    if (mm->boot() != STATUS_SUCCESS) std::abort();
    return mm;
  }();
  return *m;
}

inline HANDLE device() {
  static HANDLE d = [] {
    HANDLE h = nullptr;
    if (machine().display->createDevice(400, &h) != STATUS_SUCCESS) std::abort();
    return h;
  }();
  return d;
}

}  // namespace sorvanfuzz
