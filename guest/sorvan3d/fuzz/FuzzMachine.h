#pragma once
// One started driver on our virtio GPU, shared by every input of a harness: starting per input
// would spend the run on device setup instead of the parsers under test.
#include <sanitizer/lsan_interface.h>

#include <array>
#include <cstdlib>
#include <cstring>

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

inline std::array<D3DKMT_HANDLE, 2>& allocationSlots() {
  static std::array<D3DKMT_HANDLE, 2> h{};
  return h;
}

// Torn down at exit like a removal, so the leak checker sees only what the inputs leaked; also
// between inputs by a harness that must start again (the next call of machine() boots anew).
inline void tearDown() {
  auto*& m = machinePointer();
  if (!m) return;
  for (D3DKMT_HANDLE& h : allocationSlots()) {
    if (h) m->display->destroyAllocation(h);
    h = 0;
  }
  if (devicePointer()) m->display->destroyDevice(devicePointer());
  devicePointer() = nullptr;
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
    m = new sorvantest::Machine(sorvantest::kLoopback, false, sorvantest::Shape{.gpu3d = sorvantest::venusLoopback});
    if (m->boot() != STATUS_SUCCESS) std::abort();
    __lsan_enable();
    static const bool registered = std::atexit(tearDown) == 0;
    (void)registered;
  }
  return *m;
}

inline HANDLE device() {
  HANDLE& d = devicePointer();
  if (!d) {
    if (machine().display->createDevice(400, &d) != STATUS_SUCCESS) std::abort();
    // A Venus context, so blobs can be created on the host.
    uint8_t init[40] = {0x00, 0x02, 4, 0, 4};
    if (machine().display->escapeRaw(d, init, sizeof init) != STATUS_SUCCESS) std::abort();
  }
  return d;
}

// Allocations the escapes can name: a 2D texture and a mappable host blob, created once with
// the fuzzing thread's process as their owner. Destroyed by the removal at exit.
inline const std::array<D3DKMT_HANDLE, 2>& allocations() {
  std::array<D3DKMT_HANDLE, 2>& h = allocationSlots();
  if (!h[0]) {
    SorvanBlobAllocationData texture{};
    texture.target = 2;
    texture.format = 1;
    texture.width = texture.height = 16;
    texture.depth = texture.array_size = 1;
    texture.size = 1024;
    SorvanBlobAllocationData blob{};
    blob.format = 1;
    blob.width = blob.height = 16;
    blob.size = 65536;
    blob.blob_mem = 2;
    blob.blob_flags = SORVAN_BLOB_FLAG_MAPPABLE;
    const SorvanBlobAllocationData* data[2] = {&texture, &blob};
    __lsan_disable();
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> bytes(sizeof(SorvanBlobAllocationData));
      std::memcpy(bytes.data(), data[i], bytes.size());
      if (machine().display->createAllocation(bytes, &h[i]) != STATUS_SUCCESS) std::abort();
    }
    __lsan_enable();
  }
  return h;
}

}  // namespace sorvanfuzz
