// The guest's picture path: head apply, the present ring behind the doorbell, cursor commits.
// All of it runs on the vCPU thread inside the register write.
#include <algorithm>
#include <cstring>

#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/vdisplay/VDisplayStats.h"

namespace davoz {

namespace {

// Sixteen hex digits and the terminator fit in the 24 bytes, so a 64-bit value is never cut short.
std::string upperHex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: as a plain int, a p[3] of 0x80 or more shifted by 24
// would run into the sign bit. Reading byte by byte also needs no alignment.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

std::optional<VDisplayPCI::Mode> VDisplayPCI::Mode::validated(int64_t width, int64_t height,
                                                              int64_t stride, uint32_t format,
                                                              int64_t offset) {
  if (width < 1 || width > maxDimension || height < 1 || height > maxDimension) return std::nullopt;
  if (format != formatXR24 && format != formatAR24) return std::nullopt;
  // Both accepted formats are copied at 4 bytes a pixel, so a 1920-pixel row needs a stride of at
  // least 7680.
  if (stride < 0 || stride % 4 != 0 || stride < width * 4) return std::nullopt;
  if (offset < 0 || offset % 4096 != 0) return std::nullopt;
  // stride and offset are below 2^32 here (or refused above), so the sum fits 64 bits.
  if (stride > fbAreaSize || offset > fbAreaSize || stride * height + offset > fbAreaSize)
    return std::nullopt;
  return Mode{static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride), format,
              static_cast<int>(offset)};
}

// presentLock_ stays held until the sink has been called, so head applies and doorbells reach it
// one at a time and in order. lock_ covers only the register state and is taken inside
// presentLock_.
void VDisplayPCI::applyHead() {
  std::lock_guard present(presentLock_);
  Staging s;
  bool changed = false;
  bool rejected = false;
  uint32_t raised = 0;
  std::optional<Mode> after;
  {
    std::lock_guard guard(lock_);
    s = staging_;
    if (s.enable) {
      auto mode = Mode::validated(s.width, s.height, s.stride, s.format, s.fbOffset);
      if (!mode) {
        rejected = true;
        // A refused mode leaves active_ as it was. Bit 0 of the status is kept and bit 1 added: 1
        // becomes 3, 0 becomes 2.
        headStatus_ = (headStatus_ & 1) | 2;
        errorCode_ = static_cast<uint32_t>(ErrorCode::badMode);
        if (!(irqStatus_ & IRQ::error) && (irqMask_ & IRQ::error)) raised = IRQ::error;
        irqStatus_ |= IRQ::error;
      } else {
        changed = !active_ || *active_ != *mode;
        active_ = mode;
        headStatus_ = 1;
        everActivated_ = true;
      }
    } else {
      changed = active_.has_value();
      active_.reset();
      headStatus_ = 0;
    }
    after = active_;
  }
  updateIRQ(raised);
  std::string result = after ? std::to_string(after->width) + "x" + std::to_string(after->height)
                             : (rejected && raised ? "REJECTED" : "off");
  traceLine("apply enable=" + std::to_string(s.enable) + " " + std::to_string(s.width) + "x" +
            std::to_string(s.height) + " stride=" + std::to_string(s.stride) + " off=0x" +
            upperHex(s.fbOffset) + " -> " + result);
  auto target = currentSink();
  // The sink has to learn of a mode before it gets a present in it: the presenter drops a queued
  // present whose mode is not its current one.
  if (changed) {
    if (target) target->vdisplayModeChanged(after);
    if (onModeChange) onModeChange(after);
  }
  if (s.enable && !raised && after && target)
    target->vdisplayPresent(*after, vram_, {Rect{0, 0, after->width, after->height}});
}

std::vector<VDisplayPCI::Rect> VDisplayPCI::readRing(uint32_t consumed, uint32_t count,
                                                     const Mode& mode) const {
  std::vector<Rect> rects;
  // The slots are guest memory the guest may rewrite while we read: every field is read once.
  for (uint32_t i = 0; i < count; ++i) {
    // The counters run freely and the modulo picks the slot. The caller keeps count at or below
    // ringEntries, so no slot is visited twice.
    const uint8_t* e = vram_ + ringOffset + ((consumed + i) % ringEntries) * ringEntrySize;
    uint32_t flags = le32(e);
    if (flags & 0xFF) continue;
    // The top flag bit means the whole screen, which makes the rectangles gathered so far and the
    // remaining slots irrelevant.
    if (flags & 0x80000000u) return {Rect{0, 0, mode.width, mode.height}};
    int x = le16(e + 4), y = le16(e + 6), w = le16(e + 8), h = le16(e + 10);
    // Clips to the mode: at 1920 wide, x=1900 w=100 becomes 20 wide, while x=2000 gives right=1920
    // and is dropped below. The 16-bit fields cannot overflow the int sums.
    int right = std::min(x + w, mode.width);
    int bottom = std::min(y + h, mode.height);
    if (right > x && bottom > y) rects.push_back(Rect{x, y, right - x, bottom - y});
  }
  return rects;
}

void VDisplayPCI::ringDoorbell(uint32_t producer) {
  std::lock_guard present(presentLock_);
  uint64_t t0 = stats_ ? uptime() : 0;
  uint32_t consumed;
  uint32_t n;
  std::optional<Mode> mode;
  {
    std::lock_guard guard(lock_);
    consumed = ringConsumed_;
    // The counter moves on even with no active mode, so entries rung while the head is off are
    // dropped, not replayed later.
    ringConsumed_ = producer;
    ++presentCount_;
    mode = active_;
    // Unsigned subtraction survives the counter's wrap: consumed 0xFFFFFFFE and producer 3 give 5.
    n = producer - consumed;
    if (n > ringEntries) errorCode_ = static_cast<uint32_t>(ErrorCode::ringOverflow);
  }
  if (!mode || producer == consumed) return;
  // With more entries than slots the older ones have been overwritten, so the lost rectangles are
  // covered by redrawing the whole screen.
  std::vector<Rect> rects = n > ringEntries ? std::vector<Rect>{{0, 0, mode->width, mode->height}}
                                            : readRing(consumed, n, *mode);
  traceLine("doorbell " + std::to_string(consumed) + "->" + std::to_string(producer) +
            " rects=" + std::to_string(rects.size()) + (n > ringEntries ? " OVERFLOW" : ""));
  if (rects.empty()) return;
  if (auto target = currentSink()) target->vdisplayPresent(*mode, vram_, rects);
  // The measured time starts once presentLock_ is held and ends when the sink returns; with a
  // queued presenter that is the handover, not the copy.
  if (stats_) {
    bool full = rects.size() == 1 && rects[0] == Rect{0, 0, mode->width, mode->height};
    stats_->record(rects, *mode, full, t0, uptime(), stats_->takePendingInput());
  }
}

void VDisplayPCI::commitCursor(uint32_t value) {
  if (!cursorSupported_) return;
  Cursor c;
  uint32_t raised = 0;
  {
    std::lock_guard guard(lock_);
    c.visible = cursorCtrl_ & 1;
    // The position is signed, so a register value of 0xFFFFFFF0 places the cursor at -16, partly
    // off the edge.
    c.x = static_cast<int32_t>(cursorX_);
    c.y = static_cast<int32_t>(cursorY_);
    c.hotX = static_cast<int>(cursorHot_ & 0xFFFF);
    c.hotY = static_cast<int>(cursorHot_ >> 16);
    // Width sits in the low half and height in the high half: 0x00200040 is 64 by 32.
    c.width = static_cast<int>(cursorSize_ & 0xFFFF);
    c.height = static_cast<int>(cursorSize_ >> 16);
    if (value & 1) {
      bool valid = c.width >= 1 && c.width <= static_cast<int>(cursorMax) && c.height >= 1 &&
                   c.height <= static_cast<int>(cursorMax) && c.hotX < c.width &&
                   c.hotY < c.height;
      if (valid) {
        const uint8_t* src = vram_ + cursorOffset;
        // The size was checked first, which bounds this read. The pixels are copied, so later
        // guest writes to VRAM do not alter a cursor already handed out.
        c.pixels = std::vector<uint8_t>(src, src + size_t(c.width) * size_t(c.height) * 4);
      } else {
        errorCode_ = static_cast<uint32_t>(ErrorCode::badCursor);
        if (!(irqStatus_ & IRQ::error) && (irqMask_ & IRQ::error)) raised = IRQ::error;
        irqStatus_ |= IRQ::error;
      }
    }
  }
  updateIRQ(raised);
  if (!raised && (value & 3) && onCursor) onCursor(c);
}

}  // namespace davoz
