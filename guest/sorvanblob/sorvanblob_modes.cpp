// The mode list: up to 64 resolutions from the EDID in use (the host's, or a built-in block),
// then one custom entry that follows the host's scan-out size.
#include "guest/sorvanblob/sorvanblob.h"

namespace {

constexpr ULONG kMaxDetailedPixels = 9216000;  // 3840 x 2400
// Offsets of the four 18-byte descriptors of an EDID base block. The last starts at 108 and ends
// at 125, just before the extension count and the checksum.
const ULONG kDescriptors[4] = {0x36, 0x48, 0x5A, 0x6C};

const UCHAR kBuiltinEdid[128] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,  // header
    0x2D, 0xD3,                                      // manufacturer "KVS"
    0x34, 0x12,                                      // product 0x1234
    0x00, 0x00, 0x00, 0x00,                          // serial
    0xFF, 0x1D,                                      // model year 2019
    0x01, 0x04,                                      // EDID 1.4
    0xA3, 0x00, 0x00, 0x78, 0x22,                    // digital 8 bpc, no size, gamma 2.2, features
    0xEE, 0x95, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54,  // chromaticity
    0x00, 0x00, 0x00,                                            // established timings
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    // 83.00 MHz, 1152 x 768, blanking 560 / 50, sync 64+192 / 1+3, no size, flags 0x1E
    0x6C, 0x20, 0x80, 0x30, 0x42, 0x00, 0x32, 0x30, 0x40, 0xC0, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E,
    // range limits: 50-125 Hz, 30-160 kHz, 1200 MHz, range limits only
    0x00, 0x00, 0x00, 0xFD, 0x00, 0x32, 0x7D, 0x1E, 0xA0, 0x78, 0x01, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00,  // extensions, checksum (set before use)
};
// PrepareBuiltinEdid writes up to offset 0x7F and copies from this table, so it must be a full
// block.
static_assert(sizeof(kBuiltinEdid) == 128, "one EDID block");

// Reads the active size from a detailed timing. Each value has its low 8 bits in one byte and its
// high 4 bits in the upper half of another: 0x80 and 0x70 give 0x780 = 1920. Neither exceeds 4095,
// so the product fits in 32 bits.
bool detailedSize(const UCHAR* d, ULONG* w, ULONG* h) {
  // The first two bytes are the pixel clock. Zero marks a display descriptor such as a name or
  // range limits, which has no size.
  if (d[0] == 0 && d[1] == 0) return false;
  *w = d[2] | ULONG{static_cast<UCHAR>(d[4] >> 4)} << 8;
  *h = d[5] | ULONG{static_cast<UCHAR>(d[7] >> 4)} << 8;
  return *w && *h && *w * *h <= kMaxDetailedPixels;
}

}  // namespace

void SorvanAdapter::PrepareBuiltinEdid() {
  RtlCopyMemory(m_BuiltinEdid, kBuiltinEdid, sizeof m_BuiltinEdid);
  m_BuiltinEdid[0x15] = m_BuiltinEdid[0x16] = m_BuiltinEdid[0x7E] = 0;
  ULONG sum = 0;
  for (ULONG i = 0; i < 127; ++i) sum += m_BuiltinEdid[i];
  // The 128 bytes of a block must add up to 0 modulo 256, so this runs after the edits above. A
  // sum of 1000 leaves 232 and needs 24; the outer modulo turns 256 into 0 when the sum is already
  // a multiple.
  m_BuiltinEdid[0x7F] = static_cast<UCHAR>((256 - sum % 256) % 256);
}

// The source must supply as many bytes as m_Edid holds, extension block included. Setting the flag
// makes AddEdidModes consider that extension.
void SorvanAdapter::SetHostEdid(const UCHAR* bytes) {
  RtlCopyMemory(m_Edid, bytes, sizeof m_Edid);
  m_EdidValid = true;
}

bool SorvanAdapter::GetEdids() {
  // Asks each scan-out in turn, and a later valid answer replaces an earlier one. The result is
  // always true; whether an EDID was obtained shows in m_EdidValid.
  for (ULONG i = 0; i < m_NumScanouts; ++i) {
    SorvanBufEntry* b = nullptr;
    if (!m_CtrlQueue.AskEdidInfo(&b, i)) continue;
    UCHAR edid[256];
    if (m_CtrlQueue.GetEdidInfo(b, i, edid)) SetHostEdid(edid);
    m_CtrlQueue.ReleaseBuffer(b);
  }
  return true;
}

// Silently drops sizes below 640 x 480, sizes too large for the 16-bit table, duplicates and
// whatever comes after the table is full. The order of calls therefore decides which modes survive
// and what index they get.
void SorvanAdapter::AddResolution(ULONG w, ULONG h) {
  if (m_ResolutionCount >= SORVANBLOB_MAX_MODES || w < 640 || h < 480 || w > 0xFFFF || h > 0xFFFF) return;
  for (ULONG i = 0; i < m_ResolutionCount; ++i)
    if (m_Resolutions[i][0] == w && m_Resolutions[i][1] == h) return;
  m_Resolutions[m_ResolutionCount][0] = static_cast<USHORT>(w);
  m_Resolutions[m_ResolutionCount][1] = static_cast<USHORT>(h);
  ++m_ResolutionCount;
}

// CTA-861 data block collection, bytes 4 .. d-1: a header byte (tag in bits 7-5, length in
// bits 4-0) and its payload. Video data blocks (tag 2) list short video descriptors.
void SorvanAdapter::AddVideoDataBlocks(const UCHAR* ext, ULONG d) {
  for (ULONG i = 4; i < d;) {
    // A header of 0x43 at offset 4 is tag 2 with length 3: its payload is bytes 5 to 7 and the
    // next block starts at 8.
    ULONG tag = ext[i] >> 5, length = ext[i] & 0x1F;
    ULONG end = i + 1 + length;
    // A block that runs past the collection, or past the extension's last data byte (127 is
    // its checksum) when the offset byte claims more, is malformed.
    if (end > d || end > 127) break;
    if (tag == 2) {
      for (ULONG j = i + 1; j < end; ++j) {
        ULONG w, h;
        if (ext[j] < 128 && GetVicResolution(ext[j], &w, &h)) AddResolution(w, h);
      }
    }
    // The end is at least one past the header, so the walk advances even over a block with an
    // empty payload.
    i = end;
  }
}

ULONG SorvanAdapter::AddEdidModes() {
  const UCHAR* e = EdidData();
  m_ResolutionCount = 0;
  // These two go in first, into an empty table, so they are always present; BuildModeList relies
  // on finding 1024 x 768 for its default.
  AddResolution(640, 480);
  AddResolution(1024, 768);
  if ((e[0x23] & 0x03) || (e[0x24] & 0xC0)) AddResolution(800, 600);
  if (e[0x24] & 0x20) AddResolution(832, 624);
  if (e[0x24] & 0x01) AddResolution(1280, 1024);
  if (e[0x25] & 0x80) AddResolution(1152, 870);
  // Eight standard timings of two bytes each, at offsets 0x26 to 0x35. Entries that do not decode
  // are skipped.
  for (ULONG i = 0; i < 8; ++i) {
    ULONG w, h;
    if (DecodeStandardTiming(&e[0x26 + 2 * i], &e[0x27 + 2 * i], &w, &h)) AddResolution(w, h);
  }
  if (e[0x13] == 4) {
    for (ULONG off : kDescriptors) {
      const UCHAR* d = e + off;
      // Only a descriptor with a zero clock and tag 0xF7 carries this bitmap; one with a nonzero
      // clock is a timing and is read further down.
      if (d[0] || d[1] || d[3] != 0xF7 || d[4]) continue;
      // Established timings III (EDID 1.4, table 3.19): bytes 6-11 of the descriptor.
      const UCHAR* b = d + 6;
      if (b[0] & 0x10) AddResolution(640, 480);
      if (b[0] & 0x04) AddResolution(800, 600);
      if (b[0] & 0x08) AddResolution(848, 480);
      if (b[0] & 0x02) AddResolution(1024, 768);
      if (b[0] & 0x01) AddResolution(1152, 864);
      if (b[1] & 0xF0) AddResolution(1280, 768);
      if (b[1] & 0x0C) AddResolution(1280, 960);
      if (b[1] & 0x03) AddResolution(1280, 1024);
      if (b[2] & 0x80) AddResolution(1360, 768);
      if ((b[2] & 0x07) || (b[3] & 0x80)) AddResolution(1400, 1050);
      if (b[2] & 0x78) AddResolution(1440, 900);
      if ((b[3] & 0x07) || (b[4] & 0xC0)) AddResolution(1600, 1200);
      if (b[3] & 0x78) AddResolution(1680, 1050);
      if (b[4] & 0x30) AddResolution(1792, 1344);
      if (b[4] & 0x0C) AddResolution(1856, 1392);
      if ((b[4] & 0x03) || (b[5] & 0xC0)) AddResolution(1920, 1200);
      if (b[5] & 0x30) AddResolution(1920, 1440);
    }
  }
  // Only a host EDID can have an extension here, and it must be a CTA block of revision 3 or
  // later. Its byte 2 gives the offset where the data blocks end and the detailed timings start.
  const UCHAR* ext = m_EdidValid && m_Edid[128] == 0x02 && m_Edid[129] >= 3 ? m_Edid + 128 : nullptr;
  ULONG d = ext ? ext[2] : 0;
  if (ext && d >= 6) AddVideoDataBlocks(ext, d);
  for (ULONG off : kDescriptors) {
    ULONG w, h;
    if (detailedSize(e + off, &w, &h)) AddResolution(w, h);
  }
  // Each timing takes 18 bytes and must end before the checksum at 127, so 109 is the last
  // possible start: it covers bytes 109 to 126. The first entry that is not a usable timing ends
  // the scan.
  if (ext && d >= 4 && d <= 109) {
    for (ULONG off = d; off < 110; off += 18) {
      ULONG w, h;
      if (!detailedSize(ext + off, &w, &h)) break;
      AddResolution(w, h);
    }
  }
  SBTRACE(5, "<--- %s\n", "SorvanAdapter::AddEdidModes");
  return m_ResolutionCount;
}

// Rebuilds the list from scratch and raises the caller's display information to at least 640 x 480
// at 32 bits per pixel. If the allocation fails the count stays 0, so SetCurrentMode finds no
// mode.
NTSTATUS SorvanAdapter::BuildModeList(DXGK_DISPLAY_INFORMATION* info) {
  if (m_ModeInfo) ExFreePoolWithTag(m_ModeInfo, SORVANBLOB_TAG);
  m_ModeInfo = nullptr;
  m_ModeCount = 0;
  if ((m_GuestFeatures >> VIRTIO_GPU_F_EDID) & 1)
    GetEdids();
  else
    PrepareBuiltinEdid();
  // Covers a host that offers the EDID feature but has not delivered a valid block.
  if (!m_EdidValid) PrepareBuiltinEdid();
  ULONG n = AddEdidModes();
  // One entry more than the resolutions found: the last one is the custom mode, filled by
  // SetCustomDisplay.
  m_ModeInfo = static_cast<VIDEO_MODE_INFORMATION*>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(VIDEO_MODE_INFORMATION) * (n + 1), SORVANBLOB_TAG));
  if (!m_ModeInfo) {
    SBTRACE(2, "SorvanAdapter::GetModeList failed to allocate m_ModeInfo memory\n");
    return STATUS_NO_MEMORY;
  }
  RtlZeroMemory(m_ModeInfo, sizeof(VIDEO_MODE_INFORMATION) * (n + 1));
  m_CurrentModeIndex = 0;
  if (info->Width < 640) info->Width = 640;
  if (info->Height < 480) info->Height = 480;
  info->ColorFormat = D3DDDIFMT_X8R8G8B8;
  info->Pitch = info->Width * 4;
  for (ULONG i = 0; i < n; ++i) {
    VIDEO_MODE_INFORMATION& m = m_ModeInfo[i];
    m.Length = sizeof m;
    m.ModeIndex = i;
    m.VisScreenWidth = m_Resolutions[i][0];
    m.VisScreenHeight = m_Resolutions[i][1];
    m.ScreenStride = m.VisScreenWidth * 4;
    SBTRACE(4, "%s: modes[%d] x_res = %d, y_res = %d\n", "SorvanAdapter::BuildModeList", i, m.VisScreenWidth,
            m.VisScreenHeight);
    if (m.VisScreenWidth == 1024 && m.VisScreenHeight == 768) {
      m_CurrentModeIndex = static_cast<USHORT>(i);
      SBTRACE(1, "%s: modes[%d] x_res = %d, y_res = %d\n", "SorvanAdapter::BuildModeList", i, m.VisScreenWidth,
              m.VisScreenHeight);
    }
  }
  // Count and custom index must be set before GetDisplayInfo, because SetCustomDisplay ignores the
  // size when the index is not below the count.
  m_ModeCount = n + 1;
  m_CustomModeIndex = static_cast<USHORT>(n);
  SBTRACE(4, "ModeCount filtered %d\n", n);
  GetDisplayInfo();
  for (ULONG i = 0; i < m_ModeCount; ++i)
    SBTRACE(1, "index %d, XRes = %d, YRes = %d\n", i, m_ModeInfo[i].VisScreenWidth, m_ModeInfo[i].VisScreenHeight);
  return STATUS_SUCCESS;
}

// Takes the first scan-out that reports a nonzero size and makes it the custom mode. False means
// that none did and 1024 x 768 was used instead.
bool SorvanAdapter::GetDisplayInfo() {
  SorvanBufEntry* b = nullptr;
  // One answer carries every scan-out's rectangle.
  if (m_NumScanouts && m_CtrlQueue.AskDisplayInfo(&b)) {
    for (ULONG i = 0; i < m_NumScanouts; ++i) {
      ULONG w = 0, h = 0;
      if (!m_CtrlQueue.GetDisplayInfo(b, i, &w, &h) || !w || !h) continue;
      // Sizes come from the device: keep them within what a scan-out can be.
      if (w > SORVANBLOB_MAX_DIMENSION) w = SORVANBLOB_MAX_DIMENSION;
      if (h > SORVANBLOB_MAX_DIMENSION) h = SORVANBLOB_MAX_DIMENSION;
      SBTRACE(4, "---> %s (%dx%d)\n", "SorvanAdapter::GetDisplayInfo", w, h);
      // The size has been copied out, so the answer buffer can go back before the mode is written;
      // each path releases it exactly once.
      m_CtrlQueue.ReleaseBuffer(b);
      SetCustomDisplay(static_cast<USHORT>(w), static_cast<USHORT>(h));
      return true;
    }
    m_CtrlQueue.ReleaseBuffer(b);
  }
  SetCustomDisplay(1024, 768);
  return false;
}

void SorvanAdapter::SetCustomDisplay(USHORT width, USHORT height) {
  if (width < 640 || height < 480)
    SBTRACE(3, "%s: (%dx%d) less than (%dx%d)\n", "SorvanAdapter::SetCustomDisplay", width, height, 640, 480);
  // Without the flexible resolution flag each side is raised on its own: 500 x 900 becomes 640 x
  // 900. With it, smaller sizes are kept as they are.
  if (!(m_pDod->Flags() & SORVANBLOB_FLEX_RES)) {
    if (width < 640) width = 640;
    if (height < 480) height = 480;
  }
  SBTRACE(1, "%s - %d (%dx%d)\n", "SorvanAdapter::SetCustomDisplay", m_CustomModeIndex, width, height);
  if (!m_ModeInfo || m_CustomModeIndex >= m_ModeCount) return;
  VIDEO_MODE_INFORMATION& m = m_ModeInfo[m_CustomModeIndex];
  m.Length = sizeof m;
  m.ModeIndex = m_CustomModeIndex;
  m.VisScreenWidth = width;
  m.VisScreenHeight = height;
  // Four bytes per pixel with no row padding, as in the fixed modes: a width of 640 gives a stride
  // of 2560.
  m.ScreenStride = ULONG{width} * 4;
}
