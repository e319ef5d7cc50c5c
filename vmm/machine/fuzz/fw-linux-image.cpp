// Reads arbitrary bytes as an arm64 kernel Image and places it as direct boot would. Parsing
// either fails with HVError or gives a header whose fields are the file's; placement either
// fails with HVError or keeps the RAM disk and device tree above the kernel, in order.
//
// Coverage stops growing within seconds because that is all there is: the header reader has
// three branches (too short, no magic, image size zero) and the placement none but the RAM
// disk's presence; the seeds take each of them. What is left to find lies in the values, which
// the checks below cover for any input, so longer runs add nothing.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "vmm/machine/HVError.h"
#include "vmm/machine/LinuxBoot.h"

using namespace davoz;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> kernel(data, size);
  LinuxImage::Header header;
  try {
    header = LinuxImage::parse(kernel);
  } catch (const HVError&) {
    return 0;
  }
  check(size >= 64);
  check(header.textOffset == le64(data + 8));
  check(header.imageSize == (le64(data + 16) ? le64(data + 16) : size));

  // The last 8 bytes double as a RAM-disk length, the 8 before them as a RAM base.
  const uint64_t ramBase = le64(data + 24);
  const std::optional<uint64_t> initrd =
      (data[0] & 1) ? std::optional<uint64_t>(le64(data + size - 8)) : std::nullopt;
  try {
    const auto l = LinuxBoot::layout(ramBase, header, size, initrd);
    check(l.entry >= ramBase);
    check(l.kernelEnd >= l.entry && l.kernelEnd - l.entry >= size);
    const uint64_t after = l.initrd ? l.initrd->end : l.kernelEnd;
    if (l.initrd) {
      check(l.initrd->start > l.kernelEnd && l.initrd->start % 0x200000 == 0);
      check(l.initrd->end - l.initrd->start == *initrd);
    }
    check(l.dtb > after && l.dtb % 0x1000 == 0);
  } catch (const HVError&) {
  }
  return 0;
}
