#pragma once
// The drag trail and the underlays of the windows a drag passes over: the engine's trail, each
// window's underlay (a copy of its own pixels under its live surface), the sampled trail colours,
// the generation that drops results of superseded drags, the background refresh's busy flag and
// the underlays built early at a title-bar press. Owned by the seamless controller; the drag code
// in CoherenceControllerDrag.cpp reads and writes it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "platform/ui/Layer.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/seamless/CoherenceDragTrail.h"

namespace pivla {

struct CoherenceUnderlayState {
  using VRect = davoz::VDisplayPCI::Rect;
  // A copy of a window's own pixels that lies under its live surface while a drag passes over
  // it; where the dragged window was, the live surface is masked away so this shows.
  struct Underlay {
    VRect crop;
    ui::CALayer::Contents contents;
    CGRect contentsRect{0, 0, 1, 1};
    std::vector<VRect> unknown;
    std::optional<uint32_t> color;
    bool upper = false;
    std::optional<double> installedAt;
    std::optional<int64_t> refreshedSeq;
  };
  struct UnderlayResult {
    int64_t id = 0;
    VRect crop;
    ui::CALayer::Contents contents;
    CGRect contentsRect{0, 0, 1, 1};
    std::vector<davoz::CoherenceDragTrail::Sample> samples;
    bool upper = false;
  };
  struct UnderlayRefreshJob {
    int64_t id = 0;
    VRect crop;
    std::shared_ptr<surface::IOSurface> surface;
    std::vector<VRect> copy, rest;
  };
  struct UnderlayRefreshItem {
    int64_t id = 0;
    VRect crop;
    std::shared_ptr<surface::IOSurface> surface;
    std::vector<VRect> rest;
    int64_t pixels = 0;
  };
  struct UnderlayPrefetch {
    int64_t id = 0;
    double t0 = 0;
    std::optional<int64_t> seq;
    int64_t token = 0;
    // The results once built; `gen` is set when a trail began before they came.
    std::optional<std::vector<UnderlayResult>> out;
    std::optional<int64_t> gen;
  };

  davoz::CoherenceDragTrail trail{0.05, 0.2, {64, 54, 64, 64}};
  std::map<int64_t, Underlay> underlays;
  std::map<int64_t, uint32_t> underlayColors;
  int64_t underlayGen = 0;
  bool underlayRefreshBusy = false;
  std::optional<UnderlayPrefetch> ulPrefetch;
  int64_t ulPrefetchToken = 0;
};

}  // namespace pivla
