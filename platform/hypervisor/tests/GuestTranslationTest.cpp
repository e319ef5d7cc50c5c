#include "platform/hypervisor/GuestTranslation.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using hypervisor::TranslationRegisters;
using hypervisor::translateStage1;

// Guest-physical descriptors by address.
struct Tables {
  std::map<uint64_t, uint64_t> words;
  std::optional<uint64_t> operator()(uint64_t gpa) const {
    auto it = words.find(gpa);
    return it == words.end() ? std::optional<uint64_t>(0) : it->second;
  }
};

constexpr uint64_t kTable = 3, kBlock = 1, kPage = 3;
// TCR_EL1 with T0SZ = T1SZ = 16 (48-bit halves) and 4 KiB granules (TG1 = 2).
constexpr uint64_t kTcr4K = 16 | 16ull << 16 | 2ull << 30;

TEST(GuestTranslationTest, WalksEachGranuleAndHalf) {
  Tables t;
  // 4 KiB, lower half: L0 0x1000 -> L1 0x2000 -> L2 0x3000 -> L3 0x4000.
  const uint64_t va = 0x0000'0080'4060'1ABCull;
  t.words[0x1000 + 8 * ((va >> 39) & 511)] = 0x2000 | kTable;
  t.words[0x2000 + 8 * ((va >> 30) & 511)] = 0x3000 | kTable;
  t.words[0x3000 + 8 * ((va >> 21) & 511)] = 0x4000 | kTable;
  t.words[0x4000 + 8 * ((va >> 12) & 511)] = 0x4567'8000 | kPage | 0x700;
  // A 2 MiB block at level 2 in the upper half: L0 0x5000 -> L1 0x6000 -> L2 0x7000.
  const uint64_t kva = 0xFFFF'8000'1234'5678ull;
  t.words[0x5000 + 8 * ((kva >> 39) & 511)] = 0x6000 | kTable;
  t.words[0x6000 + 8 * ((kva >> 30) & 511)] = 0x7000 | kTable;
  t.words[0x7000 + 8 * ((kva >> 21) & 511)] = 0x4020'0000 | kBlock | 0x400;
  // 64 KiB granule, 42-bit lower half: levels 2 and 3 from 0x10000.
  const uint64_t va64 = 0x0000'0123'4567'89ABull & ((1ull << 42) - 1);
  t.words[0x10000 + 8 * ((va64 >> 29) & 8191)] = 0x20000 | kTable;
  t.words[0x20000 + 8 * ((va64 >> 16) & 8191)] = 0x4AB0'0000 | kPage;

  const TranslationRegisters on4K{1, kTcr4K, 0x1000, 0x5000};
  const TranslationRegisters on64K{1, 22 | 1ull << 14, 0x10000, 0};
  struct Case {
    const char* name;
    TranslationRegisters regs;
    uint64_t va;
    std::optional<uint64_t> pa;
  };
  const Case cases[] = {
      {"MMU off is identity", {0, kTcr4K, 0x1000, 0x5000}, va, va},
      {"4K page", on4K, va, 0x4567'8ABCull},
      {"2M block, upper half", on4K, kva, 0x4020'0000ull | (kva & 0x1FFFFF)},
      {"64K granule", on64K, va64, 0x4AB0'0000ull | (va64 & 0xFFFF)},
      {"invalid descriptor", on4K, va + 0x1000, std::nullopt},
      {"outside the lower range", on4K, 0x0001'0000'0000'0000ull | va, std::nullopt},
      {"upper walks disabled (EPD1)", {1, kTcr4K | 1u << 23, 0x1000, 0x5000}, kva, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(translateStage1(c.regs, c.va, t), c.pa) << c.name;
}

}  // namespace
