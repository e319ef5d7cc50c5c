/*
 * Copies a clipped rectangle between two mapped surfaces on the CPU, four bytes per pixel.
 * SorvanCopyMode sorts both formats into byte-order classes and picks a plain copy, a red and blue
 * swap or a refusal. SorvanBltCopyRegion is then given that mode, trims the rectangle to both
 * surfaces and writes only once the last byte is known to lie inside both mappings. No state is
 * kept between calls.
 */
#include "guest/sorvan3d/sorvan/common/sorvan_cpucopy.h"

#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

namespace {

int layoutClass(ULONG f) {
  switch (f) {
    case 1: case 2: case 100: return 1;          // BGRA bytes
    case 3: case 4: return 2;                    // ARGB
    case 67: case 104: case 134: return 3;       // RGBA bytes
    case 68: case 121: return 4;                 // ABGR
    default: return 0;
  }
}

LONG minL(LONG a, LONG b) { return a < b ? a : b; }
LONG maxL(LONG a, LONG b) { return a > b ? a : b; }

}  // namespace

// Identical formats pass even when they have no class. Formats 1 and 100 share class 1 and copy as
// bytes, 1 to 67 swaps, and 3 to 68 is refused although both are known.
ULONG SorvanCopyMode(ULONG s, ULONG d) {
  int a = layoutClass(s), b = layoutClass(d);
  if (s == d || (a && a == b)) return SORVAN_COPY_BYTES;
  if ((a == 1 && b == 3) || (a == 3 && b == 1)) return SORVAN_COPY_SWAP_RB;
  return SORVAN_COPY_UNSUPPORTED;
}

ULONGLONG SorvanBltCopyRegion(const SorvanCopySurface& src, const SorvanCopySurface& dst, const RECT& dstRect,
                              LONG dx, LONG dy, ULONG mode, const RECT& region, ULONG fence) {
  LONG left = maxL(region.left, dstRect.left), top = maxL(region.top, dstRect.top);
  LONG right = minL(region.right, dstRect.right), bottom = minL(region.bottom, dstRect.bottom);
  if (right <= left || bottom <= top) return 0;
  // Widened before the addition, so a large coordinate plus dx cannot wrap past the sign test
  // below.
  LONGLONG sx = LONGLONG{left} + dx, sy = LONGLONG{top} + dy;
  if (left < 0 || top < 0 || sx < 0 || sy < 0) return 0;
  LONGLONG width = LONGLONG{right} - left;
  if (dst.width - left < width) width = dst.width - left;
  if (src.width - sx < width) width = src.width - sx;
  LONGLONG height = LONGLONG{bottom} - top;
  if (dst.height - top < height) height = dst.height - top;
  if (src.height - sy < height) height = src.height - sy;
  if (width < 1 || height < 1) return 0;
  ULONGLONG row = static_cast<ULONGLONG>(width) * 4;
  if (row > src.stride || row > dst.stride) return 0;
  ULONGLONG so = static_cast<ULONGLONG>(sy) * src.stride + static_cast<ULONGLONG>(sx) * 4;
  ULONGLONG doff = static_cast<ULONGLONG>(top) * dst.stride + static_cast<ULONGLONG>(left) * 4;
  // The last row counts only its used bytes: four rows of 10 pixels at stride 256 need 3 * 256 +
  // 40 = 808 bytes.
  ULONGLONG sNeed = so + static_cast<ULONGLONG>(height - 1) * src.stride + row;
  ULONGLONG dNeed = doff + static_cast<ULONGLONG>(height - 1) * dst.stride + row;
  if (sNeed > src.size || dNeed > dst.size) {
    SorvanPrint(3, "%s bounds skip src_res=0x%x dst_res=0x%x src_required=0x%llx src_size=0x%llx dst_required=0x%llx dst_size=0x%llx row=0x%llx height=%ld fence=%u\n",
                "SorvanBltCopyRegion", src.resId, dst.resId, sNeed, src.size, dNeed, dst.size, row, (LONG)height, fence);
    return 0;
  }
  for (LONGLONG y = 0; y < height; ++y) {
    const UCHAR* s = src.va + so + static_cast<ULONGLONG>(y) * src.stride;
    UCHAR* d = dst.va + doff + static_cast<ULONGLONG>(y) * dst.stride;
    if (mode == SORVAN_COPY_BYTES) {
      RtlCopyMemory(d, s, row);
      continue;
    }
    for (LONGLONG x = 0; x < width; ++x) {
      ULONG p;
      __builtin_memcpy(&p, s + 4 * x, 4);
      // Green and alpha stay in place while the outer two colours trade: 0x11223344 becomes
      // 0x11443322.
      p = (p & 0xFF00FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
      __builtin_memcpy(d + 4 * x, &p, 4);
    }
  }
  return row * static_cast<ULONGLONG>(height);
}
