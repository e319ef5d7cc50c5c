#pragma once
// Little-endian fields of packets and escape records, read and written a byte at a time since
// the buffers that carry them promise no alignment.
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

inline ULONG rd32(const UCHAR* p) { return ULONG{p[0]} | ULONG{p[1]} << 8 | ULONG{p[2]} << 16 | ULONG{p[3]} << 24; }
inline ULONGLONG rd64(const UCHAR* p) { return rd32(p) | ULONGLONG{rd32(p + 4)} << 32; }
inline void wr16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}
inline void wr32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
inline void wr64(UCHAR* p, ULONGLONG v) {
  wr32(p, static_cast<ULONG>(v));
  wr32(p + 4, static_cast<ULONG>(v >> 32));
}
