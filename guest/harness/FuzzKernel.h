#pragma once
// For fuzz harnesses that need only the kernel's services (pool memory, prints, locks): one
// harness kernel over 1 MiB of fake guest RAM, made at first use and never destroyed, so that it
// outlives every input and the leak checker does not count it.
#include <sanitizer/lsan_interface.h>

#include "guest/harness/Kernel.h"
#include "vmm/testsupport/GuestRAM.h"

namespace guestharness {

inline Kernel& fuzzKernel() {
  struct World {
    davoz::testsupport::FakeGuestRAM memory{0x4000'0000, 1 << 20};
    Kernel kernel{memory, 0x4000'0000, 1 << 20};
  };
  static World* w = nullptr;
  if (!w) {
    __lsan_disable();
    w = new World;
    __lsan_enable();
  }
  return w->kernel;
}

// The harness kernel with what earlier inputs printed and asserted forgotten, for the start of
// each input: a harness that runs without end keeps only each input's.
inline Kernel& fuzzKernelForInput() {
  Kernel& k = fuzzKernel();
  k.clearLines();
  k.clearAssertions();
  return k;
}

}  // namespace guestharness
