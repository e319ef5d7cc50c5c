/*
 * Predicts a dragged window's rectangle from the mouse while the guest's own reports lag behind.
 * mouseDown arms it; dragging begins when the guest reports a move along the mouse path or, if
 * speculation is allowed, after enough travel. mouseUp then settles on a final rectangle until
 * guest, frame or tick lets go. A true result from those three means a drag engaged, was confirmed
 * or ended, and takeRelease gives the reason. Times passed in must come from one clock.
 */
#include "vmm/seamless/CoherenceDragPredictor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace davoz {

using Rect = CoherenceDragPredictor::Rect;

Rect CoherenceDragPredictor::predicted(Point p) const {
  // Travel is taken from the press point, not step by step, so rounding errors cannot add up: a
  // press at 10 and a mouse at 14.6 move a window from 100 to 105.
  int64_t dx = int64_t(std::round(p.x - down_.x)), dy = int64_t(std::round(p.y - down_.y));
  return Rect{int(start_.x + dx), int(start_.y + dy), start_.width, start_.height};
}

bool CoherenceDragPredictor::near(const Rect& a, const Rect& b, int64_t n) {
  // Widening before the subtraction keeps extreme coordinates from overflowing int.
  return std::llabs(int64_t(a.x) - b.x) <= n && std::llabs(int64_t(a.y) - b.y) <= n &&
         std::llabs(int64_t(a.width) - b.width) <= n && std::llabs(int64_t(a.height) - b.height) <= n;
}

std::optional<Rect> CoherenceDragPredictor::prediction() const {
  if (phase_ == Phase::dragging) return predicted(mouse_);
  if (phase_ == Phase::settling) return final_;
  return std::nullopt;
}

double CoherenceDragPredictor::activeSpeculateTimeout() const {
  // Taking the larger value means a background press never gets less time than a foreground one.
  return background_ ? std::max(speculateTimeout, speculateTimeoutBackground) : speculateTimeout;
}

bool CoherenceDragPredictor::sameSize(const Rect& r) const {
  return std::llabs(int64_t(r.width) - start_.width) <= nearTolerance &&
         std::llabs(int64_t(r.height) - start_.height) <= nearTolerance;
}

bool CoherenceDragPredictor::unmoved(const Rect& r) const {
  // Exact on purpose of the callers' tests: a shift of one pixel already counts as movement.
  return r.x == start_.x && r.y == start_.y;
}

// A late report shows where the mouse was, so the window's offset is compared with the current
// mouse, the recent samples and the straight lines between them. Between samples at 0,0 and 100,0,
// an offset of 50,1 is 1 away from the path.
bool CoherenceDragPredictor::follows(const Rect& rect, double now) const {
  const double gx = double(rect.x - start_.x), gy = double(rect.y - start_.y);
  const double e = double(engageTolerance);
  if (std::fabs((mouse_.x - down_.x) - gx) <= e && std::fabs((mouse_.y - down_.y) - gy) <= e)
    return true;
  std::optional<Point> prev;
  for (const auto& s : history_) {
    // trim runs only on mouse movement, so old samples may still be here when a report arrives.
    if (now - s.t > historyWindow) continue;
    Point q{s.p.x - down_.x, s.p.y - down_.y};
    if (std::fabs(q.x - gx) <= e && std::fabs(q.y - gy) <= e) return true;
    if (prev) {
      const Point& r = *prev;
      double vx = q.x - r.x, vy = q.y - r.y, len2 = vx * vx + vy * vy;
      // The zero check covers a mouse that reported the same place twice; the clamp keeps the
      // point on the segment.
      double t = len2 == 0 ? 0 : std::clamp(((gx - r.x) * vx + (gy - r.y) * vy) / len2, 0.0, 1.0);
      double cx = r.x + vx * t, cy = r.y + vy * t;
      if (std::max(std::fabs(cx - gx), std::fabs(cy - gy)) <= e) return true;
    }
    prev = q;
  }
  return false;
}

void CoherenceDragPredictor::trim(double now) {
  std::erase_if(history_, [&](const Sample& s) { return now - s.t > historyWindow; });
}

// The time stamps for engagement, release and speculation stay until the next mouseDown; the phase
// and the cleared speculative_ keep tick and nextDeadline from using them.
void CoherenceDragPredictor::toIdle(Release release) {
  phase_ = Phase::idle;
  id_.reset();
  final_.reset();
  lastGuest_.reset();
  lastGuestDrawn_ = false;
  mismatchSince_.reset();
  history_.clear();
  speculative_ = false;
  mayspeculate_ = false;
  lastRelease_ = release;
}

void CoherenceDragPredictor::reject() {
  if (phase_ != Phase::dragging) {
    toIdle(Release::rejected);
    return;
  }
  // With the button still down, the press goes back to armed, so a real guest move can engage it
  // later. Clearing mayspeculate_ prevents a second speculation during the same press.
  phase_ = Phase::armed;
  speculative_ = false;
  mayspeculate_ = false;
  lastGuest_.reset();
  lastGuestDrawn_ = false;
  mismatchSince_.reset();
  lastRelease_ = Release::rejected;
}

// Counts an off-trajectory report of a speculative drag; true when it rejected the drag.
bool CoherenceDragPredictor::countMismatch() {
  specMismatches_ += 1;
  // A limit below 1 acts as 1, rejecting at the first mismatch.
  if (specMismatches_ >= std::max<int64_t>(speculateMismatchLimit, 1)) {
    reject();
    return true;
  }
  return false;
}

void CoherenceDragPredictor::mouseDown(int64_t id, Point at, const Rect& rect, double now,
                                       bool speculate, bool background) {
  if (active()) {
    history_.clear();
    lastRelease_ = Release::cancelled;
  }
  background_ = background;
  mayspeculate_ = speculate;
  phase_ = Phase::armed;
  id_ = id;
  start_ = rect;
  down_ = mouse_ = at;
  // The press itself is the first sample, so the path starts at offset zero.
  history_ = {Sample{now, at}};
  mismatchSince_.reset();
  final_.reset();
  lastGuest_.reset();
  engagedAt_.reset();
  upAt_.reset();
  speculatedAt_.reset();
  lastGuestDrawn_ = false;
  speculative_ = false;
  framesSinceGuest_ = 0;
  specMismatches_ = 0;
}

std::optional<Rect> CoherenceDragPredictor::mouseDragged(Point p, double now) {
  if (phase_ == Phase::idle || phase_ == Phase::settling) return std::nullopt;
  mouse_ = p;
  history_.push_back({now, p});
  trim(now);
  if (phase_ == Phase::dragging) return predicted(p);
  // The larger axis counts, not the diagonal: moving 3 and 4 is a travel of 4.
  double travel = std::max(std::fabs(p.x - down_.x), std::fabs(p.y - down_.y));
  if (mayspeculate_ && travel >= speculateDistance) {
    phase_ = Phase::dragging;
    speculative_ = true;
    speculatedAt_ = now;
    mayspeculate_ = false;
    mismatchSince_.reset();
    lastGuest_.reset();
    lastGuestDrawn_ = false;
    framesSinceGuest_ = 0;
    return predicted(p);
  }
  return std::nullopt;
}

void CoherenceDragPredictor::mouseUp(Point p, double now) {
  // A press that never became a drag ends without a release reason.
  if (phase_ == Phase::armed) {
    phase_ = Phase::idle;
    id_.reset();
    return;
  }
  if (phase_ != Phase::dragging) return;
  mouse_ = p;
  final_ = predicted(p);
  phase_ = Phase::settling;
  upAt_ = now;
  // If the guest has already reached the final place and enough frames have passed, settling is
  // skipped. An unconfirmed speculative drag cannot take this path.
  if (!speculative_ && lastGuest_ && near(*lastGuest_, *final_, nearTolerance) &&
      framesSinceGuest_ >= minFrames)
    toIdle(Release::matched);
}

bool CoherenceDragPredictor::guest(int64_t id, const Rect& rect, bool drawn, double now) {
  if (!id_ || *id_ != id || phase_ == Phase::idle) return false;
  if (phase_ == Phase::armed) {
    // A changed size points to a resize rather than a move, so it does not engage.
    if (sameSize(rect) && !unmoved(rect) && follows(rect, now)) {
      phase_ = Phase::dragging;
      engagedAt_ = now;
      mismatchSince_.reset();
      lastGuest_ = rect;
      framesSinceGuest_ = 0;
      return true;
    }
    return false;
  }
  if (phase_ == Phase::dragging) {
    if (speculative_) {
      if (!sameSize(rect)) {
        reject();
        return true;
      }
      // The old position only shows that the guest has not moved yet; it neither confirms nor
      // counts against the guess.
      if (unmoved(rect)) return false;
      if (follows(rect, now)) {
        specMismatches_ = 0;
        speculative_ = false;
        engagedAt_ = now;
        lastGuest_ = rect;
        framesSinceGuest_ = 0;
        mismatchSince_.reset();
        return true;
      }
      return countMismatch();
    }
    if (!sameSize(rect)) {
      toIdle(Release::aborted);
      return true;
    }
    // Repeating the same rectangle does not restart the frame count.
    if (!lastGuest_ || *lastGuest_ != rect) {
      lastGuest_ = rect;
      framesSinceGuest_ = 0;
    }
    if (follows(rect, now)) {
      mismatchSince_.reset();
      return false;
    }
    // A confirmed drag survives stray reports until they have lasted for mismatchLimit; one report
    // back on the path clears the clock.
    if (!mismatchSince_) mismatchSince_ = now;
    if (now - *mismatchSince_ >= mismatchLimit) {
      toIdle(Release::aborted);
      return true;
    }
    return false;
  }
  // settling
  if (!final_ || !upAt_) return false;
  // After the button is up, speculation still needs a confirming report before the normal settling
  // checks apply.
  if (speculative_) {
    if (unmoved(rect)) return false;
    if (!sameSize(rect)) {
      reject();
      return true;
    }
    if (follows(rect, now) || near(rect, *final_, nearTolerance)) {
      specMismatches_ = 0;
      speculative_ = false;
      engagedAt_ = now;
    } else {
      return countMismatch();
    }
  }
  if (!lastGuest_ || *lastGuest_ != rect) {
    lastGuest_ = rect;
    // The drawn mark belongs to one rectangle, so a different one starts undrawn.
    lastGuestDrawn_ = false;
    framesSinceGuest_ = 0;
  }
  if (!drawn) return false;
  lastGuestDrawn_ = true;
  if (near(rect, *final_, nearTolerance)) {
    toIdle(Release::matched);
    return true;
  }
  // A different size is accepted as the guest's own choice at once, a different position only
  // after snapGrace.
  if (!sameSize(rect) || now - *upAt_ >= snapGrace) {
    toIdle(Release::snapped);
    return true;
  }
  return false;
}

// Releases by counting frames since the guest's rectangle last changed, without needing a drawn
// report.
bool CoherenceDragPredictor::frame(double now) {
  if (!active() || !lastGuest_) return false;
  framesSinceGuest_ += 1;
  if (phase_ != Phase::settling || !final_ || !upAt_ || framesSinceGuest_ < minFrames) return false;
  if (near(*lastGuest_, *final_, nearTolerance)) {
    toIdle(Release::matched);
    return true;
  }
  if (now - *upAt_ >= snapGrace) {
    toIdle(Release::snapped);
    return true;
  }
  return false;
}

bool CoherenceDragPredictor::tick(double now) {
  // The speculation limit is checked first, and in settling too, where reject ends the drag.
  if (speculative_ && speculatedAt_ && now - *speculatedAt_ >= activeSpeculateTimeout()) {
    reject();
    return true;
  }
  if (phase_ == Phase::settling && upAt_) {
    if (!speculative_ && lastGuestDrawn_ && now - *upAt_ >= snapGrace) {
      toIdle(Release::snapped);
      return true;
    }
    if (now - *upAt_ >= settleTimeout) {
      toIdle(Release::timeout);
      return true;
    }
  }
  return false;
}

std::optional<double> CoherenceDragPredictor::nextDeadline() const {
  std::optional<double> s;
  if (speculative_ && speculatedAt_) s = *speculatedAt_ + activeSpeculateTimeout();
  if (phase_ == Phase::settling && upAt_) {
    // Mirrors the conditions in tick; change both together, or the owner will wake at the wrong
    // time.
    double d = !speculative_ && lastGuestDrawn_ ? *upAt_ + snapGrace : *upAt_ + settleTimeout;
    return s ? std::min(d, *s) : d;
  }
  return s;
}

void CoherenceDragPredictor::cancel() {
  if (phase_ != Phase::idle) toIdle(Release::cancelled);
}

// Each reason is handed out once, and a newer release overwrites one not yet taken.
std::optional<CoherenceDragPredictor::Release> CoherenceDragPredictor::takeRelease() {
  auto r = lastRelease_;
  lastRelease_.reset();
  return r;
}

}  // namespace davoz
