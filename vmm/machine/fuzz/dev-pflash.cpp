// Drives the variable-store flash with guest-controlled accesses: command bytes (alone or doubled
// into both 16-bit halves of a lane, as the firmware writes them), raw values, every access width
// and offsets around the block boundary and the end of the device. After every access the image
// is held against what the command set allows: a read-only flash never changes; programming only
// clears bits of the bytes the access covers; the only way back to 0xFF is an erase, which sets a
// whole block that the access touched. Reads outside the served widths or past the end give 0, a
// read in read-array mode gives the image's bytes, a status read has the ready bit. The state
// saved at the end restores into a fresh device; a corrupted payload never crashes a restore, and
// one that is refused leaves the device as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vmm/machine/CFIPflash.h"
#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/snapshot/SuspendError.h"

namespace {

using davoz::CFIPflash;
using Mode = CFIPflash::Mode;

constexpr uint64_t kSize = 2 * CFIPflash::blockSize;
constexpr int kMaxSteps = 24;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::vector<uint8_t>& initialImage() {
  // Programmed bytes in both blocks, so that an erase shows.
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> out(kSize, 0xFF);
    for (uint64_t i = 0; i < 8192; ++i) out[i] = static_cast<uint8_t>(i * 13);
    for (uint64_t i = 0; i < 8192; ++i) out[CFIPflash::blockSize + i] = static_cast<uint8_t>(i * 7);
    return out;
  }();
  return image;
}

uint64_t offsetFrom(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return in.ConsumeIntegral<uint64_t>();
    case 1: return kSize - in.ConsumeIntegralInRange<uint64_t>(0, 16);
    case 2: return CFIPflash::blockSize - 8 + in.ConsumeIntegralInRange<uint64_t>(0, 16);
    default: return in.ConsumeIntegralInRange<uint64_t>(0, 0x200);
  }
}

int widthFrom(FuzzedDataProvider& in) {
  static constexpr int widths[] = {1, 2, 4, 8, 4, 4, 3, 0, 16, -1};
  return widths[in.ConsumeIntegralInRange<size_t>(0, std::size(widths) - 1)];
}

uint64_t valueFrom(FuzzedDataProvider& in) {
  static constexpr uint8_t commands[] = {0x10, 0x20, 0x40, 0x50, 0x60, 0x70,
                                         0x90, 0x98, 0xD0, 0xE8, 0xFF, 0x01};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegral<uint64_t>();
    case 1: return in.ConsumeIntegralInRange<uint64_t>(0, 1100);  // buffer counts around the limit
    default: {
      const uint64_t c = commands[in.ConsumeIntegralInRange<size_t>(0, std::size(commands) - 1)];
      // Doubled into every 16-bit half, as a 32-bit bank of two parts takes it.
      return in.ConsumeBool() ? c * 0x0001'0001'0001'0001ULL : c;
    }
  }
}

bool served(uint64_t offset, int width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return false;
  return offset <= kSize && static_cast<uint64_t>(width) <= kSize - offset;
}

bool same(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint64_t from, uint64_t to) {
  return from >= to || std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

bool blockErased(const std::vector<uint8_t>& image, uint64_t block) {
  static const std::vector<uint8_t> erased(CFIPflash::blockSize, 0xFF);
  return std::memcmp(image.data() + block * CFIPflash::blockSize, erased.data(), CFIPflash::blockSize) == 0;
}

// Every change a served write to a writable flash made is one the command set allows.
void checkWrite(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, uint64_t offset,
                int width) {
  check(after.size() == before.size());
  const uint64_t first = offset & ~uint64_t{1};
  const uint64_t end = offset + static_cast<uint64_t>(width);
  const uint64_t firstBlock = offset / CFIPflash::blockSize;
  const uint64_t lastBlock = (end - 1) / CFIPflash::blockSize;
  // Blocks the access did not reach stay as they were.
  check(same(before, after, 0, firstBlock * CFIPflash::blockSize));
  check(same(before, after, (lastBlock + 1) * CFIPflash::blockSize, kSize));
  for (uint64_t block = firstBlock; block <= lastBlock; ++block) {
    // The only way back to 0xFF: the whole block erased.
    if (blockErased(after, block)) continue;
    const uint64_t from = block * CFIPflash::blockSize, to = from + CFIPflash::blockSize;
    const uint64_t lo = std::clamp(first, from, to), hi = std::clamp(end, from, to);
    // Programming touches only the bytes of the access, and only clears bits there.
    check(same(before, after, from, lo) && same(before, after, hi, to));
    for (uint64_t i = lo; i < hi; ++i) check((after[i] & ~before[i]) == 0);
  }
}

void checkRead(const CFIPflash& flash, Mode mode, const std::vector<uint8_t>& image, uint64_t offset,
               int width, uint64_t value) {
  if (!served(offset, width)) {
    check(value == 0);
    return;
  }
  if (width < 8) check(value >> (8 * width) == 0);
  if (mode == Mode::readArray) {
    uint64_t expected = 0;
    for (int k = 0; k < width; ++k) expected |= uint64_t{image[offset + static_cast<uint64_t>(k)]} << (8 * k);
    check(value == expected);
  } else if (mode != Mode::readID && mode != Mode::query && width >= 2) {
    check((value & 0x80) != 0);
  }
  check(flash.mode() == mode);  // a read never changes the mode
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool readOnly = in.ConsumeBool();
  const std::vector<uint8_t>& start = initialImage();
  CFIPflash flash(0x0400'0000, kSize, start, readOnly);
  std::vector<uint8_t> image = start;

  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    const bool write = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    const uint64_t offset = offsetFrom(in);
    const int width = widthFrom(in);
    if (write) {
      flash.write(offset, width, valueFrom(in));
      // A write that is not served, or any write to a read-only flash, must leave the image as it
      // is: the comparison after the last step shows that without a copy per step.
      if (!readOnly && served(offset, width)) {
        std::vector<uint8_t> after = flash.contents();
        checkWrite(image, after, offset, width);
        image = std::move(after);
      }
    } else {
      const Mode mode = flash.mode();
      checkRead(flash, mode, image, offset, width, flash.read(offset, width));
    }
  }

  check(flash.contents() == image);

  // The state saved after all that restores into a fresh device and saves back to the same bytes.
  davoz::StateWriter saved;
  flash.snapshotSave(saved);
  CFIPflash fresh(0x0400'0000, kSize, std::nullopt, readOnly);
  davoz::StateReader reader(saved.data, "fuzz");
  fresh.snapshotRestore(reader, 1);
  check(reader.atEnd());
  check(fresh.contents() == image && fresh.mode() == flash.mode());
  davoz::StateWriter again;
  fresh.snapshotSave(again);
  check(again.data == saved.data);

  // The same payload with the rest of the input laid over its head never crashes a restore, and a
  // refused one leaves the device as it was.
  std::vector<uint8_t> corrupt = saved.data;
  const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
  for (size_t i = 0; i < rest.size() && i < corrupt.size(); ++i) corrupt[i] ^= rest[i];
  if (rest.size() > corrupt.size()) corrupt.insert(corrupt.end(), rest.begin() + static_cast<long>(corrupt.size()), rest.end());
  try {
    davoz::StateReader raw(corrupt, "fuzz");
    fresh.snapshotRestore(raw, 1);
  } catch (const davoz::SuspendError&) {
    check(fresh.contents() == image && fresh.mode() == flash.mode());
  }
  return 0;
}
