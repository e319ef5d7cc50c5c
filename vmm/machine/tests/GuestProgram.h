#pragma once
// Guest programs assembled by the build (tests/guest/*.S) and small helpers shared by the tests
// that run them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vmm/machine/HVMachine.h"
#include "base/testing/ReadFile.h"

namespace davoz::testing {

inline constexpr uint64_t kRAM = 0x4000'0000;
inline constexpr uint64_t kResults = 0x4010'0000;

inline std::vector<uint8_t> guestProgram(const std::string& name) {
  std::string path = std::string(KELTO_BINARY_DIR) + "/guest/" + name + ".bin";
  std::vector<uint8_t> bytes = base::testing::readBytes(path);
  EXPECT_FALSE(bytes.empty()) << "missing guest program " << path;
  return bytes;
}

// A 64-bit value the guest stored in RAM.
inline uint64_t guestU64(HVMachine& m, uint64_t gpa) {
  auto p = m.hostPointer(gpa, 8);
  if (!p) return 0;
  // The guest may be writing it right now.
  return __atomic_load_n(reinterpret_cast<uint64_t*>(*p), __ATOMIC_ACQUIRE);
}

inline void setGuestU64(HVMachine& m, uint64_t gpa, uint64_t v) {
  auto p = m.hostPointer(gpa, 8);
  if (p) __atomic_store_n(reinterpret_cast<uint64_t*>(*p), v, __ATOMIC_RELEASE);
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace davoz::testing
