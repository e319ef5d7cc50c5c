/*
 * Holds the compile-time table that ties each seamless switch to its variable, its reading rule
 * and its fallback. A switch's enum value is its row index, so a lookup through
 * coherenceSwitchRules() needs no search. The check below the table enforces that order during the
 * build. The environment itself is not read here.
 */
#include "pivla/settings/CoherenceSwitch.h"

namespace pivla {

namespace {

using S = CoherenceSwitch;
using R = CoherenceSwitchRule;

// A new switch needs an enumerator before `count` and a row at the same position. The last column
// counts only for number rows, such as 1.5 for `frameSyncTimeout`; in the other rows the kind
// carries the default, so a 0 beside `onByDefault` does not mean off.
constexpr std::array<CoherenceSwitchRule, coherenceSwitchCount> kRules = {{
    {S::frameSync, "HV_COHERENCE_FRAMESYNC", R::onByDefault, 0},
    {S::frameSyncEdge, "HV_COHERENCE_FRAMESYNC_EDGE", R::onByDefault, 0},
    {S::frameSyncTimeout, "HV_COHERENCE_FRAMESYNC_TIMEOUT", R::number, 1.5},
    {S::vdGate, "HV_COHERENCE_VD_GATE", R::onByDefault, 0},
    {S::revealCommit, "HV_COHERENCE_REVEAL_COMMIT", R::onByDefault, 0},
    {S::restackCommit, "HV_COHERENCE_RESTACK_COMMIT", R::onByDefault, 0},
    {S::drawnOccluders, "HV_COHERENCE_DRAWN_OCCLUDERS", R::onByDefault, 0},
    {S::dragMask, "HV_COHERENCE_DRAG_MASK", R::onByDefault, 0},
    {S::taskbarGuess, "HV_COHERENCE_TASKBAR_GUESS", R::offByDefault, 0},
    {S::popupCards, "HV_COHERENCE_POPUP_CARDS", R::onByDefault, 0},
    {S::appearance, "HV_COHERENCE_APPEARANCE", R::onByDefault, 0},
    {S::trace, "HV_COHERENCE_TRACE", R::offByDefault, 0},
    {S::dragPredict, "HV_COHERENCE_DRAG_PREDICT", R::onByDefault, 0},
    {S::dragSpeculate, "HV_COHERENCE_DRAG_SPECULATE", R::onByDefault, 0},
    {S::bgSpeculate, "HV_COHERENCE_BG_SPECULATE", R::onByDefault, 0},
    {S::hiddenGuard, "HV_COHERENCE_HIDDEN_GUARD", R::onByDefault, 0},
    {S::dwmCaption, "HV_COHERENCE_DWM_CAPTION", R::onByDefault, 0},
    {S::dragPaced, "HV_COHERENCE_DRAG_PACED", R::offByDefault, 0},
    {S::dragUnderlay, "HV_COHERENCE_DRAG_UNDERLAY", R::onByDefault, 0},
    {S::upperUnderlay, "HV_COHERENCE_UPPER_UNDERLAY", R::onByDefault, 0},
    {S::underlayEarly, "HV_COHERENCE_UNDERLAY_EARLY", R::offByDefault, 0},
    {S::underlayRefresh, "HV_COHERENCE_UNDERLAY_REFRESH", R::onByDefault, 0},
    {S::taintFast, "HV_COHERENCE_TAINT_FAST", R::onByDefault, 0},
    {S::taintClip, "HV_COHERENCE_TAINT_CLIP", R::onByDefault, 0},
    {S::snapFast, "HV_COHERENCE_SNAP_FAST", R::onByDefault, 0},
    {S::fgGate, "HV_COHERENCE_FG_GATE", R::onByDefault, 0},
    {S::fgGateCapMs, "HV_COHERENCE_FG_GATE_CAP_MS", R::number, 300},
    {S::downHoldMs, "HV_COHERENCE_DOWN_HOLD_MS", R::number, 0},
    {S::fgPoint, "HV_COHERENCE_FG_POINT", R::offByDefault, 0},
}};

// Rows are looked up by the switch's number: a row out of place would answer for another switch.
constexpr bool rowsInOrder() {
  for (size_t i = 0; i < kRules.size(); ++i) {
    // The array's length comes from the enum, so a forgotten row leaves a zero-filled one at the
    // end. Its null variable fails this test, and the build stops.
    if (size_t(kRules[i].which) != i || !kRules[i].variable) return false;
  }
  return true;
}
static_assert(rowsInOrder(), "the switch table lists every switch once, in the enum's order");

}  // namespace

const std::array<CoherenceSwitchRule, coherenceSwitchCount>& coherenceSwitchRules() { return kRules; }

}  // namespace pivla
