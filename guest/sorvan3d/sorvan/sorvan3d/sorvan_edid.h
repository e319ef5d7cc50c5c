#pragma once
// The monitor description of the virtual display and the mode table built from it: the host's
// EDID (base block and one extension) or a built-in one, at most 64 distinct sizes of at least
// 640 x 480, and the custom mode that mirrors the host's current scan-out size.
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

#define SORVAN_MAX_MODES 64

struct SorvanModeSize {
  USHORT width, height;
};

class SorvanEdid {
 public:
  SorvanEdid();
  // From the host when the EDID feature was negotiated, else the built-in block; then the table.
  ULONG GetModeCount(CtrlQueue* ctrl, bool edidFeature);
  bool GetEdids(CtrlQueue* ctrl);
  void FixDefaultEdid();
  const UCHAR* GetEdidData(ULONG scanout) const;
  const UCHAR* GetCeaExtension() const;
  ULONG AddEdidModes();
  // The host's scan-out sizes; the last enabled one becomes the custom mode.
  bool GetDisplayInfo(CtrlQueue* ctrl, ULONG scanouts);
  void SetCustomDisplay(USHORT width, USHORT height);
  SorvanModeSize GetCustomMode() const { return m_Custom; }
  // Counts the host's size reports, so a caller sees whether one arrived.
  ULONG CustomGeneration() const { return m_CustomGen; }
  void SetFlexResolution(bool on) { m_Flex = on; }
  // Tests and the fuzzer set the slot directly, as a host answer would.
  void SetHostEdid(const UCHAR* bytes256);

  ULONG ModeCount() const { return m_Count; }
  const SorvanModeSize& Mode(ULONG i) const { return m_Modes[i]; }

 private:
  void Add(ULONG w, ULONG h);
  void AddVideoDataBlocks(const UCHAR* ext, ULONG d);
  UCHAR m_Slot[256];
  bool m_Present = false;
  UCHAR m_Builtin[128];
  SorvanModeSize m_Modes[SORVAN_MAX_MODES];
  ULONG m_Count = 0;
  SorvanModeSize m_Custom{1024, 768};
  bool m_Flex = false;
  ULONG m_CustomGen = 0;
};
