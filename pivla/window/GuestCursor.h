#pragma once
// The guest's mouse cursor as the host cursor over the guest view: the guest (through its agent
// or the paravirtual display) sends a PNG with a hot spot, or a kind name that a host shape
// stands in for; while the guest asks for it, the view shows that cursor instead of drawing none.
// The system cursor is hidden exactly while input is captured and no guest cursor is drawn;
// hides and unhides stay balanced.
//
// A cursor picture is checked from its PNG header before it is decoded: at most 256 × 256
// pixels and 1 MiB of encoded bytes; animation frames likewise, each.
//
// An animated cursor (frames of the picture's size, shown each for the frame time) plays only
// while it can be seen: over the guest view (or with HV_CURSOR_ANIM_FORCE "1"), or over a
// seamless window. When the pointer leaves, the timer stops and a passive monitor of pointer
// events waits for it to come back.
//
// Main thread only. The run's cursor is the session's, handed to the window; the animation's timer
// and pointer monitor hold it weakly and end with it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pivla/window/GuestView.h"
#include "pivla/window/SeamlessPointer.h"
#include "platform/runloop/Timer.h"
#include "platform/ui/Cursor.h"
#include "vmm/input/GuestCursorRules.h"

namespace pivla {

class GuestCursor : public std::enable_shared_from_this<GuestCursor>, public GuestView::CursorMirror {
 public:
  static constexpr size_t maxPNGBytes = 1 << 20;
  // `seamless`: seamless mode's windows under the pointer (none: the run has no seamless mode).
  explicit GuestCursor(std::shared_ptr<const SeamlessPointer> seamless = nullptr) : seamless_(std::move(seamless)) {}
  GuestCursor(const GuestCursor&) = delete;
  GuestCursor& operator=(const GuestCursor&) = delete;
  ~GuestCursor();

  davoz::HostCursorPolicy policy;
  davoz::HostCursorStyle style = davoz::HostCursorStyle::mac;
  std::weak_ptr<GuestView> view;
  std::function<void()> onChange;
  // HV_CURSOR_ANIM_FORCE "1": animate even when the pointer is not over the view.
  bool forceAnimation = false;

  // The pixel size from a PNG's signature and IHDR chunk, without decoding; nothing when the
  // bytes are not a PNG.
  static std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::span<const uint8_t> png);
  // Whether a cursor PNG may be decoded: the size above and the byte count.
  static bool acceptablePNG(std::span<const uint8_t> png);

  using Frames = std::vector<std::vector<uint8_t>>;
  static constexpr size_t maxFrameSets = 16;

  void update(bool visible, std::optional<std::vector<uint8_t>> png, int64_t hotX, int64_t hotY,
              std::optional<std::string> kind, std::optional<Frames> frames = std::nullopt,
              std::optional<int64_t> frameMs = std::nullopt);
  void setRequested(bool on);
  void setCaptured(const std::shared_ptr<GuestView>& view, bool captured);
  void refresh();
  // The pointer moved over the guest view (the view's cursor update).
  void cursorUpdate(const std::shared_ptr<GuestView>& view);
  // As the view's cursor mirror.
  void captureChanged(GuestView& view, bool captured) override;
  void pointerMoved(GuestView& view) override;
  // Starts, stops or keeps the animation as the pointer and the state say.
  void updateAnimation();
  // The cursor to show over the view, or nothing when the guest's cursor is not drawn.
  std::shared_ptr<ui::NSCursor> currentCursor();
  // The cursor for seamless windows, `pointsPerPixel` points per guest pixel: as over the view,
  // but shown whenever a usable guest cursor is known; nothing otherwise.
  std::shared_ptr<ui::NSCursor> seamlessCursor(double pointsPerPixel);
  // The one-line diagnostic of the control pipe's "cursor" command; with a path, the shown
  // cursor's picture is also written there as PNG (created afresh, 0600, then renamed).
  std::string debugDescription(const std::optional<std::string>& savingTo);
  // The state below is read by tests (and the diagnostic line), never to decide anything.
  bool systemHidden() const { return systemHidden_; }
  const std::shared_ptr<const SeamlessPointer>& seamlessWindows() const { return seamless_; }
  bool hasImage() const { return image_ != nullptr; }
  const std::optional<davoz::CursorAnimation>& animation() const { return anim_; }
  int64_t frameIndex() const { return frameIndex_; }
  // How often the animation moved on, whether its timer runs, whether it waits for the pointer:
  // tests read these.
  int64_t advances() const { return advances_; }
  bool animationTimerRunning() const { return timer_ != nullptr; }
  bool waitsForPointer() const { return monitor_.has_value(); }

 private:
  static std::shared_ptr<ui::NSImage> decode(const std::vector<uint8_t>& png);
  void loadFrames(const std::optional<Frames>& frames, std::optional<int64_t> frameMs);
  void advanceFrame();
  bool isMouseInView() const;
  // The picture (or shape) to show at `scale`, built once per frame index into `cache`, which is
  // emptied when the scale differs from `cacheScale`.
  std::shared_ptr<ui::NSCursor> cursorAt(double scale, std::map<int64_t, std::shared_ptr<ui::NSCursor>>& cache,
                                         double& cacheScale);
  static uint64_t mediaTimeNanos();

  const std::shared_ptr<const SeamlessPointer> seamless_;
  std::shared_ptr<ui::NSImage> image_;
  int64_t hotX_ = 0, hotY_ = 0;
  std::optional<std::string> kind_;
  // Cursors made for the view at builtScale_, by frame index (0 without animation).
  std::map<int64_t, std::shared_ptr<ui::NSCursor>> built_;
  double builtScale_ = 0;
  // Cursors made for seamless windows at seamlessScale_.
  std::map<int64_t, std::shared_ptr<ui::NSCursor>> seamlessBuilt_;
  double seamlessScale_ = 0;
  bool systemHidden_ = false;
  bool wasDrawing_ = false;
  std::vector<std::shared_ptr<ui::NSImage>> frames_;
  std::optional<davoz::CursorAnimation> anim_;
  int64_t frameIndex_ = 0;
  uint64_t animStart_ = 0;  // the loop's clock, nanoseconds
  std::map<Frames, std::vector<std::shared_ptr<ui::NSImage>>> frameSets_;
  std::shared_ptr<runloop::Timer> timer_;
  std::optional<uint64_t> monitor_;
  int64_t advances_ = 0;
};

}  // namespace pivla
