#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_edid.h"

#include "guest/sorvan3d/sorvan/common/sorvan_blt.h"

namespace {

constexpr ULONG kMaxDetailedPixels = 9216000;  // 3840 x 2400
const int kDescriptors[4] = {54, 72, 90, 108};

const UCHAR kBuiltinEdid[128] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,  // header
    0x2D, 0xCF,                                      // "KNO"
    0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x1D, 0x01, 0x04, 0xA3, 0x00, 0x00, 0x78, 0x22,
    0xEE, 0x95, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54,  // chromaticity
    0x00, 0x00, 0x00,                                            // established timings
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    // 83.00 MHz, 1152 x 768, blanking 560 / 50, sync 64+192 / 1+3, flags 0x1E
    0x6C, 0x20, 0x80, 0x30, 0x42, 0x00, 0x32, 0x30, 0x40, 0xC0, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E,
    // range limits: 50-125 Hz, 30-160 kHz, 1200 MHz, range limits only
    0x00, 0x00, 0x00, 0xFD, 0x00, 0x32, 0x7D, 0x1E, 0xA0, 0x78, 0x01, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00,
};
static_assert(sizeof(kBuiltinEdid) == 128, "one EDID block");

bool detailedSize(const UCHAR* d, ULONG* w, ULONG* h) {
  if (d[0] == 0 && d[1] == 0) return false;
  *w = d[2] + ULONG{static_cast<UCHAR>(d[4] >> 4)} * 256;
  *h = d[5] + ULONG{static_cast<UCHAR>(d[7] >> 4)} * 256;
  return *w && *h && *w * *h <= kMaxDetailedPixels;
}

}  // namespace

SorvanEdid::SorvanEdid() {
  RtlZeroMemory(m_Slot, sizeof m_Slot);
  RtlCopyMemory(m_Builtin, kBuiltinEdid, sizeof m_Builtin);
  RtlZeroMemory(m_Modes, sizeof m_Modes);
}

void SorvanEdid::FixDefaultEdid() {
  m_Builtin[21] = m_Builtin[22] = 0;
  m_Builtin[126] = m_Builtin[127] = 0;
  ULONG sum = 0;
  for (UCHAR b : m_Builtin) sum += b;
  m_Builtin[127] = static_cast<UCHAR>((256 - sum % 256) % 256);
}

void SorvanEdid::SetHostEdid(const UCHAR* bytes) {
  RtlCopyMemory(m_Slot, bytes, 256);
  m_Present = true;
}

bool SorvanEdid::GetEdids(CtrlQueue* ctrl) {
  SorvanBufEntry* b = nullptr;
  if (ctrl->AskEdidInfo(&b, 0)) {
    UCHAR edid[256];
    if (ctrl->GetEdidInfo(b, 0, edid)) SetHostEdid(edid);
    ctrl->ReleaseBuffer(b);
  }
  return true;
}

const UCHAR* SorvanEdid::GetEdidData(ULONG) const { return m_Present ? m_Slot : m_Builtin; }

const UCHAR* SorvanEdid::GetCeaExtension() const {
  if (!m_Present || m_Slot[126] == 0 || m_Slot[128] < 2 || m_Slot[129] < 3) return nullptr;
  return m_Slot + 128;
}

ULONG SorvanEdid::GetModeCount(CtrlQueue* ctrl, bool edidFeature) {
  if (edidFeature)
    GetEdids(ctrl);
  else
    FixDefaultEdid();
  return AddEdidModes();
}

void SorvanEdid::Add(ULONG w, ULONG h) {
  if (m_Count >= SORVAN_MAX_MODES || w < 640 || h < 480 || w > 0xFFFF || h > 0xFFFF) return;
  for (ULONG i = 0; i < m_Count; ++i)
    if (m_Modes[i].width == w && m_Modes[i].height == h) return;
  m_Modes[m_Count++] = {static_cast<USHORT>(w), static_cast<USHORT>(h)};
}

// CTA-861 data block collection: bytes 4 .. d-1 hold blocks of a header byte (tag in bits 7-5,
// length in bits 4-0) and a payload. Only video data blocks (tag 2) carry video codes; a short
// video descriptor of 129-192 is code 1-64 flagged native, and the flag does not drop it.
void SorvanEdid::AddVideoDataBlocks(const UCHAR* ext, ULONG d) {
  ULONG i = 4;
  while (i < d && i < 127) {
    ULONG tag = ext[i] >> 5, length = ext[i] & 0x1F;
    ULONG end = i + 1 + length;
    // A block running past the collection, or past the extension's last data byte (127 is its
    // checksum) when the offset byte claims more, is malformed: stop.
    if (end > d || end > 127) break;
    if (tag == 2) {
      for (ULONG j = i + 1; j < end; ++j) {
        UCHAR svd = ext[j];
        ULONG vic = (svd >= 129 && svd <= 192) ? (svd & 0x7Fu) : svd;
        ULONG w, h;
        if (vic != 0 && vic != 128 && GetVicResolution(vic, &w, &h)) Add(w, h);
      }
    }
    i = end;
  }
}

ULONG SorvanEdid::AddEdidModes() {
  const UCHAR* e = GetEdidData(0);
  m_Count = 0;
  Add(640, 480);
  Add(1024, 768);
  if ((e[35] & 0x03) || (e[36] & 0xC0)) Add(800, 600);
  if (e[36] & 0x20) Add(832, 624);
  if (e[36] & 0x01) Add(1280, 1024);
  if (e[37] & 0x80) Add(1152, 870);
  for (int i = 0; i < 8; ++i) {
    ULONG w, h;
    if (DecodeStandardTiming(&e[38 + 2 * i], &e[39 + 2 * i], &w, &h)) Add(w, h);
  }
  if (e[19] == 4) {
    for (int off : kDescriptors) {
      const UCHAR* d = e + off;
      if (d[0] || d[1] || d[3] != 0xF7 || d[4]) continue;
      const UCHAR* b = d + 6;
      if (b[0] & 0x10) Add(640, 480);
      if (b[0] & 0x04) Add(800, 600);
      if (b[0] & 0x08) Add(848, 480);
      if (b[0] & 0x02) Add(1024, 768);
      if (b[0] & 0x01) Add(1152, 864);
      if (b[1] & 0xF0) Add(1280, 768);
      if (b[1] & 0x0C) Add(1280, 960);
      if (b[1] & 0x03) Add(1280, 1024);
      if (b[2] & 0x80) Add(1360, 768);
      if ((b[2] & 0x07) || (b[3] & 0x80)) Add(1400, 1050);
      if (b[2] & 0x78) Add(1440, 900);
      if ((b[3] & 0x07) || (b[4] & 0xC0)) Add(1600, 1200);
      if (b[3] & 0x78) Add(1680, 1050);
      if (b[4] & 0x30) Add(1792, 1344);
      if (b[4] & 0x0C) Add(1856, 1392);
      if ((b[4] & 0x03) || (b[5] & 0xC0)) Add(1920, 1200);
      if (b[5] & 0x30) Add(1920, 1440);
    }
  }
  const UCHAR* ext = GetCeaExtension();
  if (ext && ext[2] >= 6) AddVideoDataBlocks(ext, ext[2]);
  for (int off : kDescriptors) {
    ULONG w, h;
    if (detailedSize(e + off, &w, &h)) Add(w, h);
  }
  if (ext && ext[2] >= 4 && ext[2] <= 109) {
    for (ULONG off = ext[2];; off += 18) {
      ULONG w, h;
      if (!detailedSize(ext + off, &w, &h)) break;
      Add(w, h);
      if (off >= 92) break;
    }
  }
  SorvanPrint(5, "<--- %s\n", "SorvanVidPN::AddEdidModes");
  return m_Count;
}

bool SorvanEdid::GetDisplayInfo(CtrlQueue* ctrl, ULONG scanouts) {
  SorvanPrint(5, "---> %s\n", "SorvanVidPN::GetDisplayInfo");
  for (ULONG i = 0; i < scanouts; ++i) {
    SorvanBufEntry* b = nullptr;
    if (!ctrl->AskDisplayInfo(&b)) continue;
    ULONG w = 0, h = 0;
    if (ctrl->GetDisplayInfo(b, i, &w, &h) && w && h) {
      SorvanPrint(1, "---> %s (%dx%d)\n", "SorvanVidPN::GetDisplayInfo", w, h);
      SetCustomDisplay(static_cast<USHORT>(w), static_cast<USHORT>(h));
    }
    ctrl->ReleaseBuffer(b);
  }
  return true;
}

void SorvanEdid::SetCustomDisplay(USHORT w, USHORT h) {
  if (w < 640 || h < 480)
    SorvanPrint(3, "%s: (%dx%d) less than (%dx%d)\n", "SorvanVidPN::SetCustomDisplay", w, h, 640, 480);
  if (!m_Flex) {
    if (w < 640) w = 640;
    if (h < 480) h = 480;
  }
  SorvanPrint(1, "%s - %d (%dx%d)\n", "SorvanVidPN::SetCustomDisplay", m_Count, w, h);
  m_Custom = {w, h};
  ++m_CustomGen;
}
