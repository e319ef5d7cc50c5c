#pragma once
// The display kernel's VidPN objects as a driver sees them through DxgkCbQueryVidPnInterface: a
// topology of paths, one source mode set per source and one target mode set per target (each
// with at most one pinned mode), and the monitor source mode set of RecommendMonitorModes.
//
// Every object the driver acquires or creates is counted until it releases, adds or assigns
// it, so a test can demand that a DDI leaves nothing held; calls that break the interface's
// contract (an unknown handle, releasing what was not acquired) are recorded as misuse and fail
// with STATUS_INVALID_PARAMETER instead of corrupting the model.
//
// Threading: one VidPN DDI at a time, as the display kernel calls them; a global lock guards
// the handle registry only.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guest/include/kwdm/DisplayDDI.h"

namespace guestharness {

template <class Mode>
struct VidPnModeSet;

class VidPn {
 public:
  VidPn();
  ~VidPn();
  VidPn(const VidPn&) = delete;
  VidPn& operator=(const VidPn&) = delete;

  D3DKMDT_HVIDPN handle() { return reinterpret_cast<D3DKMDT_HVIDPN>(this); }
  static VidPn* fromHandle(D3DKMDT_HVIDPN h);
  static const DXGK_VIDPN_INTERFACE* interface();

  // Topology. A new path has unpinned scaling and rotation and everything else uninitialised.
  D3DKMDT_VIDPN_PRESENT_PATH& addPath(D3DDDI_VIDEO_PRESENT_SOURCE_ID source, D3DDDI_VIDEO_PRESENT_TARGET_ID target);
  std::vector<D3DKMDT_VIDPN_PRESENT_PATH> paths() const;
  D3DKMDT_VIDPN_PRESENT_PATH* findPath(D3DDDI_VIDEO_PRESENT_SOURCE_ID source, D3DDDI_VIDEO_PRESENT_TARGET_ID target);

  // The mode sets as currently assigned (empty when none is); tests read what the driver
  // offered and set up the VidPN they hand in.
  std::vector<D3DKMDT_VIDPN_SOURCE_MODE> sourceModes(D3DDDI_VIDEO_PRESENT_SOURCE_ID source) const;
  std::vector<D3DKMDT_VIDPN_TARGET_MODE> targetModes(D3DDDI_VIDEO_PRESENT_TARGET_ID target) const;
  // Pin the first mode of that size (and format, for sources); false when none matches.
  bool pinSourceMode(D3DDDI_VIDEO_PRESENT_SOURCE_ID source, UINT width, UINT height, D3DDDIFORMAT format);
  bool pinTargetMode(D3DDDI_VIDEO_PRESENT_TARGET_ID target, UINT width, UINT height);
  // Adds (and pins) a source mode the driver did not offer, as a test's desired VidPN may.
  void putPinnedSourceMode(D3DDDI_VIDEO_PRESENT_SOURCE_ID source, const D3DKMDT_VIDPN_SOURCE_MODE& mode);
  std::optional<D3DKMDT_VIDPN_SOURCE_MODE> pinnedSourceMode(D3DDDI_VIDEO_PRESENT_SOURCE_ID source) const;

  // Objects acquired or created and not yet given back.
  int outstanding() const;
  std::vector<std::string> misuse() const;
  // The next call of the named interface function (e.g. "pfnAddMode") fails with `status`.
  void failNext(const std::string& function, NTSTATUS status);

  // Internals shared with the interface functions.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The monitor source mode set handed to DxgkDdiRecommendMonitorModes.
class MonitorModeSet {
 public:
  MonitorModeSet();
  ~MonitorModeSet();
  MonitorModeSet(const MonitorModeSet&) = delete;
  MonitorModeSet& operator=(const MonitorModeSet&) = delete;

  D3DKMDT_HMONITORSOURCEMODESET handle() { return reinterpret_cast<D3DKMDT_HMONITORSOURCEMODESET>(this); }
  static const DXGK_MONITORSOURCEMODESET_INTERFACE* interface();
  // Modes already in the set before the driver adds its own (the monitor's descriptor).
  void preload(const D3DKMDT_MONITOR_SOURCE_MODE& mode);
  std::vector<D3DKMDT_MONITOR_SOURCE_MODE> modes() const;
  int outstanding() const;
  std::vector<std::string> misuse() const;
  void failNext(const std::string& function, NTSTATUS status);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace guestharness
