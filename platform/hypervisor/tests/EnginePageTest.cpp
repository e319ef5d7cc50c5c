// The engine's 4 KiB page is set on this library build; without it every engine translates and
// fills its TLB in 1 KiB pieces.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "platform/hypervisor/EnginePage.h"
#include "platform/hypervisor/LibrarySymbol.h"

namespace {

TEST(EnginePageTest, AnEngineItIsAttachedToReportsFourKiBPages) {
  if (!hypervisor::knownLibraryBuild()) GTEST_SKIP() << "another build of the engine library";
  const hypervisor::EnginePage* page = hypervisor::EnginePage::get();
  ASSERT_NE(page, nullptr) << hypervisor::EnginePage::problem();
  EXPECT_EQ(hypervisor::EnginePage::problem(), "");
  uint32_t sizes[2] = {};
  for (bool attached : {false, true}) {
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc), UC_ERR_OK);
    if (attached) page->attach(uc);
    EXPECT_EQ(uc_ctl(uc, UC_CTL_READ(UC_CTL_UC_PAGE_SIZE, 1), &sizes[attached]), UC_ERR_OK);
    uc_close(uc);
  }
  EXPECT_EQ(sizes[0], 1024u) << "the library's own page";
  EXPECT_EQ(sizes[1], 4096u);
}

// Whatever build of the library this tree installs, an engine opened as a vCPU opens its own
// gets 4 KiB pages: an upgrade that loses them would cost every guest a tenth of its speed with
// nothing else failing.
TEST(EnginePageTest, AVcpuEngineGetsFourKiBPagesOnTheInstalledLibrary) {
  uc_engine* uc = nullptr;
  ASSERT_EQ(uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc), UC_ERR_OK);
  EXPECT_TRUE(hypervisor::EnginePage::applyTo(uc)) << hypervisor::EnginePage::problem();
  uint32_t size = 0;
  EXPECT_EQ(uc_ctl(uc, UC_CTL_READ(UC_CTL_UC_PAGE_SIZE, 1), &size), UC_ERR_OK);
  EXPECT_EQ(size, 4096u);
  uc_close(uc);
}

}  // namespace
