/*
 * Turns what the guest reports about its mouse cursor into host cursors, hides or shows the system
 * cursor, and plays animated cursors. Reports enter through update(), which stores the picture or
 * kind, refreshes the policy and goes on to refresh(); capture changes and setRequested() end
 * there too. refresh() applies the policy and calls updateAnimation(), which starts or stops the
 * frame timer and the pointer monitor. Timer ticks run advanceFrame(), which picks the frame by
 * the clock and returns to updateAnimation(). The view and the seamless windows both get their
 * cursors from cursorAt(), each with its own cache, and both caches must be emptied when the
 * picture changes.
 */
#include "pivla/window/GuestCursor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Log.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/HostCursors.h"
#include "pivla/window/PreviewWriter.h"
#include "platform/graphics/ImageIO.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Event.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace pivla {

GuestCursor::~GuestCursor() {
  if (timer_) timer_->invalidate();
  if (monitor_) ui::NSApplication::shared().removeMonitor(*monitor_);
}

std::optional<std::pair<uint32_t, uint32_t>> GuestCursor::pngSize(std::span<const uint8_t> png) {
  static constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the IHDR chunk: length 13, type, width and height (big-endian).
  if (png.size() < 24 || !std::equal(signature, signature + 8, png.begin())) return std::nullopt;
  // Big-endian: the bytes 00 00 01 00 give 256. The highest offset used is 20, whose last byte is
  // 23, just inside the 24 checked above. The casts come before the shifts because a byte promoted
  // to int could be shifted into the sign bit.
  auto be = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
  };
  if (be(8) != 13 || png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') return std::nullopt;
  return std::make_pair(be(16), be(20));
}

// The byte count is compared first because it costs nothing. Bytes that are not a PNG have no size
// and are refused as well.
bool GuestCursor::acceptablePNG(std::span<const uint8_t> png) {
  if (png.size() > maxPNGBytes) return false;
  auto size = pngSize(png);
  return size && davoz::HostCursorGeometry::acceptsImage(size->first, size->second);
}

std::shared_ptr<ui::NSImage> GuestCursor::decode(const std::vector<uint8_t>& png) {
  // The header first: a guest's picture is never decoded before its size is known.
  if (!acceptablePNG(png)) return nullptr;
  graphics::ImageLimits limits;
  // The decoder is held to the same bounds as the header check. maxPixels is a side length here,
  // so the total is its square: 256 a side allows 65536 pixels.
  limits.maxDimension = int(davoz::HostCursorGeometry::maxPixels);
  limits.maxPixels = davoz::HostCursorGeometry::maxPixels * davoz::HostCursorGeometry::maxPixels;
  auto source = graphics::CGImageSource::createWithData(png, limits);
  auto image = source ? source->createImageAtIndex(0) : nullptr;
  if (!image) return nullptr;
  return std::make_shared<ui::NSImage>(image->width(), image->height(),
                                       std::vector<uint8_t>(image->pixels().begin(), image->pixels().end()),
                                       image->bytesPerRow());
}

// A report with neither picture nor kind changes only the visibility and keeps the cursor known so
// far. A picture that is refused leaves the previous picture, hot spot and frames in place.
void GuestCursor::update(bool visible, std::optional<std::vector<uint8_t>> png, int64_t hotX, int64_t hotY,
                         std::optional<std::string> kind, std::optional<Frames> frames,
                         std::optional<int64_t> frameMs) {
  if (png || kind) {
    // Assigned even when empty: a picture sent without a kind must clear the old one, or
    // cursorAt() would go on preferring the old kind's host shape.
    kind_ = kind;
    if (png) {
      if (auto accepted = decode(*png)) {
        image_ = accepted;
        hotX_ = hotX;
        hotY_ = hotY;
        // The caches are keyed by frame index alone, so without this the old picture's cursor
        // would be found again at an unchanged scale.
        built_.clear();
        seamlessBuilt_.clear();
        loadFrames(frames, frameMs);
      } else {
        base::logInfo(base::LogTag::cursor, base::format("geçersiz imleç resmi (%zu B)", png->size()));
      }
    }
  }
  if (policy.requested) {
    const bool was = policy.received;
    // Either a decoded picture or a kind with a host shape makes the guest's cursor usable. The
    // log line appears only when this turns from false to true.
    policy.received = image_ != nullptr || davoz::MacCursorShapes::forGuest(kind_, style).has_value();
    if (policy.received && !was) base::logInfo(base::LogTag::cursor, "host imleci etkin");
  } else {
    policy.received = false;
  }
  policy.guestVisible = visible;
  refresh();
  if (onChange) onChange();
}

// Takes the frames of the picture just stored in image_, so update() must set that first. Newly
// decoded frames count all or none: one bad frame leaves the still picture. anim_ and frames_ are
// replaced together, and the animation's clock starts again even when the frames come from the
// cache.
void GuestCursor::loadFrames(const std::optional<Frames>& frames, std::optional<int64_t> frameMs) {
  frameIndex_ = 0;
  std::optional<davoz::CursorAnimation> anim =
      frames && image_ ? davoz::CursorAnimation::make(int64_t(frames->size()), frameMs) : std::nullopt;
  std::vector<std::shared_ptr<ui::NSImage>> decoded;
  if (anim) {
    // Only the frames that will be shown are kept as the cache's key and decoded.
    const Frames used(frames->begin(), frames->begin() + anim->frameCount);
    if (auto hit = frameSets_.find(used); hit != frameSets_.end()) {
      decoded = hit->second;
    } else {
      for (const auto& f : used)
        if (auto image = decode(f)) decoded.push_back(std::move(image));
      // decode() failures were left out above, so a short count reveals them: 7 pictures for 8
      // frames is invalid. The sizes must match too, since all frames share the one hot spot.
      bool valid = int64_t(decoded.size()) == anim->frameCount;
      for (const auto& d : decoded)
        valid = valid && d->pixelsWide() == image_->pixelsWide() && d->pixelsHigh() == image_->pixelsHigh();
      if (!valid) {
        base::logInfo(base::LogTag::cursor, base::format("animasyon kareleri geçersiz (%zu/%lld); sabit imleç", decoded.size(),
                     static_cast<long long>(anim->frameCount)));
        decoded.clear();
        anim.reset();
      } else {
        // At the limit the whole cache is dropped instead of its oldest entry. Frames being shown
        // survive, because frames_ shares their ownership.
        if (frameSets_.size() >= maxFrameSets) frameSets_.clear();
        frameSets_.emplace(used, decoded);
        base::logInfo(base::LogTag::cursor, base::format("animasyonlu imleç %s: %lld kare x %lld ms (%dx%d)",
                     kind_.value_or("-").c_str(), static_cast<long long>(anim->frameCount),
                     static_cast<long long>(anim->frameMs), image_->pixelsWide(), image_->pixelsHigh()));
      }
    }
  }
  frames_ = std::move(decoded);
  anim_ = anim;
  animStart_ = mediaTimeNanos();
  updateAnimation();
}

// The timer's fire date is computed from this clock as well, so animation times and fire dates can
// be added and compared.
uint64_t GuestCursor::mediaTimeNanos() { return runloop::Loop::current()->now(); }

void GuestCursor::setRequested(bool on) {
  if (on) {
    policy.requested = true;
  } else {
    // Forgets the guest's picture, kind and frames, so after the next request there is nothing to
    // show until update() brings it. The decoded sets in frameSets_ stay, which spares decoding
    // the same animation again.
    policy.disconnected();
    image_.reset();
    built_.clear();
    seamlessBuilt_.clear();
    kind_.reset();
    frames_.clear();
    anim_.reset();
    frameIndex_ = 0;
    updateAnimation();
  }
  refresh();
}

void GuestCursor::setCaptured(const std::shared_ptr<GuestView>& v, bool captured) {
  view = v;
  policy.captured = captured;
  refresh();
}

void GuestCursor::refresh() {
  const bool hide = policy.hidesSystemCursor();
  // Hides and unhides of the system cursor are counted, so they are called only on a change; two
  // hides in a row would need two unhides.
  if (hide != systemHidden_) {
    if (hide) {
      ui::NSCursor::hide();
    } else {
      ui::NSCursor::unhide();
    }
    systemHidden_ = hide;
  }
  const bool drawing = policy.drawsGuestCursor();
  if (drawing && isMouseInView()) {
    // wasDrawing_ limits the return to the arrow to the one refresh where drawing ends. Otherwise
    // each later refresh would overwrite whatever cursor the view has set since.
    if (auto c = currentCursor()) c->set();
  } else if (!drawing && wasDrawing_ && isMouseInView()) {
    // Back to the ordinary cursor handling.
    if (auto v = view.lock()) {
      if (auto w = v->window()) w->invalidateCursorRectsForView(*v);
    }
    ui::NSCursor::arrowCursor()->set();
  }
  wasDrawing_ = drawing;
  updateAnimation();
}

void GuestCursor::captureChanged(GuestView& view, bool captured) {
  setCaptured(std::static_pointer_cast<GuestView>(view.shared_from_this()), captured);
}

void GuestCursor::pointerMoved(GuestView& view) {
  cursorUpdate(std::static_pointer_cast<GuestView>(view.shared_from_this()));
}

// The view calls this for a pointer already over it, so the cursor is set without asking
// isMouseInView(). The call at the end lets a waiting animation resume.
void GuestCursor::cursorUpdate(const std::shared_ptr<GuestView>& v) {
  view = v;
  if (policy.drawsGuestCursor()) {
    if (auto c = currentCursor()) c->set();
  }
  updateAnimation();
}

// False without a view or a window, and also when the window is not the key window, so an inactive
// window neither sets the cursor nor animates it.
bool GuestCursor::isMouseInView() const {
  auto v = view.lock();
  auto w = v ? v->window() : nullptr;
  if (!w || !w->isKeyWindow()) return false;
  // The view's own tracking area knows whether the pointer was inside it at the last move.
  for (auto& area : v->trackingAreas())
    if (area.options & ui::NSTrackingArea::inVisibleRect) return area.inside;
  return false;
}

void GuestCursor::updateAnimation() {
  const bool hasAnimation = anim_ && !frames_.empty();
  // forceAnimation stands in for the pointer's position only; the other conditions still hold.
  // Seamless windows count without the view's request, as in seamlessCursor().
  const bool overView = policy.requested && policy.received && policy.guestVisible && (forceAnimation || isMouseInView());
  const bool overSeamless = policy.guestVisible && seamless_ && seamless_->pointerOverSeamlessWindow();
  const bool run =
      davoz::CursorAnimation::shouldRun(hasAnimation, policy.drawsGuestCursor(), policy.guestVisible,
                                        davoz::MacCursorShapes::forGuest(kind_, style).has_value(),
                                        overView || overSeamless);
  if (run && !timer_) {
    const double ms = double(anim_->frameMs);
    timer_ = runloop::Timer::make(ms / 1000, true, [weak = weak_from_this()](runloop::Timer&) {
      if (auto self = weak.lock()) self->advanceFrame();
    });
    // The tolerance is in seconds and a tenth of the period: frames of 50 ms give a period of 0.05
    // s and a tolerance of 0.005 s.
    timer_->setTolerance(ms / 10000);
    // The first tick lands on the next frame boundary of the animation's own clock, and the
    // repeats stay on that grid, so a frame is shown when it begins rather than up to a frame late.
    const uint64_t now = mediaTimeNanos();
    // With frames of 50 ms and 130 ms elapsed, the next boundary is at 150 ms, so the wait is 20
    // ms. Rounding up keeps the tick from falling a fraction of a nanosecond before the boundary,
    // where advanceFrame() would still find the old frame.
    const double wait = anim_->msUntilNextFrame(double(int64_t(now - animStart_)) / 1e6);
    timer_->setFireDateNanos(now + uint64_t(std::ceil(wait * 1e6)));
    runloop::RunLoop::main().add(timer_, runloop::RunLoopMode::common);
    base::logInfo(base::LogTag::cursor, base::format("animasyon başladı (%lld kare x %lld ms)",
                 static_cast<long long>(anim_->frameCount), static_cast<long long>(anim_->frameMs)));
  } else if (!run && timer_) {
    timer_->invalidate();
    timer_.reset();
    base::logInfo(base::LogTag::cursor, base::format("animasyon durdu (%lld kare ilerledi)", static_cast<long long>(advances_)));
  }
  // While the animation waits for the pointer, pointer events bring it back.
  const bool wantMonitor = hasAnimation && !timer_ && policy.received;
  auto& app = ui::NSApplication::shared();
  if (wantMonitor && !monitor_) {
    using ui::NSEventMaskFromType;
    using T = ui::NSEventType;
    const ui::NSEventMask mask = NSEventMaskFromType(T::mouseMoved) | NSEventMaskFromType(T::leftMouseDragged) |
                                 NSEventMaskFromType(T::rightMouseDragged) |
                                 NSEventMaskFromType(T::otherMouseDragged) | NSEventMaskFromType(T::mouseEntered);
    monitor_ = app.addLocalMonitorForEvents(mask, [weak = weak_from_this()](const ui::NSEvent& event)
                                                -> std::optional<ui::NSEvent> {
      // After the event has reached the views, so the pointer's place is current.
      runloop::DispatchQueue::main()->async([weak] {
        if (auto self = weak.lock()) self->updateAnimation();
      });
      // Passed on unchanged, since the monitor only watches; returning nothing would swallow the
      // event.
      return event;
    });
  } else if (!wantMonitor && monitor_) {
    app.removeMonitor(*monitor_);
    monitor_.reset();
  }
}

// The frame follows from the elapsed time, not from a count of ticks, so a late tick skips frames
// and the animation keeps its speed. With 8 frames of 50 ms, a tick delayed from 150 to 210 ms
// goes straight to frame 4.
void GuestCursor::advanceFrame() {
  if (!anim_) return;
  // In whole nanoseconds first, so a tick on a frame boundary lands on its frame.
  const int64_t frame = anim_->frame(double(int64_t(mediaTimeNanos() - animStart_)) / 1e6);
  if (frame != frameIndex_) {
    frameIndex_ = frame;
    ++advances_;
    if (policy.requested && policy.received && policy.guestVisible && isMouseInView()) {
      if (auto c = currentCursor()) c->set();
    }
    const auto& hooks = GuestWindowController::hooksOf(DisplaySettings::guestWindowController());
    if (onChange && hooks.coherenceActive()) onChange();
  }
  // No monitor is installed while the timer runs, so this check at each tick is what notices that
  // the pointer has gone and stops the timer.
  updateAnimation();
}

std::shared_ptr<ui::NSCursor> GuestCursor::currentCursor() {
  if (!policy.drawsGuestCursor()) return nullptr;
  // Without a view the scale stays 1. A view outside a window takes the main screen's backing
  // factor, or 2 when there is no screen.
  double scale = 1;
  if (auto v = view.lock()) {
    double backing = 2;
    if (auto w = v->window()) {
      backing = w->backingScaleFactor();
    } else if (auto s = ui::NSScreen::mainScreen()) {
      backing = s->backingScaleFactor;
    }
    scale = davoz::HostCursorGeometry::pointsPerGuestPixel(v->fit.scale, backing);
  }
  return cursorAt(scale, built_, builtScale_);
}

std::shared_ptr<ui::NSCursor> GuestCursor::seamlessCursor(double pointsPerPixel) {
  // Seamless windows show the guest's cursor whether or not the view asked for it.
  if (!policy.received) return nullptr;
  // The separate cache matters because cursorAt() empties a cache when its scale changes; sharing
  // one with the view would rebuild cursors at each switch between the two.
  return cursorAt(pointsPerPixel, seamlessBuilt_, seamlessScale_);
}

std::shared_ptr<ui::NSCursor> GuestCursor::cursorAt(double scale, std::map<int64_t, std::shared_ptr<ui::NSCursor>>& cache,
                                                    double& cacheScale) {
  if (!policy.guestVisible) {
    // A hidden guest cursor is a transparent picture and not nullptr: callers skip set() on
    // nullptr, which would leave the previous cursor visible.
    static auto blank = std::make_shared<ui::NSCursor>(ui::NSImage::filled(1, 1, ui::NSColor::clear()), CGPoint{});
    return blank;
  }
  // A host shape wins over the guest's picture and frames, and ignores the scale.
  if (auto shape = davoz::MacCursorShapes::forGuest(kind_, style)) return HostCursors::cursor(*shape);
  const bool animated = anim_ && !frames_.empty();
  const int64_t index = animated ? std::min<int64_t>(frameIndex_, int64_t(frames_.size()) - 1) : 0;
  const std::shared_ptr<ui::NSImage> picture = animated ? frames_[size_t(index)] : image_;
  if (!picture) return nullptr;
  if (scale != cacheScale) {
    cache.clear();
    cacheScale = scale;
  }
  // A new index creates an empty entry that is filled below, so a looping animation builds each
  // frame's cursor once per scale.
  auto& cached = cache[index];
  if (!cached) {
    auto layout =
        davoz::HostCursorGeometry::layout(picture->pixelsWide(), picture->pixelsHigh(), hotX_, hotY_, scale);
    // Copied because the picture is shared with image_ or frames_ and may serve the other cache at
    // another scale; setSize() on the shared one would resize it there too.
    auto image = std::make_shared<ui::NSImage>(*picture);
    image->setSize(layout.size);
    cached = std::make_shared<ui::NSCursor>(image, layout.hotSpot);
  }
  return cached;
}

namespace {

std::string shapeName(davoz::MacCursorShape shape) {
  using S = davoz::MacCursorShape;
  switch (shape) {
    case S::arrow: return "arrow";
    case S::iBeam: return "iBeam";
    case S::pointingHand: return "pointingHand";
    case S::crosshair: return "crosshair";
    case S::openHand: return "openHand";
    case S::operationNotAllowed: return "operationNotAllowed";
    case S::resizeLeftRight: return "resizeLeftRight";
    case S::resizeUpDown: return "resizeUpDown";
    case S::resizeDiagonalNWSE: return "resizeDiagonalNWSE";
    case S::resizeDiagonalNESW: return "resizeDiagonalNESW";
    case S::helpArrow: return "helpArrow";
    case S::upArrow: return "upArrow";
  }
  return "-";
}

// Up to six significant digits without trailing zeros: 16 prints as 16 and 10.5 as 10.5.
std::string points(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::string GuestCursor::debugDescription(const std::optional<std::string>& savingTo) {
  const auto shape = davoz::MacCursorShapes::forGuest(kind_, style);
  std::string line = "[imleç] tür=" + kind_.value_or("-") + " mac=" + (shape ? shapeName(*shape) : "-") +
                     " stil=" + (style == davoz::HostCursorStyle::windows ? "windows" : "mac");
  line += std::string(" png=") + (image_ ? "true" : "false");
  line += " kare=";
  if (anim_ && !frames_.empty()) {
    // The frame is counted from 1 here: index 0 of 8 frames at 50 ms reads 1/8x50ms.
    line += std::to_string(frameIndex_ + 1) + "/" + std::to_string(anim_->frameCount) + "x" +
            std::to_string(anim_->frameMs) + "ms";
  } else {
    line += "-";
  }
  line += std::string(" zamanlayıcı=") + (timer_ ? "açık" : "kapalı") + " ilerleme=" + std::to_string(advances_);
  // Asks the same function the view uses, so the line describes the cursor as shown, at the view's
  // scale. While the guest hides its cursor, the picture saved below is the transparent 1x1 one.
  auto cursor = currentCursor();
  std::shared_ptr<ui::NSImage> picture = cursor ? cursor->image() : nullptr;
  if (!cursor) {
    line += " gösterilen=yok";
  } else if (!policy.guestVisible) {
    line += " gösterilen=boş";
  } else {
    const CGSize size = picture ? picture->size() : CGSize{};
    line += " gösterilen=" + points(size.width) + "x" + points(size.height) + "@" + points(cursor->hotSpot().x) + "," +
            points(cursor->hotSpot().y);
  }
  if (savingTo) {
    bool ok = false;
    if (picture && picture->pixelsWide() > 0 && picture->pixelsHigh() > 0) {
      auto image = graphics::CGImage::create(picture->pixelsWide(), picture->pixelsHigh(), picture->bytesPerRow(),
                                             graphics::PixelLayout::premultipliedBGRA, picture->bytes());
      auto png = image ? encodePNG(*image) : std::nullopt;
      ok = png && writeFileReplacing(*savingTo, *png);
    }
    line += ok ? " → " + *savingTo : std::string(" (yazılamadı)");
  }
  return line;
}

}  // namespace pivla
