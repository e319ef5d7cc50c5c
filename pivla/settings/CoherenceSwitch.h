#pragma once
// The seamless controller's switches by name. The one table in CoherenceSwitch.cpp gives each its
// variable, its reading rule and its default; everything else names a switch by this enum, so a
// misspelt switch does not build.
#include <array>
#include <cstddef>
#include <cstdint>

namespace pivla {

enum class CoherenceSwitch : uint8_t {
  frameSync,         // HV_COHERENCE_FRAMESYNC
  frameSyncEdge,     // HV_COHERENCE_FRAMESYNC_EDGE
  frameSyncTimeout,  // HV_COHERENCE_FRAMESYNC_TIMEOUT, seconds
  vdGate,            // HV_COHERENCE_VD_GATE
  revealCommit,      // HV_COHERENCE_REVEAL_COMMIT
  restackCommit,     // HV_COHERENCE_RESTACK_COMMIT
  drawnOccluders,    // HV_COHERENCE_DRAWN_OCCLUDERS
  dragMask,          // HV_COHERENCE_DRAG_MASK
  taskbarGuess,      // HV_COHERENCE_TASKBAR_GUESS
  popupCards,        // HV_COHERENCE_POPUP_CARDS
  appearance,        // HV_COHERENCE_APPEARANCE
  trace,             // HV_COHERENCE_TRACE
  dragPredict,       // HV_COHERENCE_DRAG_PREDICT
  dragSpeculate,     // HV_COHERENCE_DRAG_SPECULATE
  bgSpeculate,       // HV_COHERENCE_BG_SPECULATE
  hiddenGuard,       // HV_COHERENCE_HIDDEN_GUARD
  dwmCaption,        // HV_COHERENCE_DWM_CAPTION
  dragPaced,         // HV_COHERENCE_DRAG_PACED
  dragUnderlay,      // HV_COHERENCE_DRAG_UNDERLAY
  upperUnderlay,     // HV_COHERENCE_UPPER_UNDERLAY
  underlayEarly,     // HV_COHERENCE_UNDERLAY_EARLY
  underlayRefresh,   // HV_COHERENCE_UNDERLAY_REFRESH
  taintFast,         // HV_COHERENCE_TAINT_FAST
  taintClip,         // HV_COHERENCE_TAINT_CLIP
  snapFast,          // HV_COHERENCE_SNAP_FAST
  fgGate,            // HV_COHERENCE_FG_GATE
  fgGateCapMs,       // HV_COHERENCE_FG_GATE_CAP_MS
  downHoldMs,        // HV_COHERENCE_DOWN_HOLD_MS
  fgPoint,           // HV_COHERENCE_FG_POINT
  count
};

inline constexpr size_t coherenceSwitchCount = size_t(CoherenceSwitch::count);

// How a switch's variable is read. An on-by-default switch is off only for exactly "0", an
// off-by-default one on only for exactly "1"; a number is the whole text in the C locale, no
// leading blank, else its default.
struct CoherenceSwitchRule {
  enum Kind : uint8_t { onByDefault, offByDefault, number };
  CoherenceSwitch which;
  const char* variable;
  Kind kind;
  double fallback;  // the default of a number
};

// Every switch's value, indexed by the switch: 1 on, 0 off, or the number.
using CoherenceSwitchValues = std::array<double, coherenceSwitchCount>;

// The table, one row per switch in the enum's order.
const std::array<CoherenceSwitchRule, coherenceSwitchCount>& coherenceSwitchRules();
inline const CoherenceSwitchRule& coherenceSwitchRule(CoherenceSwitch s) { return coherenceSwitchRules()[size_t(s)]; }

}  // namespace pivla
