/*
 * Shows the guest's frame rate and input latency in a label that a repeating timer refreshes. Each
 * refresh compares the display's present count with the previous reading, adds the meter's latency
 * figures when it has them, and places the label again.
 */
#include "pivla/gamemode/GameOverlay.h"

#include <cstdio>

#include "platform/runloop/Loop.h"
#include "vmm/assembly/UEFIBoard.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace pivla {

double uptimeSeconds() { return double(runloop::Loop::current()->now()) / 1e9; }

std::optional<uint32_t> GameOverlay::machinePresentCount(const davoz::UEFIBoard* board) {
  // No board or no paravirtual display gives no count, which refresh() shows as a dash.
  auto device = board ? board->vdisplay() : nullptr;
  if (!device) return std::nullopt;
  return uint32_t(device->barRead(0, davoz::VDisplayPCI::Reg::presentCount, 4));
}

std::shared_ptr<GameOverlay> GameOverlay::make(const std::shared_ptr<ui::NSView>& view, MeterSource meter,
                                               PresentCounter counter) {
  auto o = std::shared_ptr<GameOverlay>(new GameOverlay());
  o->counter_ = std::move(counter);
  o->label = ui::NSTextField::labelWithString("");
  o->label->setTextColor(ui::NSColor::white());
  o->label->setFont(ui::NSFont::monospacedDigitSystemFontOfSize(11, ui::NSFontWeight::medium));
  o->label->setWantsLayer(true);
  o->label->layer()->backgroundColor = ui::NSColor{0, 0, 0, 0.55};
  view->addSubview(o->label);
  o->place();
  // The overlay owns the timer, so the timer's closure holds it weakly to avoid a cycle.
  std::weak_ptr<GameOverlay> weak = o;
  o->timer = runloop::Timer::scheduled(refreshInterval, true, [weak, meter](runloop::Timer&) {
    if (auto self = weak.lock()) self->refresh(meter());
  });
  // Fills the label at once instead of leaving it empty until the first tick.
  o->refresh(meter());
  return o;
}

// 8 points from the view's top and trailing edges, at the text's natural size (about 7 points
// per character of an 11-point monospaced-digit font, 16 high).
void GameOverlay::place() {
  auto view = label->superview();
  if (!view) return;
  // The label takes its natural size.
  const CGSize natural = label->fittingSize();
  const double width = natural.width, height = natural.height;
  const CGRect b = view->bounds();
  // An unflipped view counts y from the bottom: at height 600 with a 16-point label, y is 576.
  const double y = view->isFlipped() ? 8 : b.height() - 8 - height;
  label->setFrame(CGRect(b.width() - 8 - width, y, width, height));
}

void GameOverlay::refresh(const davoz::FrameRateMeter& meter) {
  const double now = uptimeSeconds();
  std::optional<uint32_t> count = counter_ ? counter_() : std::nullopt;
  char buf[96];
  std::string text;
  if (count) {
    // The first reading only sets the baseline and leaves the rate at 0. After that, 100 to 130
    // presents over 0.5 s gives 60 FPS.
    if (lastCount && now > lastT) {
      // The counter wraps at 2^32; the unsigned difference still counts the frames between.
      const uint32_t frames = *count - *lastCount;
      fps = double(frames) / (now - lastT);
    }
    lastCount = count;
    lastT = now;
    std::snprintf(buf, sizeof buf, "%.0f FPS", fps);
    text = buf;
  } else {
    text = "— FPS";
  }
  auto avg = meter.latencyAverage();
  auto p95 = meter.latencyP95();
  if (avg && p95) {
    std::snprintf(buf, sizeof buf, " · giriş %.1f ms (p95 %.1f)", *avg, *p95);
    text += buf;
  }
  label->setStringValue(" " + text + " ");
  // The new text may be wider or narrower, so the frame is recomputed to keep the right margin.
  place();
}

void GameOverlay::remove() {
  if (timer) timer->invalidate();
  timer.reset();
  label->removeFromSuperview();
}

}  // namespace pivla
