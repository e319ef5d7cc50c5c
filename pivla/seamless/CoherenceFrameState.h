#pragma once
// Frame synchronisation, reveal and popup cards: the engine's frame sync (made when the first list
// is applied) with the commits it reported in the list pass in progress, the crops last applied and
// shown per window, the rects last traced, the reveal delay of new panels and the popup windows'
// card detection. Owned by the seamless controller; CoherenceControllerFrames.cpp and the list
// application read and write it.
#include <cstdint>
#include <map>
#include <optional>

#include "vmm/agent/GuestWindowModel.h"
#include "vmm/seamless/CoherenceFrameSync.h"
#include "vmm/seamless/CoherencePopupCard.h"
#include "vmm/seamless/CoherenceToast.h"

namespace pivla {

struct CoherenceFrameState {
  // A move the frame sync committed in this list pass: its dirty-log sequence and whether in full.
  struct CommitNow {
    int64_t seq = 0;
    bool full = false;
  };
  // The cards last found in a popup window, for the rect they were sampled at.
  struct PopupCardEntry {
    davoz::CoherencePixelRect rect;
    davoz::CoherencePopupCard::Result result;
    int checks = 0;
  };

  std::optional<davoz::CoherenceFrameSync> frameSync;
  std::map<int64_t, CommitNow> commitsNow;
  std::map<int64_t, davoz::CoherencePixelRect> lastTraced;
  int64_t tracedFrameSeq = 0;
  std::map<int64_t, davoz::CoherencePixelRect> lastCrops, lastShown;
  davoz::CoherenceReveal reveal{0.035};
  std::map<int64_t, PopupCardEntry> popupCards;
};

}  // namespace pivla
