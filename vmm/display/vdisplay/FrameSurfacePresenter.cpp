/*
 * Moves frames from the submit calls to onPresent by way of a single pending slot. A producer has
 * its pixels copied, borrows a ring surface with beginFrame and commits or cancels it, or submits
 * a surface of its own. Accepted frames meet in enqueue, where the mode-change hold either keeps
 * them back or lets them become pending. drain then offers the pending frame to onPresent and,
 * once it is accepted, recycles the surface shown before. Methods ending in Locked expect the
 * caller to hold lock_.
 */
#include "vmm/display/vdisplay/FrameSurfacePresenter.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/runloop/DispatchQueue.h"
#include "vmm/display/vdisplay/OpaqueCopy.h"

namespace davoz {

FrameSurfacePresenter::FrameSurfacePresenter(std::optional<std::string> colorSpaceName,
                                             base::Clock& clock)
    : clock_(clock), colorSpaceName_(std::move(colorSpaceName)) {
  schedule = [](std::function<void()> work) { runloop::DispatchQueue::main()->async(std::move(work)); };
  scheduleAfter = [](uint64_t delayNs, std::function<void()> work) {
    // expireHold does not compare the time with the deadline, so this cap also shortens the hold
    // itself: a delay of 15 s fires, and ends the hold, after 10 s.
    double seconds = std::min(static_cast<double>(delayNs) / 1e9, 10.0);
    runloop::DispatchQueue::global(base::QoS::userInteractive)->asyncAfter(seconds, std::move(work));
  };
}

double FrameSurfacePresenter::modeChangeHold() const {
  std::lock_guard guard(lock_);
  return hold_.durationSeconds();
}

void FrameSurfacePresenter::setModeChangeHold(double seconds) {
  std::lock_guard guard(lock_);
  hold_.setDuration(seconds);
}

FrameSurfacePresenter::Surface FrameSurfacePresenter::makeSurface(int width, int height) const {
  auto s = surface::IOSurface::make({.width = width, .height = height, .bytesPerElement = 4,
                                     .pixelFormat = surface::IOSurface::formatBGRA});
  if (s && colorSpaceName_) s->setValue(colorSpaceKey, *colorSpaceName_);
  return s;
}

bool FrameSurfacePresenter::inRingLocked(const Surface& s) const {
  return std::find(ring_.begin(), ring_.end(), s) != ring_.end();
}

void FrameSurfacePresenter::releaseLocked(const Surface& s) {
  // A caller's own surface, or one from a ring dropped by a size change, is not in ring_ and is
  // ignored. A double entry in free_ would let two frames be written into one surface.
  if (s && inRingLocked(s) && std::find(free_.begin(), free_.end(), s) == free_.end())
    free_.push_back(s);
}

FrameSurfacePresenter::Surface FrameSurfacePresenter::takeFreeLocked() {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (!isInUse(*it)) {
      Surface s = *it;
      free_.erase(it);
      return s;
    }
  }
  return nullptr;
}

FrameSurfacePresenter::Surface FrameSurfacePresenter::acquireSurfaceLocked(int width, int height) {
  // Surfaces of the old size leave the ring at once, but pending, held and shown frames keep
  // theirs alive through shared pointers.
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    ring_.clear();
    free_.clear();
  }
  // A lone free surface is passed over while the ring can grow: with two surfaces and one free, a
  // third is made. It is still the fallback below if that fails.
  if (free_.size() > 1 || static_cast<int>(ring_.size()) >= maxSurfaces) {
    if (auto s = takeFreeLocked()) return s;
  }
  if (static_cast<int>(ring_.size()) < maxSurfaces) {
    if (auto s = makeSurface(width, height)) {
      ring_.push_back(s);
      return s;
    }
  }
  if (auto s = takeFreeLocked()) return s;
  // Last resort: take the surface of the frame still waiting, as a newer one is about to replace
  // it. scheduled_ stays set, so the drain already queued serves the new frame, or finds nothing
  // and returns.
  if (pending_ && inRingLocked(pending_->surface)) {
    Surface s = pending_->surface;
    pending_.reset();
    ++coalesced_;
    return s;
  }
  ++dropped_;
  return nullptr;
}

bool FrameSurfacePresenter::submitPixels(const uint8_t* pixels, int width, int height,
                                         int bytesPerRow) {
  // The product is taken in 64 bits because width * 4 overflows an int from 536,870,912 up.
  if (width < 1 || height < 1 || int64_t(bytesPerRow) < int64_t(width) * 4) return false;
  Surface s;
  {
    std::lock_guard guard(lock_);
    s = acquireSurfaceLocked(width, height);
    if (!s) return false;
    if (!s->lock(false)) {
      releaseLocked(s);
      return false;
    }
    static const OpaqueCopy::Rect copyRect = OpaqueCopy::best();
    copyRect(s->baseAddress(), size_t(s->bytesPerRow()), pixels, size_t(bytesPerRow), width, height);
    s->unlock(false);
  }
  // enqueue locks lock_ itself and the mutex is not recursive, so the scope above must have ended.
  enqueue(s, width, height);
  return true;
}

void FrameSurfacePresenter::submitSurface(const Surface& surface, int width, int height) {
  if (width < 1 || height < 1 || !surface) return;
  enqueue(surface, width, height);
}

// The surface handed out is neither free nor pending. Until commitFrame or cancelFrame returns it,
// it occupies one of the ring's places, or until the size changes.
FrameSurfacePresenter::Surface FrameSurfacePresenter::beginFrame(int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  std::lock_guard guard(lock_);
  return acquireSurfaceLocked(width, height);
}

void FrameSurfacePresenter::commitFrame(const Surface& surface, int width, int height) {
  enqueue(surface, width, height);
}

void FrameSurfacePresenter::cancelFrame(const Surface& surface) {
  std::lock_guard guard(lock_);
  releaseLocked(surface);
}

bool FrameSurfacePresenter::replacePendingLocked(const Frame& frame) {
  if (pending_) {
    ++coalesced_;
    releaseLocked(pending_->surface);
  }
  pending_ = frame;
  // A queued drain takes whatever is pending when it runs, so three quick frames need one drain
  // and count two as coalesced.
  bool was = scheduled_;
  scheduled_ = true;
  return !was;
}

void FrameSurfacePresenter::scheduleDrain() {
  std::weak_ptr<FrameSurfacePresenter> weak = weak_from_this();
  schedule([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

void FrameSurfacePresenter::enqueue(const Surface& surface, int width, int height) {
  std::unique_lock guard(lock_);
  ++submitted_;
  uint64_t now = clock_.nowNanos();
  // The first frame counts as a change too, since the sizes start at 0, but the hold does not arm
  // before something was delivered.
  if (width != holdWidth_ || height != holdHeight_) {
    holdWidth_ = width;
    holdHeight_ = height;
    hold_.modeChanged(now);
  }
  bool blank = false;
  if (hold_.isArmed() || hold_.durationSeconds() > 0) {
    if (surface->lock(true)) {
      // A caller's surface may be smaller than the frame it claims: test only what exists.
      int w = std::min(width, surface->width()), h = std::min(height, surface->height());
      blank = ModeChangeHold::looksBlank(surface->baseAddress(), surface->bytesPerRow(), w, h);
      surface->unlock(true);
    }
    // A blank frame following a drawn one starts a hold even at an unchanged size.
    // lastDeliveredBlank_ keeps a guest that stays black from starting another after each timeout.
    if (blank && !hold_.isArmed() && !lastDeliveredBlank_) hold_.modeChanged(now);
  }
  auto action = hold_.present(blank, now);
  Frame frame{surface, width, height};
  if (action.kind == ModeChangeHold::Action::Kind::deliver) {
    lastDeliveredBlank_ = blank;
    // The same surface may be submitted again while held; freeing it would offer it for writing
    // just as it becomes pending.
    if (heldFrame_ && heldFrame_->surface != surface) releaseLocked(heldFrame_->surface);
    heldFrame_.reset();
    bool needDrain = replacePendingLocked(frame);
    auto told = onHoldEnded;
    guard.unlock();
    if (action.ended && told) told(action.ended->held, action.ended->ms, action.ended->timedOut);
    if (needDrain) scheduleDrain();
    return;
  }
  if (heldFrame_ && heldFrame_->surface != surface) releaseLocked(heldFrame_->surface);
  heldFrame_ = frame;
  int generation = hold_.generation();
  auto after = scheduleAfter;
  guard.unlock();
  // Only the first frame kept back in a hold carries a delay, so a hold starts one timer. The
  // generation ties that timer to its hold.
  if (action.delay) {
    std::weak_ptr<FrameSurfacePresenter> weak = weak_from_this();
    after(*action.delay, [weak, generation] {
      if (auto self = weak.lock()) self->expireHold(generation);
    });
  }
}

// Delivers the newest frame kept back when its hold runs out. A timer left from an earlier hold
// finds no held frame or another generation, and does nothing.
void FrameSurfacePresenter::expireHold(int generation) {
  std::unique_lock guard(lock_);
  if (!heldFrame_) return;
  auto ended = hold_.expire(generation, clock_.nowNanos());
  if (!ended) return;
  Frame frame = *heldFrame_;
  heldFrame_.reset();
  lastDeliveredBlank_ = true;
  bool needDrain = replacePendingLocked(frame);
  auto told = onHoldEnded;
  guard.unlock();
  if (told) told(ended->held, ended->ms, ended->timedOut);
  if (needDrain) scheduleDrain();
}

void FrameSurfacePresenter::drain() {
  std::optional<Frame> frame;
  std::function<bool(const Frame&)> present;
  {
    std::lock_guard guard(lock_);
    frame = std::exchange(pending_, std::nullopt);
    // Cleared before onPresent runs, so a frame arriving during that call queues its own drain
    // instead of being stranded.
    scheduled_ = false;
    present = onPresent;
  }
  if (!frame) return;
  bool accepted = present && present(*frame);
  std::lock_guard guard(lock_);
  if (!accepted) {
    releaseLocked(frame->surface);
    return;
  }
  // The old surface goes back only after its successor was accepted, and not when both are the
  // same surface.
  if (shown_ && shown_->surface != frame->surface) releaseLocked(shown_->surface);
  shown_ = frame;
  ++presented_;
}

std::optional<surface::Image> FrameSurfacePresenter::snapshot() const {
  std::lock_guard guard(lock_);
  const std::optional<Frame>& f = shown_ ? shown_ : pending_;
  if (!f) return std::nullopt;
  const Surface& s = f->surface;
  // A caller's surface may be smaller than the frame it claims; that gives no image instead of a
  // read past its end. The copy keeps the surface's row stride, padding included.
  if (s->height() < f->height || s->bytesPerRow() < int64_t(f->width) * 4) return std::nullopt;
  if (!s->lock(true)) return std::nullopt;
  const uint8_t* base = s->baseAddress();
  surface::Image image{f->width, f->height, s->bytesPerRow(), colorSpaceName_.value_or(""),
                       std::vector<uint8_t>(base, base + size_t(f->height) * s->bytesPerRow())};
  s->unlock(true);
  return image;
}

// Counts frames that reach enqueue; a submitPixels call that finds no surface raises dropped_
// instead.
int FrameSurfacePresenter::submitted() const { std::lock_guard g(lock_); return submitted_; }
int FrameSurfacePresenter::presented() const { std::lock_guard g(lock_); return presented_; }
int FrameSurfacePresenter::coalesced() const { std::lock_guard g(lock_); return coalesced_; }
int FrameSurfacePresenter::dropped() const { std::lock_guard g(lock_); return dropped_; }
int FrameSurfacePresenter::surfaceCount() const { std::lock_guard g(lock_); return int(ring_.size()); }
int FrameSurfacePresenter::heldFrames() const { std::lock_guard g(lock_); return hold_.heldTotal(); }

}  // namespace davoz
