// The one memory range of a host: its bounds, the sizes menus offer, its refusals, and the size
// the runner runs a VM with.
#include <gtest/gtest.h>

#include "core/library/VMMemoryRange.h"

namespace kelto {
namespace {

TEST(VMMemoryRangeTest, HalfTheHostInWholeGiBNeverBelowTwo) {
  struct Case {
    int64_t hostMB;
    int64_t maxMB;
  };
  for (const Case& c : {Case{0, 2048}, Case{-5, 2048}, Case{3000, 2048}, Case{4096, 2048}, Case{8192, 4096},
                        Case{24099, 11264}, Case{32768, 16384}, Case{65535, 31744}}) {
    EXPECT_EQ(VMMemoryRange::forHost(c.hostMB).maxMB, c.maxMB) << c.hostMB;
    EXPECT_EQ(VMMemoryRange::forHost(c.hostMB).minMB, 512) << c.hostMB;
  }
}

TEST(VMMemoryRangeTest, MenusOfferGiBStepsUpToTheLargestAndKeepTheCurrentSize) {
  const VMMemoryRange range = VMMemoryRange::forHost(24099);
  EXPECT_EQ(range.choices(4096), (std::vector<int64_t>{2048, 4096, 6144, 8192, 11264}));
  EXPECT_EQ(range.choices(3000), (std::vector<int64_t>{2048, 3000, 4096, 6144, 8192, 11264}));
  // A size brought from a larger host stays visible; it is not offered as a step.
  EXPECT_EQ(range.choices(65536), (std::vector<int64_t>{2048, 4096, 6144, 8192, 11264, 65536}));
  EXPECT_EQ(VMMemoryRange::forHost(2048).choices(2048), (std::vector<int64_t>{2048}));
}

TEST(VMMemoryRangeTest, SizesOutsideAreRefusedWithTheirReason) {
  const VMMemoryRange range = VMMemoryRange::forHost(24099);
  struct Case {
    int64_t mb;
    std::optional<std::string> error;
  };
  for (const Case& c : {Case{511, "Bellek en az 512 MB olmalı."}, Case{512, std::nullopt}, Case{11264, std::nullopt},
                        Case{11265, "Bu Mac için en çok 11 GB verilebilir."},
                        Case{99999999, "Bu Mac için en çok 11 GB verilebilir."}}) {
    EXPECT_EQ(range.error(c.mb), c.error) << c.mb;
    EXPECT_EQ(range.contains(c.mb), !c.error) << c.mb;
  }
}

TEST(VMMemoryRangeTest, TheRunnerRunsASizeItCannotTakeWithItsDefault) {
  for (auto [mb, used] : std::vector<std::pair<int64_t, int64_t>>{
           {99999999, 4096}, {(int64_t(1) << 20) + 1, 4096}, {int64_t(1) << 20, int64_t(1) << 20}, {127, 4096},
           {128, 128}, {8192, 8192}})
    EXPECT_EQ(VMMemoryRange::runnerUses(mb, 0), used) << mb;
  // On a 24 GiB host the runner takes no more than the 12 GiB the control centre offers there.
  for (auto [mb, used] : std::vector<std::pair<int64_t, int64_t>>{
           {8192, 8192}, {12288, 12288}, {12289, 12288}, {int64_t(1) << 20, 12288}, {99999999, 4096}})
    EXPECT_EQ(VMMemoryRange::runnerUses(mb, 24 * 1024), used) << mb;
}

}  // namespace
}  // namespace kelto
