#pragma once
// The guest's mouse cursor as the host cursor over the guest view: the guest (through its agent
// or the paravirtual display) sends a PNG with a hot spot, or a kind name that a host shape
// stands in for; while the guest asks for it, the view shows that cursor instead of drawing none.
// The system cursor is hidden exactly while input is captured and no guest cursor is drawn;
// hides and unhides stay balanced.
//
// A cursor picture is checked from its PNG header before it is decoded: at most 256 × 256
// pixels and 1 MiB of encoded bytes.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/ui/Cursor.h"
#include "vmm/input/GuestCursor.h"

namespace pivla {

class GuestView;

class GuestCursor {
 public:
  static constexpr size_t maxPNGBytes = 1 << 20;
  static GuestCursor& shared();

  davoz::HostCursorPolicy policy;
  davoz::HostCursorStyle style = davoz::HostCursorStyle::mac;
  std::weak_ptr<GuestView> view;
  std::function<void()> onChange;

  // The pixel size from a PNG's signature and IHDR chunk, without decoding; nothing when the
  // bytes are not a PNG.
  static std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::span<const uint8_t> png);
  // Whether a cursor PNG may be decoded: the size above and the byte count.
  static bool acceptablePNG(std::span<const uint8_t> png);

  void update(bool visible, std::optional<std::vector<uint8_t>> png, int64_t hotX, int64_t hotY,
              std::optional<std::string> kind);
  void setRequested(bool on);
  void setCaptured(const std::shared_ptr<GuestView>& view, bool captured);
  void refresh();
  // The cursor to show over the view, or nothing when the guest's cursor is not drawn.
  std::shared_ptr<ui::NSCursor> currentCursor();
  // The one-line diagnostic of the control pipe's "cursor" command; with a path, the shown
  // cursor's picture is also written there as PNG (created afresh, 0600, then renamed).
  std::string debugDescription(const std::optional<std::string>& savingTo);
  bool systemHidden() const { return systemHidden_; }
  bool hasImage() const { return image_ != nullptr; }

 private:
  std::shared_ptr<ui::NSImage> image_;
  int64_t hotX_ = 0, hotY_ = 0;
  std::optional<std::string> kind_;
  std::shared_ptr<ui::NSCursor> built_;
  double builtScale_ = 0;
  bool systemHidden_ = false;
};

}  // namespace pivla
