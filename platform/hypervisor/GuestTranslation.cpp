/*
 * Walks the guest's stage 1 page tables in software to turn a virtual address into the address it
 * maps to. The translation registers select the table, page size and starting level, and the
 * caller's read callback fetches each descriptor, so the walk touches no memory itself. An empty
 * result means no mapping was found; permission and access bits are not examined.
 */
#include "platform/hypervisor/GuestTranslation.h"

#include <algorithm>

namespace hypervisor {

namespace {

constexpr uint64_t kOutputMask = (uint64_t{1} << 48) - 1;

uint64_t bits(uint64_t v, unsigned hi, unsigned lo) {
  const unsigned width = hi - lo + 1;
  return width >= 64 ? v >> lo : (v >> lo) & ((uint64_t{1} << width) - 1);
}

}  // namespace

std::optional<uint64_t> translateStage1(const TranslationRegisters& regs, uint64_t va,
                                        const ReadDescriptor& read) {
  // With the MMU off (SCTLR bit 0 clear), addresses map to themselves.
  if (!(regs.sctlr & 1)) return va;
  const bool upper = bits(va, 55, 55) != 0;
  unsigned tsz, granuleBits;
  uint64_t table;
  if (upper) {
    if (bits(regs.tcr, 23, 23)) return std::nullopt;  // EPD1
    tsz = static_cast<unsigned>(bits(regs.tcr, 21, 16));
    const uint64_t tg1 = bits(regs.tcr, 31, 30);
    // TG1 and TG0 encode page sizes differently: 1 means 16 KiB here but 64 KiB in TG0 below.
    granuleBits = tg1 == 1 ? 14 : tg1 == 3 ? 16 : 12;
    table = regs.ttbr1;
  } else {
    if (bits(regs.tcr, 7, 7)) return std::nullopt;  // EPD0
    tsz = static_cast<unsigned>(bits(regs.tcr, 5, 0));
    const uint64_t tg0 = bits(regs.tcr, 15, 14);
    granuleBits = tg0 == 1 ? 16 : tg0 == 2 ? 14 : 12;
    table = regs.ttbr0;
  }
  if (tsz < 16) tsz = 16;
  if (tsz > 48) tsz = 48;
  const unsigned inputBits = 64 - tsz;
  // The address bits above the table's range must all equal the half's selector (top byte
  // included: tagged addresses are not used by the guests we run).
  const uint64_t top = bits(va, 63, inputBits);
  const uint64_t ones = (uint64_t{1} << (64 - inputBits)) - 1;
  if (upper ? top != ones : top != 0) return std::nullopt;

  const unsigned stride = granuleBits - 3;
  // Wider inputs start higher up. With 4 KiB pages, 48 bits give 3 - 35/9 = level 0, and 39 bits
  // give 3 - 26/9 = level 1.
  int level = 3 - static_cast<int>((inputBits - granuleBits - 1) / stride);
  // The mask drops the ASID held in the upper 16 bits of the TTBR.
  uint64_t base = table & kOutputMask & ~uint64_t{1};
  base &= ~uint64_t{0x3F};
  for (;; ++level) {
    const unsigned lo = granuleBits + static_cast<unsigned>(3 - level) * stride;
    // The first table may be only partly indexed, so hi is capped at the input size.
    const unsigned hi = std::min(lo + stride - 1, inputBits - 1);
    const uint64_t index = bits(va, hi, lo);
    const auto desc = read(base + index * 8);
    if (!desc || !(*desc & 1)) return std::nullopt;
    const bool tableOrPage = *desc & 2;
    if (level == 3) {
      if (!tableOrPage) return std::nullopt;
      return (*desc & kOutputMask & ~((uint64_t{1} << granuleBits) - 1)) |
             bits(va, granuleBits - 1, 0);
    }
    // At level 2 with 4 KiB pages lo is 21, giving a 2 MiB block.
    if (!tableOrPage) {
      // A block maps everything below this level's index.
      return (*desc & kOutputMask & ~((uint64_t{1} << lo) - 1)) | bits(va, lo - 1, 0);
    }
    base = *desc & kOutputMask & ~((uint64_t{1} << granuleBits) - 1);
  }
}

}  // namespace hypervisor
