#include "platform/hypervisor/CodeDrop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kCode = 0x10000;
constexpr size_t kRamSize = 0x10000;
constexpr uint64_t kEnd = kCode + 0x2000;  // on a page of its own: the engine stops there
constexpr uint32_t kMovX0_1 = 0xD2800020, kMovX0_2 = 0xD2800040;
constexpr uint32_t kBranchToEnd = 0x14000000 | ((kEnd - kCode - 4) / 4);  // b kEnd, from +4

struct Engine {
  uc_engine* uc = nullptr;
  // Twice what the engine maps: the second half is host memory next to its RAM.
  std::vector<uint8_t> ram = std::vector<uint8_t>(2 * kRamSize);
  Engine() {
    if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc) != UC_ERR_OK) uc = nullptr;
    if (uc) uc_mem_map_ptr(uc, kCode, kRamSize, UC_PROT_ALL, ram.data());
  }
  ~Engine() {
    if (uc) uc_close(uc);
  }
  void put(uint64_t offset, uint32_t word) { std::memcpy(ram.data() + offset, &word, 4); }
  uint64_t runX0() {
    uint64_t x0 = 0;
    uc_reg_write(uc, UC_ARM64_REG_X0, &x0);
    EXPECT_EQ(uc_emu_start(uc, kCode, kEnd, 0, 0), UC_ERR_OK);
    uc_reg_read(uc, UC_ARM64_REG_X0, &x0);
    return x0;
  }
};

// Code written behind the engine's back (as a device's DMA writes it) runs once its page's
// translations are dropped by host address, and not before.
TEST(CodeDropTest, DroppingAPageByItsHostAddressRunsTheCodeWrittenThere) {
  ASSERT_TRUE(hypervisor::dropCodeAvailable()) << "this library build lacks the routines";
  Engine e;
  ASSERT_NE(e.uc, nullptr);
  e.put(0, kMovX0_1);
  e.put(4, kBranchToEnd);
  ASSERT_EQ(e.runX0(), 1u);
  e.put(0, kMovX0_2);
  ASSERT_EQ(e.runX0(), 1u) << "the engine noticed the host's store by itself: nothing to test";
  ASSERT_TRUE(hypervisor::dropCodeAt(e.uc, e.ram.data(), 0x1000));
  EXPECT_EQ(e.runX0(), 2u);
}

// Memory that is not one piece of the engine's RAM is refused, and nothing is dropped.
TEST(CodeDropTest, RefusesMemoryThatIsNotTheEnginesRam) {
  Engine e;
  ASSERT_NE(e.uc, nullptr);
  e.put(0, kMovX0_1);
  e.put(4, kBranchToEnd);
  ASSERT_EQ(e.runX0(), 1u);
  std::vector<uint8_t> elsewhere(0x1000);
  EXPECT_FALSE(hypervisor::dropCodeAt(e.uc, elsewhere.data(), elsewhere.size()));
  // Runs past the end of the mapping into the host memory after it.
  EXPECT_FALSE(hypervisor::dropCodeAt(e.uc, e.ram.data() + kRamSize - 0x1000, 0x2000));
  EXPECT_FALSE(hypervisor::dropCodeAt(e.uc, e.ram.data() + kRamSize, 0x1000));
  EXPECT_FALSE(hypervisor::dropCodeAt(e.uc, e.ram.data(), 0));
  e.put(0, kMovX0_2);
  EXPECT_EQ(e.runX0(), 1u) << "a refused drop still dropped the translation";
}

}  // namespace
