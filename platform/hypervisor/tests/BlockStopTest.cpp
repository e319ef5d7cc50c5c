// The engine's exit request held to block starts is located on this library build; without it
// every vCPU pays its block hook again.
#include <gtest/gtest.h>

#include "platform/hypervisor/BlockStop.h"
#include "platform/hypervisor/LibrarySymbol.h"

namespace {

TEST(BlockStopTest, IsLocatedOnTheKnownLibraryBuild) {
  if (!hypervisor::knownLibraryBuild()) GTEST_SKIP() << "another build of the engine library";
  const hypervisor::BlockStop* stop = hypervisor::BlockStop::get();
  ASSERT_NE(stop, nullptr) << hypervisor::BlockStop::problem();
}

}  // namespace
