/*
 * Keeps a control's enabled state, text, font and size in the model, hands the enabled state and
 * font to the Qt widget while there is one, and sends the action through the shared application
 * with the control as sender.
 */
#include "platform/ui/Control.h"

#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"

namespace ui {

void NSControl::setEnabled(bool enabled) {
  enabled_ = enabled;
  if (backing().widget) backing().widget->setEnabled(enabled);
}

void NSControl::setStringValue(const std::string& value) { stringValue_ = value; }

void NSControl::setFont(const NSFont& font) {
  font_ = font;
  fontSet_ = true;
  applyFont();
}

void NSControl::setControlSize(NSControlSize size) {
  controlSize_ = size;
  // A font given through setFont outlasts size changes; otherwise the point size follows the
  // control size and the weight is kept.
  if (fontSet_) return;
  font_ = NSFont::systemFontOfSize(NSFont::systemFontSizeForControlSize(size), font_.weight());
  applyFont();
}

void NSControl::applyFont() {
  QWidget* w = backing().widget;
  if (!w) return;
  w->setFont(toQFont(font_));
  w->update();
}

CGSize NSControl::fittingSize() const {
  QWidget* w = const_cast<NSControl*>(this)->backing().widget;
  if (!w) return frame().size;
  const QSize hint = w->sizeHint();
  return CGSize{double(hint.width()), double(hint.height())};
}

bool NSControl::sendAction() {
  if (!enabled_ || action.empty()) return false;
  return NSApplication::shared().sendAction(action, target.lock(), this);
}

}  // namespace ui
