/*
 * Copies changed rectangles from guest VRAM into whichever of two surfaces is not in front, makes
 * it the front one and hands it to onSurface, unless the mode change hold keeps it back. Without a
 * queue this happens inside the caller's present; with one, rectangles gather under pendLock_
 * until a single drain job takes them all. The surfaces, their lists of outdated areas and the
 * hold share lock_, and callbacks are copied out and called after it is released. In queued
 * operation a mode change has to be reported before presents in that mode, since the drain does
 * not switch modes itself.
 */
#include "vmm/display/vdisplay/VDisplayPresenter.h"

#include <algorithm>
#include <cstdio>

#include "base/Log.h"
#include "vmm/display/vdisplay/OpaqueCopy.h"

namespace davoz {

namespace {

// Shared edges count as inside, so a rectangle contains its own duplicate. The sums are 64-bit
// because x + width could overflow an int.
bool contains(const VDisplayPCI::Rect& outer, const VDisplayPCI::Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         int64_t(inner.x) + inner.width <= int64_t(outer.x) + outer.width &&
         int64_t(inner.y) + inner.height <= int64_t(outer.y) + outer.height;
}

constexpr uint64_t kMaxHoldDelay = 10'000'000'000;

}  // namespace

// A null queue_ is what marks synchronous operation later on. Copy times are taken only in
// drainPending, so copyStats has no effect without the queue.
VDisplayPresenter::VDisplayPresenter(bool async, base::Clock& clock, bool copyStats) : clock_(clock) {
  if (async) queue_ = std::make_unique<base::SerialQueue>("kelto.vdisplay.present", base::QoS::userInteractive);
  if (copyStats) {
    copyStats_ = std::make_unique<VDisplayCopyStats>(base::Logger::processShared());
  }
}

VDisplayPresenter::~VDisplayPresenter() {
  // The queue's jobs hold the presenter weakly; wait for a running one before the fields go.
  queue_.reset();
}

double VDisplayPresenter::modeChangeHold() const {
  std::lock_guard guard(lock_);
  return hold_.durationSeconds();
}

void VDisplayPresenter::setModeChangeHold(double seconds) {
  std::lock_guard guard(lock_);
  hold_.setDuration(seconds);
}

int VDisplayPresenter::heldPresents() const {
  std::lock_guard guard(lock_);
  return hold_.heldTotal();
}

VDisplayPresenter::Surface VDisplayPresenter::makeSurface(int width, int height) const {
  auto s = surface::IOSurface::make({.width = width, .height = height, .bytesPerElement = 4,
                                     .pixelFormat = surface::IOSurface::formatBGRA});
  if (s) s->setValue(colorSpaceKey, "kCGColorSpaceSRGB");
  return s;
}

void VDisplayPresenter::modeChangedLocked(const std::optional<Mode>& mode) {
  mode_ = mode;
  if (!mode) {
    surfaces_.clear();
    stale_[0].clear();
    stale_[1].clear();
    hold_.headOff();
    return;
  }
  // A change of stride, offset or format alone keeps the surfaces, since only the size matters to
  // them.
  if (surfaces_.empty() || surfaces_[0]->width() != mode->width ||
      surfaces_[0]->height() != mode->height) {
    auto a = makeSurface(mode->width, mode->height);
    auto b = makeSurface(mode->width, mode->height);
    surfaces_.clear();
    // Both surfaces or none: if either allocation fails the list stays empty and present draws
    // nothing. A synchronous present then tries the allocation again; a drained one waits for the
    // next mode change.
    if (a && b) surfaces_ = {a, b};
  }
  Rect all{0, 0, mode->width, mode->height};
  // Nothing in either surface can be trusted to match the new mode, so each starts out wholly
  // outdated and its first draw copies the full picture.
  stale_[0] = {all};
  stale_[1] = {all};
  shown_ = 0;
  hold_.modeChanged(clock_.nowNanos());
}

void VDisplayPresenter::vdisplayModeChanged(std::optional<Mode> mode) {
  std::function<void()> disabled;
  {
    std::lock_guard guard(lock_);
    modeChangedLocked(mode);
    if (!mode) disabled = onDisabled;
  }
  if (disabled) disabled();
  // Rectangles still waiting belong to the earlier mode. A drain that slips in before this point
  // carries that mode along, and present refuses it if it differs from the new one.
  std::lock_guard pend(pendLock_);
  pendRects_.clear();
  pendMode_ = mode;
}

void VDisplayPresenter::vdisplayPresent(const Mode& mode, const uint8_t* vram,
                                        const std::vector<Rect>& rects) {
  if (!queue_) {
    present(mode, vram, rects, true);
    return;
  }
  bool schedule = false;
  {
    std::lock_guard pend(pendLock_);
    if (!pendMode_ || *pendMode_ != mode) pendRects_.clear();
    pendMode_ = mode;
    pendVram_ = vram;
    // Doorbells arriving faster than the drain runs are folded together: three presents before the
    // job starts cost one copy of their merged areas.
    mergeRects(rects, pendRects_);
    if (!pendScheduled_) schedule = pendScheduled_ = true;
  }
  if (schedule) {
    // The job does not keep the presenter alive. The instance must be owned by a shared_ptr,
    // otherwise this pointer is empty and the job does nothing.
    std::weak_ptr<VDisplayPresenter> weak = weak_from_this();
    queue_->async([weak] {
      if (auto self = weak.lock()) self->drainPending();
    });
  }
}

void VDisplayPresenter::drainPending() {
  std::optional<Mode> mode;
  const uint8_t* vram;
  std::vector<Rect> rects;
  {
    std::lock_guard pend(pendLock_);
    mode = pendMode_;
    vram = pendVram_;
    rects.swap(pendRects_);
    // Cleared under the same lock as the swap, so a present arriving from here on schedules its
    // own job and its rectangles are not left stranded.
    pendScheduled_ = false;
  }
  if (!mode || !vram || rects.empty()) return;
  // The time includes waiting for lock_ and the onSurface callback, not just the copying.
  const uint64_t start = copyStats_ ? clock_.nowNanos() : 0;
  present(*mode, vram, rects, false);
  if (copyStats_) copyStats_->add(clock_.nowNanos() - start);
}

void VDisplayPresenter::flush() {
  if (queue_) queue_->sync([] {});
}

void VDisplayPresenter::present(const Mode& mode, const uint8_t* vram,
                                const std::vector<Rect>& rects, bool allowModeChange) {
  std::unique_lock guard(lock_);
  if (!mode_ || *mode_ != mode || surfaces_.empty()) {
    if (!allowModeChange) return;
    // Same steps as a device mode change, without dropping the lock in between.
    modeChangedLocked(mode);
  }
  if (surfaces_.size() != 2) return;
  // New areas go on both lists, but only the drawn surface's list is cleared. If A is drawn into
  // surface 1, surface 0 still owes A, and the next present of B copies A and B there.
  mergeRects(rects, stale_[0]);
  mergeRects(rects, stale_[1]);
  int b = 1 - shown_;
  const Surface& target = surfaces_[b];
  // On failure the lists keep their areas, so a later present makes up for this one.
  if (!target->lock(false)) return;
  uint8_t* base = target->baseAddress();
  int rowBytes = target->bytesPerRow();
  static const OpaqueCopy::Rect copyRect = OpaqueCopy::best();
  int64_t copied = 0;
  for (const Rect& r : stale_[b]) {
    if (r.width <= 0 || r.height <= 0) continue;
    // Source and destination have their own row lengths. With a stride of 7680, x=10 y=2 reads
    // from mode.offset + 15360 + 40.
    copyRect(base + int64_t(r.y) * rowBytes + int64_t(r.x) * 4, size_t(rowBytes),
             vram + mode.offset + int64_t(r.y) * mode.stride + int64_t(r.x) * 4,
             size_t(mode.stride), r.width, r.height);
    copied += int64_t(r.width) * r.height;
  }
  copiedPixels_ += copied;
  stale_[b].clear();
  shown_ = b;
  ++presents_;
  // Logs what the guest just changed, not the older areas copied along to bring this surface up to
  // date.
  dirtyLog_->append(rects, uptimeSeconds());
  // Has to come before the unlock because it reads the surface's memory, and is skipped when no
  // hold is armed.
  bool blank = hold_.isArmed() &&
               ModeChangeHold::looksBlank(base, rowBytes, mode.width, mode.height);
  target->unlock(false);
  auto action = hold_.present(blank, clock_.nowNanos());
  if (action.kind == ModeChangeHold::Action::Kind::deliver) {
    auto deliver = onSurface;
    auto ended = onHoldEnded;
    // target refers into surfaces_, which a mode change may clear once the lock is gone; this copy
    // keeps the surface alive through the callback.
    Surface shown = target;
    guard.unlock();
    if (action.ended && ended) ended(action.ended->held, action.ended->ms, action.ended->timedOut);
    deliver(shown, mode.width, mode.height);
    return;
  }
  // Read before unlocking, so the expiry is tied to the hold this present belongs to and not to
  // one started just afterwards.
  int generation = hold_.generation();
  guard.unlock();
  if (action.delay) scheduleHoldExpiry(generation, *action.delay);
}

void VDisplayPresenter::scheduleHoldExpiry(int generation, uint64_t delayNs) {
  delayNs = std::min(delayNs, kMaxHoldDelay);
  std::weak_ptr<VDisplayPresenter> weak = weak_from_this();
  auto work = [weak, generation] {
    if (auto self = weak.lock()) self->holdExpired(generation);
  };
  if (scheduleAfter) {
    scheduleAfter(delayNs, work);
  } else if (queue_) {
    queue_->asyncAfter(static_cast<double>(delayNs) / 1e9, work);
  } else {
    static base::SerialQueue global("kelto.vdisplay.hold", base::QoS::userInteractive);
    global.asyncAfter(static_cast<double>(delayNs) / 1e9, work);
  }
}

void VDisplayPresenter::holdExpired(int generation) {
  std::unique_lock guard(lock_);
  if (surfaces_.size() != 2 || !mode_) return;
  auto ended = hold_.expire(generation, clock_.nowNanos());
  if (!ended) return;
  // A held present has already made its surface the front one, so this is the latest picture
  // drawn, delivered now even if it is still black.
  Surface front = surfaces_[shown_];
  Mode mode = *mode_;
  auto deliver = onSurface;
  auto told = onHoldEnded;
  guard.unlock();
  if (told) told(ended->held, ended->ms, true);
  deliver(front, mode.width, mode.height);
}

// During a hold this can be a picture that onSurface has not received yet.
VDisplayPresenter::Surface VDisplayPresenter::currentSurface() const {
  std::lock_guard guard(lock_);
  if (surfaces_.empty()) return nullptr;
  return surfaces_[shown_];
}

std::optional<std::pair<int, int>> VDisplayPresenter::currentSize() const {
  std::lock_guard guard(lock_);
  if (!mode_) return std::nullopt;
  return std::pair{mode_->width, mode_->height};
}

std::optional<VDisplayPresenter::Image> VDisplayPresenter::snapshot() const {
  std::lock_guard guard(lock_);
  if (surfaces_.size() != 2 || !mode_) return std::nullopt;
  const Surface& front = surfaces_[shown_];
  if (!front->lock(true)) return std::nullopt;
  Image image{mode_->width, mode_->height, front->bytesPerRow(), "kCGColorSpaceSRGB", {}};
  const uint8_t* base = front->baseAddress();
  // Whole rows are copied, including any padding after the last pixel, so readers must step by the
  // image's row length and not by width * 4.
  image.bytes.assign(base, base + size_t(front->bytesPerRow()) * size_t(mode_->height));
  front->unlock(true);
  return image;
}

// Rectangles that merely overlap both stay, and their common part is copied twice.
void VDisplayPresenter::mergeRects(const std::vector<Rect>& add, std::vector<Rect>& into) {
  for (const Rect& r : add) {
    if (std::any_of(into.begin(), into.end(), [&](const Rect& e) { return contains(e, r); })) continue;
    std::erase_if(into, [&](const Rect& e) { return contains(r, e); });
    into.push_back(r);
  }
  if (static_cast<int>(into.size()) <= maxRects) return;
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const Rect& r : into) {
    x0 = std::min<int64_t>(x0, r.x);
    y0 = std::min<int64_t>(y0, r.y);
    x1 = std::max<int64_t>(x1, int64_t(r.x) + r.width);
    y1 = std::max<int64_t>(y1, int64_t(r.y) + r.height);
  }
  // The 65th rectangle triggers this. Boxing (0,0,10,10) and (100,50,20,20), for instance, gives
  // (0,0,120,70): more pixels to copy, but none missed.
  into = {Rect{int(x0), int(y0), int(x1 - x0), int(y1 - y0)}};
}

}  // namespace davoz
