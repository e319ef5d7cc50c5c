/*
 * Checks an Image's length and magic, then extracts the two header fields that the boot layout
 * needs.
 */
#include "vmm/machine/LinuxImage.h"

#include "vmm/machine/HVError.h"

namespace davoz::LinuxImage {

namespace {

uint64_t readLE(std::span<const uint8_t> bytes, size_t offset, int width) {
  uint64_t v = 0;
  // Widened before the shift, since a promoted int cannot hold shifts of 32 and more.
  for (int i = 0; i < width; ++i) v |= uint64_t{bytes[offset + i]} << (8 * i);
  return v;
}

}  // namespace

Header parse(std::span<const uint8_t> kernel) {
  // readLE checks no bounds; this keeps its furthest read, bytes 56 to 59, inside the file.
  if (kernel.size() <= 63) throw HVError::guest("Image çok küçük");
  if (readLE(kernel, 56, 4) != magic) {
    throw HVError::guest(
        "ARM64 Image sihirli değeri (ARM\\x64) yok — sıkıştırılmış (.gz) kernel olabilir");
  }
  Header h;
  h.textOffset = readLE(kernel, 8, 8);
  h.imageSize = readLE(kernel, 16, 8);
  if (h.imageSize == 0) h.imageSize = kernel.size();
  return h;
}

}  // namespace davoz::LinuxImage
