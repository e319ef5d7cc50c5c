#pragma once
// The CPU copy of a present between two 4-byte-per-pixel surfaces, with red and blue swapped
// between the BGRA and RGBA layout classes.
#include "guest/include/kwdm/KernelTypes.h"
#include "guest/sorvan3d/sorvan/common/sorvan_blt.h"

enum : ULONG { SORVAN_COPY_UNSUPPORTED = 0, SORVAN_COPY_BYTES = 1, SORVAN_COPY_SWAP_RB = 2 };

// The copy mode for two virgl formats.
ULONG SorvanCopyMode(ULONG sourceFormat, ULONG destinationFormat);

struct SorvanCopySurface {
  UCHAR* va;
  ULONGLONG size;  // mapped bytes
  ULONG stride;
  LONGLONG width, height;  // pixels; an allocation's u32 size is kept whole
  ULONG resId;             // host resource, for the logs
};

// Copies `region` clipped to `dstRect` from (x + dx, y + dy) of the source; the bytes copied,
// 0 when nothing could be copied inside both mappings.
ULONGLONG SorvanBltCopyRegion(const SorvanCopySurface& src, const SorvanCopySurface& dst, const RECT& dstRect,
                              LONG dx, LONG dy, ULONG mode, const RECT& region, ULONG fence);
