#include "platform/hypervisor/ExceptionEntry.h"

#include <gtest/gtest.h>

namespace {

TEST(ExceptionEntryTest, LocatesTheEngineStateOfThisLibraryBuild) {
  const auto* entry = hypervisor::ExceptionEntry::get();
  ASSERT_NE(entry, nullptr) << hypervisor::ExceptionEntry::problem();
  EXPECT_EQ(hypervisor::ExceptionEntry::problem(), "");
}

// The exit path's direct register access must agree with the library's interface both ways.
TEST(ExceptionEntryTest, DirectRegistersAgreeWithTheInterface) {
  const auto* entry = hypervisor::ExceptionEntry::get();
  ASSERT_NE(entry, nullptr) << hypervisor::ExceptionEntry::problem();
  ASSERT_TRUE(entry->hasRegisters());
  uc_engine* uc = nullptr;
  ASSERT_EQ(uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc), UC_ERR_OK);
  const uint64_t zero = 0;
  uc_reg_write(uc, UC_ARM64_REG_X0, &zero);  // the engine creates its CPU at the first use
  for (unsigned n : {0u, 7u, 28u, 29u, 30u}) {
    SCOPED_TRACE(n);
    const int id = n == 29   ? static_cast<int>(UC_ARM64_REG_X29)
                   : n == 30 ? static_cast<int>(UC_ARM64_REG_X30)
                             : static_cast<int>(UC_ARM64_REG_X0 + n);
    const uint64_t written = 0x1111'0000'0000'0000ull * (n % 15 + 1) + n;
    entry->setX(uc, n, written);
    uint64_t read = 0;
    uc_reg_read(uc, id, &read);
    EXPECT_EQ(read, written);
    const uint64_t viaInterface = ~written;
    uc_reg_write(uc, id, &viaInterface);
    EXPECT_EQ(entry->x(uc, n), viaInterface);
  }
  const uint64_t pc = 0x4000'1234'5678'9ABCull;
  uc_reg_write(uc, UC_ARM64_REG_PC, &pc);
  EXPECT_EQ(entry->pc(uc), pc);
  uc_close(uc);
}

}  // namespace
