#pragma once
// Small pure display helpers: a rotating CPU blitter, bits per pixel of a display format and
// decoders for EDID standard timings and CTA-861 video identification codes.
#include "guest/include/kwdm/DisplayDDI.h"

#define D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_IDENTITY 1
#define D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE90 2
#define D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE180 3
#define D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE270 4

struct BltInfo {
  void* pBits;
  ULONG Pitch;
  ULONG BitsPerPel;
  LONG OffsetX, OffsetY;
  ULONG Rotation;
  ULONG Width, Height;
};

void BltBits(BltInfo* dst, const BltInfo* src, const RECT* rect);
void CopyBits32_32(BltInfo* dst, const BltInfo* src, const RECT* rect);
void CopyBitsGeneric(BltInfo* dst, const BltInfo* src, const RECT* rect);
void GetPitches(const BltInfo* surface, LONG* pixelStep, LONG* rowStep);
UCHAR* GetRowStart(const BltInfo* surface, const RECT* rect);
ULONG BppFromPixelFormat(ULONG format);
bool DecodeStandardTiming(const UCHAR* b0, const UCHAR* b1, ULONG* width, ULONG* height);
bool GetVicResolution(ULONG code, ULONG* width, ULONG* height);
