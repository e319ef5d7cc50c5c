/*
 * Copies a rectangle between two surfaces that may each be rotated, and turns format, timing and
 * video codes into sizes. A blit takes one rectangle for both surfaces; each adds its own offsets
 * and maps the result through its own rotation to a start address and two signed byte steps.
 * Nothing is clipped, so the caller must keep the offset rectangle inside both surfaces. No state
 * is kept between calls.
 */
#include "guest/sorvan3d/sorvan/common/sorvan_blt.h"

#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

// Byte distance to the next pixel in x and the next row in y, as seen after rotation. At 90
// degrees, x + 1 climbs one stored row (-Pitch) and y + 1 moves one stored pixel right. These
// signs must match the corner GetRowStart picks.
void GetPitches(const BltInfo* s, LONG* pixelStep, LONG* rowStep) {
  LONG b = static_cast<LONG>(s->BitsPerPel / 8), p = static_cast<LONG>(s->Pitch);
  switch (s->Rotation) {
    case D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_IDENTITY: *pixelStep = b; *rowStep = p; return;
    case D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE90: *pixelStep = -p; *rowStep = b; return;
    case D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE180: *pixelStep = -b; *rowStep = -p; return;
    case D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE270: *pixelStep = p; *rowStep = -b; return;
    default:
      RtlAssert("unknown rotation", __FILE__, __LINE__, nullptr);
      *pixelStep = b;
      *rowStep = p;
  }
}

// Width and Height are those of the stored, unrotated surface. For 4 x 3 pixels, 32 bits, Pitch 16
// at 90 degrees, point (0,0) is at (3 - 1) * 16 = 32, the bottom left pixel; (1,0) is at 16 and
// (0,1) at 36.
UCHAR* GetRowStart(const BltInfo* s, const RECT* r) {
  LONGLONG x = r->left + s->OffsetX, y = r->top + s->OffsetY;
  LONGLONG b = s->BitsPerPel / 8, p = s->Pitch, W = s->Width, H = s->Height;
  auto* pixels = static_cast<UCHAR*>(s->pBits);
  switch (s->Rotation) {
    case D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_IDENTITY: return pixels + y * p + x * b;
    case D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE90: return pixels + y * b + (H - 1 - x) * p;
    case D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE180: return pixels + (H - 1 - y) * p + (W - 1 - x) * b;
    case D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE270: return pixels + x * p + (W - 1 - y) * b;
    default:
      RtlAssert("unknown rotation", __FILE__, __LINE__, nullptr);
      return pixels;
  }
}

// Ignores Rotation and BitsPerPel, so it fits only two unrotated 32-bit surfaces. An empty
// rectangle copies nothing; only an inverted one asserts.
void CopyBits32_32(BltInfo* dst, const BltInfo* src, const RECT* r) {
  SorvanPrint(5, "---> %s\n", "CopyBits32_32");
  if (r->right < r->left || r->bottom < r->top) {
    RtlAssert("pRect->right >= pRect->left && pRect->bottom >= pRect->top", __FILE__, __LINE__, nullptr);
    return;
  }
  size_t bytes = static_cast<size_t>(r->right - r->left) * 4;
  for (LONG y = r->top; y < r->bottom; ++y) {
    // Widened before the multiplication so that row times pitch can't overflow 32 bits.
    const UCHAR* s = static_cast<const UCHAR*>(src->pBits) + static_cast<LONGLONG>(y + src->OffsetY) * src->Pitch +
                     static_cast<LONGLONG>(r->left + src->OffsetX) * 4;
    UCHAR* d = static_cast<UCHAR*>(dst->pBits) + static_cast<LONGLONG>(y + dst->OffsetY) * dst->Pitch +
               static_cast<LONGLONG>(r->left + dst->OffsetX) * 4;
    RtlCopyMemory(d, s, bytes);
  }
}

void CopyBitsGeneric(BltInfo* dst, const BltInfo* src, const RECT* r) {
  SorvanPrint(5, "---> %s Dst = %p Src = %p\n", "CopyBitsGeneric", dst->pBits, src->pBits);
  if (r->right < r->left || r->bottom < r->top) {
    RtlAssert("pRect->right >= pRect->left && pRect->bottom >= pRect->top", __FILE__, __LINE__, nullptr);
    return;
  }
  // Bytes moved per pixel. 32 to 24 bits drops the source's fourth byte; 24 to 32 leaves the
  // destination's fourth byte as it was.
  ULONG bytes = dst->BitsPerPel == 24 ? 3 : (dst->BitsPerPel == 32 && src->BitsPerPel == 32) ? 4 : src->BitsPerPel == 24 ? 3 : 0;
  if (!bytes) {
    // Other pairs are not drawn (a soft assertion in debug builds).
    if (g_SorvanTrace.breakOnError) SorvanBreak();
    return;
  }
  LONG dPix, dRow, sPix, sRow;
  GetPitches(dst, &dPix, &dRow);
  GetPitches(src, &sPix, &sRow);
  UCHAR* dRowStart = GetRowStart(dst, r);
  const UCHAR* sRowStart = GetRowStart(src, r);
  for (LONG y = r->top; y < r->bottom; ++y) {
    UCHAR* d = dRowStart;
    const UCHAR* s = sRowStart;
    for (LONG x = r->left; x < r->right; ++x) {
      RtlCopyMemory(d, s, bytes);
      d += dPix;
      s += sPix;
    }
    // Rows advance from the saved starts, since d and s have already walked along the row.
    dRowStart += dRow;
    sRowStart += sRow;
  }
}

void BltBits(BltInfo* dst, const BltInfo* src, const RECT* r) {
  SorvanPrint(5, "---> %s\n", "BltBits");
  // The surfaces are resident kernel memory here; the platform's exception guard around the copy
  // has no counterpart in a freestanding build.
  if (dst->Rotation == D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_IDENTITY &&
      src->Rotation == D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_IDENTITY && dst->BitsPerPel == 32 && src->BitsPerPel == 32)
    CopyBits32_32(dst, src, r);
  else
    CopyBitsGeneric(dst, src, r);
}

// UNKNOWN quietly gives 0; an unlisted format gives 0 too, but asserts first.
ULONG BppFromPixelFormat(ULONG format) {
  switch (format) {
    case D3DDDIFMT_A8R8G8B8:
    case D3DDDIFMT_X8R8G8B8: return 32;
    case D3DDDIFMT_R8G8B8: return 24;
    case D3DDDIFMT_R5G6B5: return 16;
    case D3DDDIFMT_P8: return 8;
    case D3DDDIFMT_A1: return 1;
    case D3DDDIFMT_UNKNOWN: return 0;
    default:
      RtlAssert("unknown pixel format", __FILE__, __LINE__, nullptr);
      return 0;
  }
}

// On false the outputs are left untouched. Bytes 0xD1, 0xC0 give (209 + 31) * 8 = 1920 and 1920 /
// 16 * 9 = 1080.
bool DecodeStandardTiming(const UCHAR* b0, const UCHAR* b1, ULONG* width, ULONG* height) {
  if (!b0 || !b1 || !width || !height || *b0 == 0) return false;
  ULONG w = (ULONG{*b0} + 31) * 8;
  ULONG h = 0;
  switch (*b1 >> 6) {
    case 0: h = (w / 16) * 10; break;
    case 1: h = (w / 4) * 3; break;
    // 5:4 in integers: 13108 / 16384 is just over 0.8, and the mask rounds down to a multiple of
    // 4. Width 1280 gives 1024.
    case 2: h = ((w * 13108) / 16384) & 0xFFC; break;
    case 3: h = (w / 16) * 9; break;
  }
  *width = w;
  *height = h;
  return true;
}

// Code 0 succeeds with 0 x 0, so true alone doesn't promise a usable size.
bool GetVicResolution(ULONG code, ULONG* width, ULONG* height) {
  if (code >= 128 || !width || !height) return false;
  struct Range { UCHAR last; USHORT w, h; };
  static const Range kTable[] = {
      {0, 0, 0},        {1, 640, 480},    {3, 720, 480},    {4, 1280, 720},   {5, 1920, 540},
      {9, 1440, 240},   {13, 2880, 240},  {15, 1440, 480},  {16, 1920, 1080}, {18, 720, 576},
      {19, 1280, 720},  {20, 1920, 540},  {24, 1440, 288},  {28, 2880, 288},  {30, 1440, 576},
      {34, 1920, 1080}, {36, 2880, 480},  {38, 2880, 576},  {40, 1920, 540},  {41, 1280, 720},
      {43, 720, 576},   {45, 1440, 576},  {46, 1920, 540},  {47, 1280, 720},  {49, 720, 480},
      {51, 1440, 480},  {53, 720, 576},   {55, 1440, 288},  {57, 720, 480},   {59, 1440, 240},
      {62, 1280, 720},  {64, 1920, 1080}, {71, 1280, 720},  {78, 1920, 1080}, {85, 1680, 720},
      {92, 2560, 1080}, {97, 3840, 2160}, {102, 4096, 2160}, {107, 3840, 2160}, {109, 1280, 720},
      {110, 1680, 720}, {112, 1920, 1080}, {113, 2560, 1080}, {114, 3840, 2160}, {115, 4096, 2160},
      {120, 3840, 2160}, {127, 5120, 2160},
  };
  for (const Range& r : kTable) {
    // Each entry covers the codes after the previous entry's last, so the table must stay
    // ascending. Code 14 passes 13 and stops at 15: 1440 x 480.
    if (code <= r.last) {
      *width = r.w;
      *height = r.h;
      return true;
    }
  }
  return false;
}
