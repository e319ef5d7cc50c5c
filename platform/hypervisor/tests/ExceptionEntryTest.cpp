#include "platform/hypervisor/ExceptionEntry.h"

#include <gtest/gtest.h>

namespace {

TEST(ExceptionEntryTest, LocatesTheEngineStateOfThisLibraryBuild) {
  const auto* entry = hypervisor::ExceptionEntry::get();
  ASSERT_NE(entry, nullptr) << hypervisor::ExceptionEntry::problem();
  EXPECT_EQ(hypervisor::ExceptionEntry::problem(), "");
}

}  // namespace
