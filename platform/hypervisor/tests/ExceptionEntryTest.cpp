#include "platform/hypervisor/ExceptionEntry.h"

#include <gtest/gtest.h>

namespace {

TEST(ExceptionEntryTest, LocatesTheEngineStateOfThisLibraryBuild) {
  const auto* entry = hypervisor::ExceptionEntry::get();
  ASSERT_NE(entry, nullptr) << hypervisor::ExceptionEntry::problem();
  EXPECT_EQ(hypervisor::ExceptionEntry::problem(), "");
  // Without it every load takes the engine's slow path.
  EXPECT_TRUE(entry->findsAccessPc());
}

}  // namespace
