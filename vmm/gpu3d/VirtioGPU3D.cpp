/*
 * Reads a blob scan-out request into plain fields and, as a separate step, checks those numbers
 * against each other and the blob's size; parse tests only the length, so isValid must pass before
 * the fields are used.
 */
#include "vmm/gpu3d/VirtioGPU3D.h"

#include "vmm/gpu3d/GPUProtocol.h"
#include "vmm/gpu3d/PixelFormats.h"

namespace davoz {

std::optional<VirtioGPU3D::ScanoutBlob> VirtioGPU3D::ScanoutBlob::parse(
    std::span<const uint8_t> req) {
  if (req.size() < sizeof(gpu::SetScanoutBlob)) return std::nullopt;
  using gpu::field;
  ScanoutBlob b;
  b.x = field<uint32_t>(req, 24);
  b.y = field<uint32_t>(req, 28);
  b.w = field<uint32_t>(req, 32);
  b.h = field<uint32_t>(req, 36);
  b.scanoutID = field<uint32_t>(req, 40);
  b.resourceID = field<uint32_t>(req, 44);
  b.width = field<uint32_t>(req, 48);
  b.height = field<uint32_t>(req, 52);
  b.format = field<uint32_t>(req, 56);
  b.stride = field<uint32_t>(req, 64);
  b.offset = field<uint32_t>(req, 80);
  return b;
}

bool VirtioGPU3D::ScanoutBlob::isValid(uint64_t blobSize) const {
  if (!gpu::isSupportedFormat(format)) return false;
  if (width < 1 || width > 16384 || height < 1 || height > 16384) return false;
  if (uint64_t{stride} < uint64_t{width} * 4) return false;
  // The 64-bit sums matter: in 32 bits, x = 0xFFFFFFFF with w = 2 would wrap to 1 and pass.
  if (w == 0 || h == 0 || uint64_t{x} + w > width || uint64_t{y} + h > height) return false;
  // The last row needs only its pixels, not a full stride: 100 × 50 with stride 512 and offset 0
  // takes 512 × 49 + 400 = 25488 bytes.
  return blobSize >= uint64_t{offset} + uint64_t{stride} * (height - 1) + uint64_t{width} * 4;
}

}  // namespace davoz
