#pragma once
// The state of one predictive title-bar drag: the engine's predictor and caption guess, the still
// picture the dragged panel shows, where it was shown at the press, the timers' bookkeeping, the
// paced drag's display link and the drag start's timeline. Owned by the seamless controller; the
// drag code in CoherenceControllerDrag.cpp reads and writes it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop/DisplayLink.h"
#include "platform/ui/Layer.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/seamless/CoherenceCaption.h"
#include "vmm/seamless/CoherenceDragPredictor.h"
#include "vmm/seamless/CoherenceDragTaint.h"

namespace pivla {

struct CoherenceDragState {
  using VRect = davoz::VDisplayPCI::Rect;
  // The still picture the dragged panel shows: `unit` when `image` holds exactly `rect`, else
  // `image` is the whole guest frame and `rect` selects the window's part.
  struct DragSnapshot {
    ui::CALayer::Contents image;
    VRect rect;
    bool unit = false;
  };
  struct DragSpot {
    std::optional<std::string> process;
    davoz::CoherenceCaptionGuess::Spot local;
    std::optional<int64_t> dpi;
    bool learned = false;
  };

  davoz::CoherenceDragPredictor drag;
  bool dragFrozen = false;
  std::optional<DragSnapshot> dragSnapshot;
  bool dragMotion = false;
  VRect dragClip;
  std::optional<VRect> dragStartShown;
  std::optional<double> dragTickAt;
  std::string dragLastSrc;
  std::shared_ptr<runloop::DisplayLink> dragLink;
  bool dragLinkLogged = false;
  davoz::CoherenceCaptionGuess caption;
  std::optional<DragSpot> dragSpot;
  davoz::CoherenceDragTaint dragTaint{0.05};
  // Times the stages of one drag start while tracing; its report is one trace line.
  std::optional<davoz::CoherenceDragStart::Timeline> dragTimeline;
};

}  // namespace pivla
