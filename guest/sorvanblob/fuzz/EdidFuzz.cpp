// The mode list from a host EDID: any 256 bytes (base block and one extension) give a table of
// at most 64 distinct sizes of at least 640 x 480, read only inside the EDID buffer.
#include <sanitizer/lsan_interface.h>

#include <cstdlib>
#include <cstring>

#include "guest/harness/FuzzKernel.h"
#include "guest/sorvanblob/sorvanblob.h"

namespace {

struct World {
  // The driver objects ask for the current kernel as they are made.
  guestharness::Kernel& kernel = guestharness::fuzzKernel();
  SorvanDod* dod = new SorvanDod(nullptr);
  SorvanAdapter* adapter = new SorvanAdapter(dod);
};

World& world() {
  static World* w = nullptr;
  if (!w) {
    __lsan_disable();
    w = new World;
    __lsan_enable();
  }
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  guestharness::fuzzKernelForInput();
  UCHAR edid[256] = {};
  std::memcpy(edid, data, size < sizeof edid ? size : sizeof edid);
  w.adapter->SetHostEdid(edid);
  ULONG n = w.adapter->AddEdidModes();
  if (n > 64) std::abort();
  for (ULONG i = 0; i < n; ++i) {
    const USHORT* r = w.adapter->Resolution(i);
    if (r[0] < 640 || r[1] < 480) std::abort();
    for (ULONG j = 0; j < i; ++j)
      if (w.adapter->Resolution(j)[0] == r[0] && w.adapter->Resolution(j)[1] == r[1]) std::abort();
  }
  return 0;
}
