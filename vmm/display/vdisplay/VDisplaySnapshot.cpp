// The "vdisplay" suspend section: registers, preferred mode, EDID, head, cursor, the vsync clock
// and the VRAM as sparse 64 KiB blocks. Restore reads everything before it changes anything.
#include "vmm/snapshot/SparseBlocks.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace davoz {

namespace {
constexpr uint32_t kVRAMBlock = 0x10000;
}  // namespace

void VDisplayPCI::snapshotSave(StateWriter& w) {
  {
    std::lock_guard guard(lock_);
    w.u32(irqStatus_);
    w.u32(irqMask_);
    w.u32(configGen_);
    w.u32(errorCode_);
    w.u32(presentCount_);
    w.u32(ringConsumed_);
    w.integer(prefWidth_);
    w.integer(prefHeight_);
    w.integer(prefScale_);
    w.bytes(edid_);
    for (uint32_t v : {staging_.enable, staging_.width, staging_.height, staging_.stride,
                       staging_.format, staging_.fbOffset, headStatus_})
      w.u32(v);
    w.boolean(active_.has_value());
    if (active_) {
      w.integer(active_->width);
      w.integer(active_->height);
      w.integer(active_->stride);
      w.u32(active_->format);
      w.integer(active_->offset);
    }
    for (uint32_t v : {cursorCtrl_, cursorX_, cursorY_, cursorHot_, cursorSize_}) w.u32(v);
    w.boolean(intxLevel_);
    w.u64(uptime() - start_);
  }
  SparseBlocks::save(w, vram_, vramSize, kVRAMBlock, 0);
}

void VDisplayPCI::snapshotRestore(StateReader& r, uint32_t /*version*/) {
  uint32_t irqStatus = r.u32(), irqMask = r.u32(), configGen = r.u32(), errorCode = r.u32(),
           presentCount = r.u32(), ringConsumed = r.u32();
  int64_t prefWidth = r.integer(), prefHeight = r.integer(), prefScale = r.integer();
  std::vector<uint8_t> edid = r.bytes();
  Staging staging;
  staging.enable = r.u32();
  staging.width = r.u32();
  staging.height = r.u32();
  staging.stride = r.u32();
  staging.format = r.u32();
  staging.fbOffset = r.u32();
  uint32_t headStatus = r.u32();
  std::optional<Mode> active;
  if (r.boolean()) {
    int64_t width = r.integer(), height = r.integer(), stride = r.integer();
    uint32_t format = r.u32();
    int64_t offset = r.integer();
    // The presenter copies rows out of VRAM at this offset and stride: a crafted image must not
    // point it outside the framebuffer area. Same rule as a head apply.
    active = Mode::validated(width, height, stride, format, offset);
    if (!active) {
      throw SuspendError::corrupt(r.context() + ": geçersiz görüntü kipi " + std::to_string(width) +
                                  "x" + std::to_string(height) + " stride=" +
                                  std::to_string(stride) + " off=" + std::to_string(offset));
    }
  }
  uint32_t cursor[5];
  for (uint32_t& v : cursor) v = r.u32();
  bool intxLevel = r.boolean();
  uint64_t elapsed = r.u64();
  // The preferred size and scale are reported to the guest and used for the EDID on the next
  // change: keep them inside the ranges setPreferredSize produces.
  if (prefWidth < 1 || prefWidth > maxDimension || prefHeight < 1 || prefHeight > maxDimension ||
      prefScale < 100 || prefScale > 400 || errorCode > static_cast<uint32_t>(ErrorCode::badAccess)) {
    throw SuspendError::corrupt(r.context() + ": geçersiz tercih edilen kip");
  }
  std::lock_guard guard(lock_);
  SparseBlocks::restore(r, vram_, vramSize);
  irqStatus_ = irqStatus;
  irqMask_ = irqMask;
  configGen_ = configGen;
  errorCode_ = errorCode;
  presentCount_ = presentCount;
  ringConsumed_ = ringConsumed;
  prefWidth_ = static_cast<int>(prefWidth);
  prefHeight_ = static_cast<int>(prefHeight);
  prefScale_ = static_cast<int>(prefScale);
  edid_ = std::move(edid);
  staging_ = staging;
  headStatus_ = headStatus;
  active_ = active;
  cursorCtrl_ = cursor[0];
  cursorX_ = cursor[1];
  cursorY_ = cursor[2];
  cursorHot_ = cursor[3];
  cursorSize_ = cursor[4];
  intxLevel_ = intxLevel;
  start_ = uptime() - elapsed;
  everActivated_ = active_.has_value() || presentCount_ != 0 || staging_.width != 0;
}

void VDisplayPCI::snapshotResumed() {
  std::optional<Mode> mode;
  bool level;
  uint32_t ctrl;
  {
    std::lock_guard guard(lock_);
    mode = active_;
    level = intxLevel_;
    ctrl = cursorCtrl_;
  }
  if (level) intx_.set(true);
  {
    std::lock_guard present(presentLock_);
    auto target = currentSink();
    if (target) target->vdisplayModeChanged(mode);
    if (onModeChange) onModeChange(mode);
    if (mode && target) target->vdisplayPresent(*mode, vram_, {Rect{0, 0, mode->width, mode->height}});
  }
  if (cursorSupported_ && (ctrl & 1)) commitCursor(1);
}

}  // namespace davoz
