// The present path: changed rectangles into the frame buffer, one ring entry each, one doorbell.
#include "guest/keltovd/keltovd.h"

namespace kvd {

namespace {

// One side of a copy: an image with its pitch in bytes, its depth in bits, an offset added to each
// rectangle coordinate, and the rotation it is stored in. Width and height matter only to the
// rotated cases of walk().
struct Blt {
  UCHAR* bits;
  LONG pitch;
  ULONG bpp;
  LONG offsetX, offsetY;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation;
  ULONG width, height;
};

// Anything but the three real turns counts as unrotated, including the uninitialized and
// unspecified values that CheckPath lets through.
bool identity(D3DKMDT_VIDPN_PRESENT_PATH_ROTATION r) {
  return r != D3DKMDT_VPPR_ROTATE90 && r != D3DKMDT_VPPR_ROTATE180 && r != D3DKMDT_VPPR_ROTATE270;
}

// Byte address of unrotated (x, y) and the steps per x and per row, by rotation.
void walk(const Blt& b, LONGLONG x, LONGLONG y, UCHAR** at, LONGLONG* stepX, LONGLONG* stepY) {
  // Widened to 64 bits because the steps can be negative and the products large. For a 1920 x 1080
  // image at 90 degrees, (0, 0) lands in row 1079, column 0. Each x then moves one row up and each
  // y one pixel to the right.
  LONGLONG p = b.pitch, n = b.bpp / 8, W = b.width, H = b.height;
  switch (b.rotation) {
    case D3DKMDT_VPPR_ROTATE90: *at = b.bits + (H - 1 - x) * p + y * n, *stepX = -p, *stepY = n; return;
    case D3DKMDT_VPPR_ROTATE180: *at = b.bits + (H - 1 - y) * p + (W - 1 - x) * n, *stepX = -n, *stepY = -p; return;
    case D3DKMDT_VPPR_ROTATE270: *at = b.bits + x * p + (W - 1 - y) * n, *stepX = p, *stepY = -n; return;
    default: *at = b.bits + y * p + x * n, *stepX = n, *stepY = p; return;
  }
}

// Copies one rectangle, given in unrotated coordinates shared by both sides. It does no bounds
// check beyond dropping empty rectangles, so callers have to clip first.
void copyRect(const Blt& dst, const Blt& src, const RECT& r) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  // Whole rows can be copied only if both sides are 32-bit and unrotated, so that pixels are
  // adjacent and of equal size.
  if (dst.bpp == 32 && src.bpp == 32 && identity(dst.rotation) && identity(src.rotation)) {
    size_t bytes = static_cast<size_t>(r.right - r.left) * 4;
    for (LONG y = r.top; y < r.bottom; ++y) {
      const UCHAR* s = src.bits + LONGLONG{y + src.offsetY} * src.pitch + LONGLONG{r.left + src.offsetX} * 4;
      UCHAR* d = dst.bits + LONGLONG{y + dst.offsetY} * dst.pitch + LONGLONG{r.left + dst.offsetX} * 4;
      RtlCopyMemory(d, s, bytes);
    }
    return;
  }
  // Copies the smaller pixel size, so neither pixel is overrun. From 32 to 24 bits, 3 bytes are
  // moved per pixel.
  ULONG n = dst.bpp / 8 < src.bpp / 8 ? dst.bpp / 8 : src.bpp / 8;
  UCHAR *d, *s;
  LONGLONG dX, dY, sX, sY;
  walk(dst, r.left + dst.offsetX, r.top + dst.offsetY, &d, &dX, &dY);
  walk(src, r.left + src.offsetX, r.top + src.offsetY, &s, &sX, &sY);
  for (LONG y = r.top; y < r.bottom; ++y) {
    // The row starts are kept apart from the moving pointers, because the step to the next row is
    // taken from the start of the row, not from its end.
    UCHAR* dp = d;
    UCHAR* sp = s;
    for (LONG x = r.left; x < r.right; ++x) {
      RtlCopyMemory(dp, sp, n);
      dp += dX;
      sp += sX;
    }
    d += dY;
    s += sY;
  }
}

// The part of `r` inside a w x h image: the display kernel's lists are not trusted to stay in it.
RECT clip(const RECT& r, ULONG w, ULONG h) {
  RECT c = r;
  if (c.left < 0) c.left = 0;
  if (c.top < 0) c.top = 0;
  if (c.right > static_cast<LONG>(w)) c.right = static_cast<LONG>(w);
  if (c.bottom > static_cast<LONG>(h)) c.bottom = static_cast<LONG>(h);
  return c;
}

}  // namespace

// Queues one changed rectangle in the ring in video memory. The device is told of it only when
// RingFlush writes the doorbell.
void RingPush(Adapter* a, LONG left, LONG top, LONG right, LONG bottom) {
  // After an overflow the batch ends with a whole-frame entry, so further rectangles would add
  // nothing.
  if (!a->vram || a->ringEntries == 0 || a->overflow) return;
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  // The entry fields are 16 bits wide, so the edges are limited before the casts below could cut
  // them.
  if (right > 65535) right = 65535;
  if (bottom > 65535) bottom = 65535;
  if (right <= left || bottom <= top) return;
  // The last free slot stays for the whole-frame entry that ends an overflowing batch.
  if (a->producer - a->published >= a->ringEntries - 1) {
    a->overflow = true;
    return;
  }
  auto* ring = reinterpret_cast<DirtyRect*>(a->vram + a->ringOffset);
  // The producer counts on without being reduced, and the mask picks the slot. This needs a power
  // of two: with 256 entries, producer 300 uses slot 44.
  DirtyRect& e = ring[a->producer & (a->ringEntries - 1)];
  e.flags = 0;
  e.x = static_cast<USHORT>(left);
  e.y = static_cast<USHORT>(top);
  e.width = static_cast<USHORT>(right - left);
  e.height = static_cast<USHORT>(bottom - top);
  e.reserved = 0;
  ++a->producer;
}

// Ends a batch: adds the whole-frame entry if one is due, then publishes everything pushed so far
// with a single register write.
void RingFlush(Adapter* a) {
  if (!a->regs || !a->vram) return;
  if (a->overflow) {
    auto* ring = reinterpret_cast<DirtyRect*>(a->vram + a->ringOffset);
    // Goes into the slot that RingPush held back, so no unpublished entry is overwritten.
    ring[a->producer & (a->ringEntries - 1)] = {kWholeFrame, 0, 0, 0, 0, 0};
    ++a->producer;
    a->overflow = false;
  }
  // With nothing new there is no doorbell, which spares the device a needless register write.
  if (a->producer == a->published) return;
  KeMemoryBarrier();  // every entry before the doorbell
  WriteReg(a, kDoorbell, a->producer);
  a->published = a->producer;
}

NTSTATUS PresentDisplayOnly(Adapter* a, const DXGKARG_PRESENT_DISPLAYONLY* args) {
  if (a->regs) WriteReg(a, kPresentBegin, args->NumDirtyRects);
  if (args->BytesPerPixel < 4) return STATUS_INVALID_PARAMETER;
  CurrentMode& m = a->mode;
  // A hidden or inactive source counts as presented. kFullFramePending is left set, so the first
  // visible present still draws everything.
  if ((m.flags & kSourceNotVisible) || !(m.flags & kFrameBufferActive) || !m.frameBuffer) return STATUS_SUCCESS;
  // This present may draw over the blacked-out area, so the record of it is dropped and the next
  // BlackOut clears everything again.
  m.zeroStart = m.zeroEnd = 0;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation = args->Flags.Rotate ? m.rotation : D3DKMDT_VPPR_IDENTITY;
  UCHAR* dst = m.frameBuffer;
  if (m.scaling == D3DKMDT_VPPS_CENTERED && m.height >= m.srcHeight && m.width >= m.srcWidth)
    dst += ((m.height - m.srcHeight) * m.pitch + (m.width - m.srcWidth) * 4) / 2;

  ULONG moves = args->NumMoves, dirty = args->NumDirtyRects;
  const D3DKMT_MOVE_RECT* moveList = args->pMoves;
  const RECT* dirtyList = args->pDirtyRect;
  RECT whole{0, 0, static_cast<LONG>(m.srcWidth), static_cast<LONG>(m.srcHeight)};
  // After a commit, a path update or a return to visible, the given rectangles do not cover all
  // that is stale. One rectangle of the full source size replaces them, and the moves are then
  // redundant.
  if (m.flags & kFullFramePending) {
    m.flags &= ~kFullFramePending;
    moves = 0;
    dirty = 1;
    dirtyList = &whole;
  }
  // A missing list counts as empty, whatever its count says.
  if (!moveList) moves = 0;
  if (!dirtyList) dirty = 0;
  // The work record: copies of both lists, freed before returning.
  SIZE_T bytes = SIZE_T{moves} * sizeof(D3DKMT_MOVE_RECT) + SIZE_T{dirty} * sizeof(RECT);
  // An empty present asks for one byte, so a null result means only that the allocation failed.
  auto* work = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes ? bytes : 1, KVD_TAG));
  if (!work) return STATUS_NO_MEMORY;
  auto* movesCopy = reinterpret_cast<D3DKMT_MOVE_RECT*>(work);
  auto* dirtyCopy = reinterpret_cast<RECT*>(work + SIZE_T{moves} * sizeof(D3DKMT_MOVE_RECT));
  if (moves) RtlCopyMemory(movesCopy, moveList, SIZE_T{moves} * sizeof(D3DKMT_MOVE_RECT));
  if (dirty) RtlCopyMemory(dirtyCopy, dirtyList, SIZE_T{dirty} * sizeof(RECT));

  Blt d{dst, static_cast<LONG>(m.pitch), 32, 0, 0, rotation, m.srcWidth, m.srcHeight};
  Blt s{static_cast<UCHAR*>(args->pSource), args->Pitch, args->BytesPerPixel * 8, 0, 0, D3DKMDT_VPPR_IDENTITY,
        m.srcWidth, m.srcHeight};
  if (s.bits) {
    // The source image already shows the result of each move, so its pixels are read at the
    // destination rectangle and nothing is copied within the frame buffer.
    for (ULONG i = 0; i < moves; ++i) copyRect(d, s, clip(movesCopy[i].DestRect, m.srcWidth, m.srcHeight));
    for (ULONG i = 0; i < dirty; ++i) copyRect(d, s, clip(dirtyCopy[i], m.srcWidth, m.srcHeight));
  }
  if (identity(rotation)) {
    for (ULONG i = 0; i < moves; ++i) {
      const RECT& r = movesCopy[i].DestRect;
      RingPush(a, r.left, r.top, r.right, r.bottom);
    }
    for (ULONG i = 0; i < dirty; ++i) RingPush(a, dirtyCopy[i].left, dirtyCopy[i].top, dirtyCopy[i].right, dirtyCopy[i].bottom);
  } else {
    // Rectangles in unrotated coordinates would not match the rotated pixels, so the overflow path
    // is used to report the whole frame. Without video memory or a ring the flag stays clear.
    a->overflow = a->vram && a->ringEntries;  // the whole frame
  }
  RingFlush(a);
  ExFreePoolWithTag(work, KVD_TAG);
  return STATUS_SUCCESS;
}

// Draws a system-supplied 32-bit image straight into the frame buffer. It allocates nothing, as
// this can run when pool is no longer usable.
void SystemDisplayWrite(Adapter* a, PVOID source, UINT width, UINT height, UINT stride, INT x, INT y) {
  CurrentMode& m = a->mode;
  if (!m.frameBuffer || !source) return;
  // Only the part on the screen is drawn; the arithmetic is wide enough for any position.
  LONGLONG left = x, top = y, right = LONGLONG{x} + width, bottom = LONGLONG{y} + height;
  LONGLONG cl = left < 0 ? 0 : left, ct = top < 0 ? 0 : top;
  LONGLONG cr = right > LONGLONG{m.width} ? LONGLONG{m.width} : right;
  LONGLONG cb = bottom > LONGLONG{m.height} ? LONGLONG{m.height} : bottom;
  if (cl >= cr || ct >= cb) return;
  // Skips the source rows and pixels that were clipped away. With x = -10, cl is 0 and the pointer
  // moves 10 pixels, or 40 bytes, into the row.
  const UCHAR* first = static_cast<const UCHAR*>(source) + (ct - top) * LONGLONG{stride} + (cl - left) * 4;
  Blt d{m.frameBuffer, static_cast<LONG>(m.pitch), 32, 0, 0, m.rotation, m.width, m.height};
  // The rectangle is in screen coordinates, so the negative offsets bring its first pixel back to
  // (0, 0) of the already advanced source pointer.
  Blt s{const_cast<UCHAR*>(first), static_cast<LONG>(stride), 32, static_cast<LONG>(-cl), static_cast<LONG>(-ct),
        D3DKMDT_VPPR_IDENTITY, width, height};
  RECT r{static_cast<LONG>(cl), static_cast<LONG>(ct), static_cast<LONG>(cr), static_cast<LONG>(cb)};
  copyRect(d, s, r);
  RingPush(a, r.left, r.top, r.right, r.bottom);
  RingFlush(a);
}

}  // namespace kvd
