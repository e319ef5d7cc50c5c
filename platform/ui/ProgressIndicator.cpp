/*
 * Setters record the value, style, size and animation state, then call sync, which passes them to
 * one Qt widget serving both styles. That widget paints as an ordinary progress bar or, when
 * spinning, draws its own spokes and advances them by a timer. The range fields are public and do
 * not sync, so set them before the value, which is clamped to them.
 */
#include "platform/ui/ProgressIndicator.h"

#include <QProgressBar>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "platform/ui/Appearance.h"
#include "platform/ui/Backing.h"
#include "platform/ui/ControlBacking.h"

namespace ui {

namespace {
// The indicator's widget: Qt's bar, or in the spinning style twelve spokes round the middle, the
// leading one darkest, stepping on while the timer runs.
// The spinner's diameter and the bar's thickness for each control size.
double spinnerSide(NSControlSize size) {
  switch (size) {
    case NSControlSize::small: return 16;
    case NSControlSize::mini: return 10;
    default: return 32;
  }
}
double barThickness(NSControlSize size) {
  switch (size) {
    case NSControlSize::small: return 12;
    case NSControlSize::mini: return 10;
    default: return 20;
  }
}

// Its public fields are written by the indicator's sync. The timer only advances `phase` and asks
// for a repaint, so stopping it freezes the spokes where they are.
class IndicatorWidget : public QProgressBar {
 public:
  bool spinning = false;
  double side = 32;
  int phase = 0;
  QTimer turn;
  IndicatorWidget() {
    // Twelve steps of 83 ms make one turn in about a second.
    turn.setInterval(83);
    QObject::connect(&turn, &QTimer::timeout, this, [this] {
      phase = (phase + 1) % 12;
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!spinning) return QProgressBar::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The spinner shrinks to fit a frame smaller than its set size, but does not grow in a larger
    // one.
    const double side = std::min({double(width()), double(height()), this->side});
    painter.translate(width() / 2.0, height() / 2.0);
    QPen pen;
    pen.setCapStyle(Qt::RoundCap);
    // A side of 32 gives a pen of about 3.6; a side of 10 would give 1.1 and is held at 1.5.
    pen.setWidthF(std::max(1.5, side / 9));
    const QColor ink = toQColor(systemColor(graphics::SystemColor::label));
    for (int i = 0; i < 12; ++i) {
      QColor c = ink;
      // Opacity falls with the distance behind the leading spoke. At phase 3, spoke 3 has full
      // opacity, spoke 2 about 0.93, and spoke 4, eleven steps behind, 0.2. Adding 12 keeps the
      // remainder from going negative.
      c.setAlphaF(ink.alphaF() * (1.0 - 0.8 * double((phase - i + 12) % 12) / 11.0));
      pen.setColor(c);
      painter.setPen(pen);
      painter.save();
      painter.rotate(30.0 * i);
      painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.42));
      painter.restore();
    }
  }
};
}  // namespace

NSProgressIndicator::NSProgressIndicator() : NSView(controlBacking<IndicatorWidget>()) {}

std::shared_ptr<NSProgressIndicator> NSProgressIndicator::make() {
  auto p = std::shared_ptr<NSProgressIndicator>(new NSProgressIndicator());
  p->init(CGRect(0, 0, 160, 16));
  // Replaces Qt's default range with the one for the initial indeterminate, still state.
  p->sync();
  return p;
}

void NSProgressIndicator::setDoubleValue(double value) {
  // The inner max keeps the upper bound from falling below the lower, which std::clamp requires;
  // an inverted range yields minValue.
  value_ = std::clamp(value, minValue, std::max(minValue, maxValue));
  sync();
}

void NSProgressIndicator::setIndeterminate(bool indeterminate) {
  indeterminate_ = indeterminate;
  sync();
}

void NSProgressIndicator::startAnimation() {
  animating_ = true;
  sync();
}

void NSProgressIndicator::stopAnimation() {
  animating_ = false;
  sync();
}

void NSProgressIndicator::setStyle(Style style) {
  style_ = style;
  sync();
}

// Leaves the frame alone; call sizeToFit afterwards to resize it.
void NSProgressIndicator::setControlSize(NSControlSize size) {
  controlSize_ = size;
  sync();
}

void NSProgressIndicator::sizeToFit() {
  if (style_ == Style::spinning) {
    const double side = spinnerSide(controlSize_);
    setFrameSize(CGSize{side, side});
  } else {
    setFrameSize(CGSize{frame().size.width, barThickness(controlSize_)});
  }
}

void NSProgressIndicator::sync() {
  auto* bar = controlWidget<QProgressBar>(*this);
  if (!bar) return;
  if (auto* spinner = dynamic_cast<IndicatorWidget*>(bar)) {
    spinner->spinning = style_ == Style::spinning;
    spinner->side = spinnerSide(controlSize_);
    if (spinner->spinning && animating_) spinner->turn.start();
    else spinner->turn.stop();
    spinner->update();
  }
  if (indeterminate_) {
    // While not animating, the range 0 to 1 with value 0 shows an empty, still bar.
    bar->setRange(0, animating_ ? 0 : 1);  // an empty range is Qt's busy bar
    bar->setValue(0);
  } else {
    // Per mille of the range keeps fractional values visible.
    bar->setRange(0, 1000);
    double span = maxValue - minValue;
    // With a range of 0 to 100, a value of 12.5 becomes 125. An empty or inverted range shows 0
    // and avoids dividing by zero.
    bar->setValue(span > 0 ? int(std::lround((value_ - minValue) / span * 1000)) : 0);
  }
}

}  // namespace ui
