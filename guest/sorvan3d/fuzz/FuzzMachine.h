#pragma once
// One started driver on our virtio GPU, shared by every input of a harness: starting per input
// would spend the run on device setup instead of the parsers under test.
#include <sanitizer/lsan_interface.h>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace sorvanfuzz {

inline sorvantest::Machine*& machinePointer() {
  static sorvantest::Machine* m = nullptr;
  return m;
}

inline HANDLE& devicePointer() {
  static HANDLE d = nullptr;
  return d;
}

// Torn down at exit like a removal, so the leak checker sees only what the inputs leaked.
inline void tearDown() {
  auto*& m = machinePointer();
  if (!m) return;
  if (devicePointer()) m->display->destroyDevice(devicePointer());
  m->display->stopDevice();
  m->display->removeDevice();
  delete m;
  m = nullptr;
}

inline sorvantest::Machine& machine() {
  auto*& m = machinePointer();
  if (!m) {
    // The fixture lives for the whole run; the leak check looks at what inputs leave behind.
    __lsan_disable();
    m = new sorvantest::Machine(sorvantest::kLoopback);
    if (m->boot() != STATUS_SUCCESS) std::abort();
    __lsan_enable();
    std::atexit(tearDown);
  }
  return *m;
}

inline HANDLE device() {
  HANDLE& d = devicePointer();
  if (!d && machine().display->createDevice(400, &d) != STATUS_SUCCESS) std::abort();
  return d;
}

}  // namespace sorvanfuzz
