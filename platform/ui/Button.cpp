/*
 * Keeps one Qt button widget in step with an NSButton's title, image, state, border and colours.
 * The factories choose the widget class by button type, then wire sets the title and action,
 * connects Qt's clicked signal and initialises the view. A person's click arrives through that
 * signal and a click from code through performClick; both update the state first and end in
 * sendAction. The look is built in a fixed order: applyLook writes the border and bezel style
 * sheet, then applyTitleColour sets the title colour in the palette and, under a sheet, at the
 * sheet's end.
 */
#include "platform/ui/Button.h"

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QApplication>
#include <cmath>

#include "platform/ui/Appearance.h"
#include "platform/ui/Backing.h"
#include "platform/ui/ControlBacking.h"

namespace ui {

namespace {
std::unique_ptr<ViewBacking> buttonBacking(NSButtonType type) {
  switch (type) {
    case NSButtonType::switchButton: return controlBacking<QCheckBox>();
    case NSButtonType::radio: return controlBacking<QRadioButton>();
    default: return controlBacking<QPushButton>();
  }
}

}  // namespace

std::shared_ptr<NSButton> NSButton::wire(std::shared_ptr<NSButton> b, const std::string& title,
                                         const Selector& action) {
  b->setTitle(title);
  b->action = action;
  // The slot holds the button weakly; a shared pointer stored in the widget's own connection would
  // keep the button alive through its widget.
  std::weak_ptr<NSButton> weak = b;
  auto* button = qobject_cast<QAbstractButton*>(b->backing().widget.data());
  QObject::connect(button, &QAbstractButton::clicked, [weak](bool checked) {
    auto self = weak.lock();
    if (!self) return;
    // Qt has already flipped a checkable widget when clicked arrives, so the model takes over
    // `checked` before the action can read it. A momentary button has no lasting state to copy.
    if (self->buttonType() != NSButtonType::momentaryPushIn)
      self->setState(checked ? NSControlStateValue::on : NSControlStateValue::off);
    self->sendAction();
  });
  b->init(CGRect(0, 0, 100, 24));
  return b;
}

NSButton::NSButton(NSButtonType type) : NSControl(buttonBacking(type)), type_(type) {
  applyFont();
  if (type == NSButtonType::toggle)
    if (auto* b = controlWidget<QPushButton>(*this)) b->setCheckable(true);
}

std::shared_ptr<NSButton> NSButton::make(const std::string& title, const Selector& action) {
  return wire(std::shared_ptr<NSButton>(new NSButton(NSButtonType::momentaryPushIn)), title, action);
}
std::shared_ptr<NSButton> NSButton::checkbox(const std::string& title, const Selector& action) {
  return wire(std::shared_ptr<NSButton>(new NSButton(NSButtonType::switchButton)), title, action);
}
std::shared_ptr<NSButton> NSButton::radio(const std::string& title, const Selector& action) {
  return wire(std::shared_ptr<NSButton>(new NSButton(NSButtonType::radio)), title, action);
}

void NSButton::setStringValue(const std::string& value) {
  NSControl::setStringValue(value);
  if (auto* b = qobject_cast<QAbstractButton*>(backing().widget.data())) b->setText(qs(value));
  applyAccessibilityLabel();
}

void NSButton::setImage(std::shared_ptr<NSImage> newImage) {
  image = std::move(newImage);
  auto* b = qobject_cast<QAbstractButton*>(backing().widget.data());
  if (!b) return;
  // The icon is painted once, in the title colour the palette holds now, so a later colour change
  // needs the image set again, as setContentTintColor does.
  b->setIcon(image ? QIcon(toQPixmap(*image, b->palette().color(QPalette::ButtonText))) : QIcon());
  if (image) b->setIconSize(QSize(int(std::ceil(image->size().width)), int(std::ceil(image->size().height))));
  applyAccessibilityLabel();
}

std::string NSButton::accessibilityLabel() const {
  std::string own = NSView::accessibilityLabel();
  if (!own.empty()) return own;
  std::string shown = title();
  if (!shown.empty() || !image) return shown;
  return image->accessibilityDescription;
}

void NSButton::setState(NSControlStateValue state) {
  state_ = state;
  if (auto* c = controlWidget<QCheckBox>(*this)) {
    // Tristate is on only while the state is mixed; a click on an on or off box then moves between
    // those two and cannot land on mixed.
    c->setTristate(state == NSControlStateValue::mixed);
    c->setCheckState(state == NSControlStateValue::on      ? Qt::Checked
                     : state == NSControlStateValue::mixed ? Qt::PartiallyChecked
                                                           : Qt::Unchecked);
  } else if (auto* b = qobject_cast<QAbstractButton*>(backing().widget.data()); b && b->isCheckable()) {
    b->setChecked(state == NSControlStateValue::on);
  }
}

void NSButton::setBordered(bool bordered) {
  bordered_ = bordered;
  applyLook();
}

void NSButton::setBezelColor(std::optional<NSColor> color) {
  bezelColor_ = color;
  applyLook();
}

void NSButton::applyLook() {
  auto* b = controlWidget<QPushButton>(*this);
  if (!b) return;
  b->setFlat(!bordered_);
  if (!bordered_) {
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  } else if (bezelColor_) {
    const QColor fill = toQColor(*bezelColor_);
    // darker(120) divides the brightness by 1.2: a fill of brightness 240 gets 200 for its border
    // and its pressed state.
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid %2; border-radius: 5px; "
                                    "padding: 2px 10px; } QPushButton:pressed { background-color: %2; }")
                         .arg(fill.name(QColor::HexArgb), fill.darker(120).name(QColor::HexArgb)));
  } else {
    b->setStyleSheet(QString());
  }
  // A style sheet takes the palette's title colour only when asked again.
  applyTitleColour();
}

void NSButton::setHasDestructiveAction(bool destructive) {
  destructive_ = destructive;
  applyTitleColour();
}

void NSButton::setContentTintColor(std::optional<NSColor> color) {
  contentTint_ = color;
  applyTitleColour();
  if (image) setImage(image);  // a template image takes the title's colour
}

void NSButton::applyTitleColour() {
  QWidget* w = backing().widget;
  if (!w) return;
  QPalette palette = w->palette();
  // Destructive red wins over the tint. With neither, the colour comes from the application's
  // palette, since the widget's own may still hold an earlier colour.
  const QColor text = destructive_   ? toQColor(systemColor(graphics::SystemColor::systemRed))
                      : contentTint_ ? toQColor(*contentTint_)
                                     : QApplication::palette(w).color(QPalette::ButtonText);
  for (auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, QPalette::ButtonText, text);
  w->setPalette(palette);
  if (auto* b = controlWidget<QPushButton>(*this); b && !b->styleSheet().isEmpty()) {
    // Under a style sheet the title colour is the sheet's.
    QString sheet = b->styleSheet();
    const QString colour = QStringLiteral(" QPushButton { color: %1; }").arg(text.name(QColor::HexArgb));
    const int at = sheet.indexOf(QStringLiteral(" QPushButton { color:"));
    // The colour rule sits last in the sheet, so cutting at it drops just the previous colour;
    // without the cut each call would add another rule.
    if (at >= 0) sheet.truncate(at);
    b->setStyleSheet(sheet + colour);
  }
}

void NSButton::performClick() {
  // A disabled button does nothing, not even change state. A mixed check box goes to on, because
  // only on turns to off.
  if (!isEnabled()) return;
  if (type_ == NSButtonType::switchButton || type_ == NSButtonType::toggle)
    setState(state_ == NSControlStateValue::on ? NSControlStateValue::off : NSControlStateValue::on);
  else if (type_ == NSButtonType::radio)
    setState(NSControlStateValue::on);
  sendAction();
}

}  // namespace ui
