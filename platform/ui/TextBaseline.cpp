// Where controls and labels draw the baseline of their first line: forms line captions up on it.
#include <QFontMetricsF>
#include <algorithm>

#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"

namespace ui {

double NSControl::firstBaselineOffsetFromTop() const {
  const QFontMetricsF metrics(toQFont(font()));
  return (frame().height() - metrics.height()) / 2 + metrics.ascent();
}

double NSTextField::firstBaselineOffsetFromTop() const {
  if (editable_) return NSControl::firstBaselineOffsetFromTop();
  // As the label's drawing places its lines: centred down its height when they fit, else from
  // its top.
  const QFontMetricsF metrics(toQFont(font()));
  const double block = metrics.height() * double(std::max<size_t>(1, displayedLines().size()));
  return (block < frame().height() ? (frame().height() - block) / 2 : 0) + metrics.ascent();
}

}  // namespace ui
