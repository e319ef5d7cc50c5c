/*
 * Backs each control with a Qt widget and carries changes both ways between the two. Setters store
 * the value and bring the widget in line, often through one shared method such as applyTextLayout,
 * applyLook, applyImage or sync. What the user does comes back through Qt signals, whose slots
 * hold the control weakly, update the model and then send the action. The factories create the
 * object in a shared pointer first, since those weak pointers need one, and finish with init.
 * Stack views place their children on each layout, and scroll views derive the document's origin
 * from the scroll bars.
 */
#include "platform/ui/Controls.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QComboBox>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QValidator>
#include <algorithm>
#include <cmath>

#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Sound.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {
template <class W>
std::unique_ptr<ViewBacking> controlBacking() {
  // Qt allows no widget to be constructed before its application object exists, so this has to
  // come first.
  ensureQtApplication();
  auto* w = new W();
  // Controls handle their own input; the host event filter only shows it to the monitors.
  w->setProperty("keltoControl", true);
  return std::make_unique<ViewBacking>(w);
}

// Gives null both when the widget is gone and when it is of another class, so callers use it as a
// type test too. It works for Qt's own classes; LabelWidget and FieldWidget carry no Q_OBJECT
// macro and are found with dynamic_cast instead.
template <class W>
W* widgetOf(NSView& view) {
  return qobject_cast<W*>(view.backing().widget.data());
}

// A label's text sits 2 points in from each side, as in the platform's text cell.
constexpr double kLabelInset = 2;

// How a label sets its text: everything but the text, font and size.
struct LabelStyle {
  bool wraps = false;
  int maxLines = 0;
  NSLineBreakMode mode = NSLineBreakMode::byClipping;
  Qt::Alignment across = Qt::AlignLeft;
};

// Either the wraps flag or a wrapping line break mode is enough to make a label wrap; painting and
// measuring both ask here, so they agree.
bool wrapsText(const LabelStyle& style) {
  return style.wraps || style.mode == NSLineBreakMode::byWordWrapping || style.mode == NSLineBreakMode::byCharWrapping;
}

// The lines a label of that size shows: a wrapping label keeps the lines its height holds (at
// least one), within its line limit.
std::vector<QString> labelLines(const QString& text, const QFont& font, const LabelStyle& style, double width,
                                double height) {
  TextLayoutRequest request;
  // A width of 0 would mean "as wide as the text" to layoutTextLines, so a very narrow label asks
  // for 1 instead: a width of 3 less the two insets is -1, which becomes 1.
  request.width = std::max(1.0, width - 2 * kLabelInset);
  request.wraps = wrapsText(style);
  request.mode = style.mode;
  request.maxLines = style.maxLines;
  if (request.wraps) {
    const double line = QFontMetricsF(font).height();
    const int fit = std::max(1, int(std::floor((height + 0.5) / line)));
    // A limit of 0 means any number of lines, so it must not enter the minimum; the height alone
    // decides then.
    request.maxLines = request.maxLines > 0 ? std::min(request.maxLines, fit) : fit;
  }
  return layoutTextLines(text, font, request);
}

// A label's widget: the text drawn line by line as the layer sets it (Qt's label neither
// truncates nor limits lines); the label's text stays the widget's text for accessibility.
class LabelWidget : public QLabel {
 public:
  LabelStyle style;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    // The lines are set again on each paint from the current size and font, so a resize needs no
    // stored layout to be refreshed.
    const auto lines = labelLines(text(), font(), style, width(), height());
    const QFontMetricsF metrics(font());
    const double lineHeight = metrics.height();
    // Two lines of 16 make a block of 32; in a label 40 high the first line starts at 4.
    const double block = lineHeight * double(lines.size());
    // The lines are centred down the label when they fit, else they start at its top.
    double y = block < height() ? (height() - block) / 2 : 0;
    const QRectF across(kLabelInset, 0, std::max(0.0, width() - 2 * kLabelInset), height());
    painter.setClipRect(rect());
    // Natural alignment starts at the side the text's own direction begins on (the painter's
    // leading side is the widget's, not the text's).
    Qt::Alignment side = style.across;
    // Qt gives AlignLeading and AlignLeft the same value, so natural is recognised by the missing
    // AlignAbsolute flag that qtAcross adds to an explicit left. AlignAbsolute also keeps Qt from
    // swapping the sides in a right-to-left widget.
    if (side == Qt::AlignLeading) side = text().isRightToLeft() ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeft | Qt::AlignAbsolute;
    const bool selection = hasSelectedText();
    for (const QString& line : lines) {
      const QRectF box(across.left(), y, across.width(), lineHeight);
      // The highlight is filled before the line is drawn, or it would cover the glyphs. Only a
      // single line equal to the full text counts as whole, because only there do selection
      // indexes match the characters drawn.
      if (selection) paintSelection(painter, metrics, box, side, line, lines.size() == 1 && line == text());
      painter.drawText(box, int(side | Qt::AlignTop), line);
      y += lineHeight;
    }
  }

 private:
  // The selection behind the text: its own part of a line shown whole, else (a shortened or
  // wrapped text, whose characters do not sit where the whole text would put them) the line.
  void paintSelection(QPainter& painter, const QFontMetricsF& metrics, const QRectF& box, Qt::Alignment side,
                      const QString& line, bool whole) {
    // boundingRect tells where the aligned line really lands in the box, so the highlight follows
    // centred and right-aligned text as well.
    const QRectF ink = painter.boundingRect(box, int(side | Qt::AlignTop), line);
    QRectF area = ink;
    if (whole) {
      // Qt reports -1 as the start when there is no selection, hence the lower bound of 0. With
      // "Hello world" and "world" selected, the start is 6: the area begins after the advance of
      // "Hello " and is as wide as "world".
      const int start = std::max(0, selectionStart());
      const QString before = line.left(start), chosen = line.mid(start, selectedText().size());
      area = QRectF(ink.left() + metrics.horizontalAdvance(before), ink.top(), metrics.horizontalAdvance(chosen),
                    ink.height());
    }
    painter.fillRect(area, palette().color(QPalette::Highlight));
  }
};
// An editable field's widget: while it is not being edited, a text wider than the field is
// shown shortened as its line break mode says; while editing, Qt's own line edit scrolls it.
class FieldWidget : public QLineEdit {
 public:
  NSLineBreakMode mode = NSLineBreakMode::byClipping;
  // The last text set by code or accepted when editing ended: what a formatter puts back.
  QString held;

  // The text as shown now (shortened or whole).
  QString shownText() const {
    const QRect area = textArea();
    // A focused field shows its whole text, so that the cursor and the characters being edited
    // stay Qt's business. An area without width has no room to shorten anything into.
    if (hasFocus() || text().isEmpty() || area.width() <= 0) return text();
    Qt::TextElideMode elide;
    switch (mode) {
      case NSLineBreakMode::byTruncatingHead: elide = Qt::ElideLeft; break;
      case NSLineBreakMode::byTruncatingTail: elide = Qt::ElideRight; break;
      case NSLineBreakMode::byTruncatingMiddle: elide = Qt::ElideMiddle; break;
      // Clipping and the wrapping modes shorten nothing; the field then looks as Qt draws it.
      default: return text();
    }
    return fontMetrics().elidedText(text(), elide, area.width());
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const QString shown = shownText();
    // Qt paints everything except a shortened text, which keeps its placeholder, cursor and
    // selection drawing. Shortened text needs the frame and the text drawn by hand, because the
    // line edit can only draw the full text it holds.
    if (shown == text()) {
      QLineEdit::paintEvent(event);
      return;
    }
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(textArea(), int(alignment()), shown);
  }

 private:
  QRect textArea() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    // Qt's line edit keeps 2 pixels beside its text.
    return style()->subElementRect(QStyle::SE_LineEditContents, &option, this).adjusted(2, 0, -2, 0);
  }
};
// A formatter's check of a field's text: a key that makes the text invalid is refused; a text
// that is not yet acceptable when editing ends is replaced by the field's held text (the line
// edit asks fixup then, and ends editing only once the text is acceptable).
class FormatterValidator : public QValidator {
 public:
  // The field is the validator's QObject parent and deletes it with itself, so the plain field_
  // pointer lives at least as long as the validator does.
  FormatterValidator(std::shared_ptr<NSNumberFormatter> formatter, FieldWidget* field)
      : QValidator(field), formatter_(std::move(formatter)), field_(field) {}

  State validate(QString& input, int&) const override {
    const std::string text = ss(input);
    // A complete number is tested first; only text that does not parse is asked whether it could
    // still become one.
    if (formatter_->numberFromString(text)) return Acceptable;
    return formatter_->isPartialStringValid(text) ? Intermediate : Invalid;
  }
  void fixup(QString& input) const override {
    // When the held text is itself not acceptable, putting it back would change nothing, so there
    // is no beep for it.
    if (input == field_->held) return;
    input = field_->held;
    NSBeep();
  }

 private:
  std::shared_ptr<NSNumberFormatter> formatter_;
  FieldWidget* field_;
};
}  // namespace

// --- NSControl --------------------------------------------------------------------------------

void NSControl::setEnabled(bool enabled) {
  // The flag is kept beside the widget's own state because sendAction reads it, and it holds even
  // when the widget is gone.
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
  // Once setFont has run, the size is only recorded. Until then the font changes its point size
  // and keeps its weight.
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
  // backing() is not const, hence the cast; nothing is changed through it. Without a widget to
  // ask, the present frame size is the answer.
  QWidget* w = const_cast<NSControl*>(this)->backing().widget;
  if (!w) return frame().size;
  const QSize hint = w->sizeHint();
  return CGSize{double(hint.width()), double(hint.height())};
}

bool NSControl::sendAction() {
  if (!enabled_ || action.empty()) return false;
  // A target that has died locks to null, so the application gets the same call as for a control
  // that had no target.
  return NSApplication::shared().sendAction(action, target.lock(), this);
}

// --- NSButton ---------------------------------------------------------------------------------

namespace {
std::unique_ptr<ViewBacking> buttonBacking(NSButtonType type) {
  switch (type) {
    case NSButtonType::switchButton: return controlBacking<QCheckBox>();
    case NSButtonType::radio: return controlBacking<QRadioButton>();
    // Momentary and toggle buttons share the push button class; the constructor makes the toggle
    // one checkable afterwards.
    default: return controlBacking<QPushButton>();
  }
}

}  // namespace

// Expects a button already held in a shared pointer, which the weak pointer in the slot is taken
// from. It relies on the widget being one of Qt's button classes, as buttonBacking's three choices
// are.
std::shared_ptr<NSButton> NSButton::wire(std::shared_ptr<NSButton> b, const std::string& title,
                                         const Selector& action) {
  b->setTitle(title);
  b->action = action;
  std::weak_ptr<NSButton> weak = b;
  auto* button = qobject_cast<QAbstractButton*>(b->backing().widget.data());
  QObject::connect(button, &QAbstractButton::clicked, [weak](bool checked) {
    auto self = weak.lock();
    if (!self) return;
    // The state is stored before the action goes out, so a handler reading state() sees the result
    // of the click. For a momentary button `checked` says nothing and is ignored.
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
    if (auto* b = widgetOf<QPushButton>(*this)) b->setCheckable(true);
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

// The title doubles as the accessibility name when no label was given, so a new title means the
// label has to be applied again.
void NSButton::setStringValue(const std::string& value) {
  NSControl::setStringValue(value);
  if (auto* b = qobject_cast<QAbstractButton*>(backing().widget.data())) b->setText(qs(value));
  applyAccessibilityLabel();
}

void NSButton::setImage(std::shared_ptr<NSImage> newImage) {
  image = std::move(newImage);
  auto* b = qobject_cast<QAbstractButton*>(backing().widget.data());
  if (!b) return;
  // A template image takes the title colour the palette has at this moment and does not follow
  // later changes by itself.
  b->setIcon(image ? QIcon(toQPixmap(*image, b->palette().color(QPalette::ButtonText))) : QIcon());
  // Sizes are rounded up to whole points so that no edge is lost: an image 15.2 by 16 gets an icon
  // size of 16 by 16.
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
  if (auto* c = widgetOf<QCheckBox>(*this)) {
    // With tristate left on, a person clicking the box could cycle into mixed; it is therefore
    // switched on for the mixed state alone.
    c->setTristate(state == NSControlStateValue::mixed);
    c->setCheckState(state == NSControlStateValue::on      ? Qt::Checked
                     : state == NSControlStateValue::mixed ? Qt::PartiallyChecked
                                                           : Qt::Unchecked);
  } else if (auto* b = qobject_cast<QAbstractButton*>(backing().widget.data()); b && b->isCheckable()) {
    // Reached by radio and toggle buttons. These have two states, so mixed shows as unchecked
    // while state_ still says mixed.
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
  auto* b = widgetOf<QPushButton>(*this);
  // Check boxes and radio buttons have no bezel: their border and bezel settings are stored but
  // change nothing on screen.
  if (!b) return;
  b->setFlat(!bordered_);
  if (!bordered_) {
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  } else if (bezelColor_) {
    const QColor fill = toQColor(*bezelColor_);
    // Both colours are written with their alpha, so a translucent bezel stays translucent.
    // darker(120) divides brightness by 1.2, turning 180 into 150 for the border and the pressed
    // fill.
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid %2; border-radius: 5px; "
                                    "padding: 2px 10px; } QPushButton:pressed { background-color: %2; }")
                         .arg(fill.name(QColor::HexArgb), fill.darker(120).name(QColor::HexArgb)));
  } else {
    // Clearing the sheet gives the button back to the platform style and also drops the colour
    // rule added to the old sheet.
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
  // The palette must have the new colour before setImage reads it for a template image.
  applyTitleColour();
  if (image) setImage(image);  // a template image takes the title's colour
}

void NSButton::applyTitleColour() {
  QWidget* w = backing().widget;
  if (!w) return;
  QPalette palette = w->palette();
  const QColor text = destructive_   ? toQColor(systemColor(graphics::SystemColor::systemRed))
                      : contentTint_ ? toQColor(*contentTint_)
                                     : QApplication::palette(w).color(QPalette::ButtonText);
  // The disabled group is left out, so a disabled button keeps the palette's own disabled title
  // colour.
  for (auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, QPalette::ButtonText, text);
  w->setPalette(palette);
  if (auto* b = widgetOf<QPushButton>(*this); b && !b->styleSheet().isEmpty()) {
    // Under a style sheet the title colour is the sheet's.
    QString sheet = b->styleSheet();
    const QString colour = QStringLiteral(" QPushButton { color: %1; }").arg(text.name(QColor::HexArgb));
    // The leading space and the rule's opening are the marker of the colour rule, so this text has
    // to match the one built just above. Everything from the marker on is replaced, which keeps
    // one colour rule however often this runs.
    const int at = sheet.indexOf(QStringLiteral(" QPushButton { color:"));
    if (at >= 0) sheet.truncate(at);
    b->setStyleSheet(sheet + colour);
  }
}

void NSButton::performClick() {
  if (!isEnabled()) return;
  // Setting the state from code does not make Qt emit clicked, so the action at the end is sent
  // once per click.
  if (type_ == NSButtonType::switchButton || type_ == NSButtonType::toggle)
    setState(state_ == NSControlStateValue::on ? NSControlStateValue::off : NSControlStateValue::on);
  else if (type_ == NSButtonType::radio)
    setState(NSControlStateValue::on);
  sendAction();
}

// --- NSTextField ------------------------------------------------------------------------------

NSTextField::NSTextField(bool editable)
    : NSControl(editable ? controlBacking<FieldWidget>() : controlBacking<LabelWidget>()), editable_(editable) {
  applyFont();
}

Qt::Alignment qtAcross(NSTextField::Alignment alignment) {
  switch (alignment) {
    case NSTextField::Alignment::natural: break;
    case NSTextField::Alignment::left: return Qt::AlignLeft | Qt::AlignAbsolute;
    case NSTextField::Alignment::center: return Qt::AlignHCenter;
    case NSTextField::Alignment::right: return Qt::AlignRight | Qt::AlignAbsolute;
  }
  // Natural leaves out AlignAbsolute, which is how the label's painting tells it from an explicit
  // left.
  return Qt::AlignLeading;
}

void NSTextField::applyTextLayout() {
  auto* l = dynamic_cast<LabelWidget*>(backing().widget.data());
  // Editable fields have no label style and stop here, so setters can call this for either kind.
  if (!l) return;
  l->style.wraps = wraps_;
  l->style.maxLines = maximumNumberOfLines_;
  l->style.mode = lineBreakMode_;
  l->style.across = qtAcross(alignment_);
  l->update();
}

void NSTextField::setLineBreakMode(NSLineBreakMode mode) {
  lineBreakMode_ = mode;
  // A field shortens text in its own paint code and needs the mode itself; the call below serves
  // labels.
  if (auto* f = dynamic_cast<FieldWidget*>(backing().widget.data())) {
    f->mode = mode;
    f->update();
  }
  applyTextLayout();
}

void NSTextField::setMaximumNumberOfLines(int lines) {
  // Zero means no limit, and a negative count is taken as zero.
  maximumNumberOfLines_ = std::max(0, lines);
  applyTextLayout();
}

void NSTextField::setPreferredMaxLayoutWidth(double width) {
  // Infinity, NaN and negative widths become 0, which fittingSize reads as "no width to wrap at".
  preferredMaxLayoutWidth_ = std::isfinite(width) ? std::max(0.0, width) : 0;
}

CGSize NSTextField::fittingSize() const {
  const QFont q = toQFont(font());
  const QFontMetricsF metrics(q);
  if (editable_) {
    // An empty field is measured by its placeholder, so the hint is not cut off. Text 40.3 wide
    // and 15.2 high gives 41 + 8 by 16 + 6, that is 49 by 22.
    const std::string shown = stringValue().empty() ? placeholderString : stringValue();
    // A field's bezel: 3 points above and below, 4 beside the text.
    return CGSize{std::ceil(metrics.horizontalAdvance(qs(shown))) + 8, std::ceil(metrics.height()) + 6};
  }
  LabelStyle style;
  style.wraps = wraps_;
  style.mode = lineBreakMode_;
  style.maxLines = maximumNumberOfLines_;
  TextLayoutRequest request;
  // Without a preferred width there is nothing to wrap against, so even a wrapping label is
  // measured as wide as its lines. A preferred width of 100 leaves 96 for the text, and the insets
  // are added back to the widest line found.
  request.wraps = wrapsText(style) && preferredMaxLayoutWidth_ > 0;
  request.width = request.wraps ? std::max(1.0, preferredMaxLayoutWidth_ - 2 * kLabelInset) : 0;
  request.maxLines = maximumNumberOfLines_;
  request.mode = lineBreakMode_;
  const auto lines = layoutTextLines(qs(stringValue()), q, request);
  double width = 0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  // An empty label still takes the height of one line.
  return CGSize{std::ceil(width + 2 * kLabelInset), std::ceil(metrics.height() * double(std::max<size_t>(1, lines.size())))};
}

std::vector<std::string> NSTextField::displayedLines() const {
  auto* w = const_cast<NSTextField*>(this)->backing().widget.data();
  if (auto* l = dynamic_cast<LabelWidget*>(w)) {
    std::vector<std::string> out;
    // Uses the same line setting as the painter, with the view's frame as the size, so the result
    // matches what is drawn at that size.
    for (const QString& line : labelLines(l->text(), l->font(), l->style, frame().width(), frame().height()))
      out.push_back(ss(line));
    return out;
  }
  if (auto* f = dynamic_cast<FieldWidget*>(w)) return {ss(f->shownText())};
  // With the widget gone, the last text set by code is all that is left to report.
  return {stringValue()};
}

std::shared_ptr<NSTextField> NSTextField::make(const std::string& value) {
  auto f = std::shared_ptr<NSTextField>(new NSTextField(true));
  f->setStringValue(value);
  std::weak_ptr<NSTextField> weak = f;
  auto* edit = widgetOf<QLineEdit>(*f);
  QObject::connect(edit, &QLineEdit::editingFinished, edit, [edit] {
    // Qt emits editingFinished only once the validator accepts the text, so held takes nothing but
    // accepted text when a formatter is set.
    if (auto* field = dynamic_cast<FieldWidget*>(edit)) field->held = field->text();
  });
  // Return sends the action; leaving the field by other means updates held and sends nothing.
  QObject::connect(edit, &QLineEdit::returnPressed, [weak] {
    if (auto self = weak.lock()) self->sendAction();
  });
  // textEdited fires for the user's edits and not for setText, so setStringValue does not set off
  // onTextChange.
  QObject::connect(edit, &QLineEdit::textEdited, [weak](const QString& text) {
    if (auto self = weak.lock(); self && self->onTextChange) self->onTextChange(ss(text));
  });
  f->init(CGRect(0, 0, 200, 24));
  return f;
}

void NSTextField::setAlignment(Alignment alignment) {
  alignment_ = alignment;
  const Qt::Alignment across = qtAcross(alignment);
  // Qt's own alignment is set on the label too, though LabelWidget draws from the style that
  // applyTextLayout fills in.
  if (auto* l = widgetOf<QLabel>(*this)) l->setAlignment(across | Qt::AlignVCenter);
  if (auto* e = widgetOf<QLineEdit>(*this)) e->setAlignment(across | Qt::AlignVCenter);
  applyTextLayout();
}

std::shared_ptr<NSTextField> NSTextField::labelWithString(const std::string& text) {
  auto f = std::shared_ptr<NSTextField>(new NSTextField(false));
  f->setStringValue(text);
  f->init(CGRect(0, 0, 200, 18));
  return f;
}

std::string NSTextField::stringValue() const {
  auto* w = const_cast<NSTextField*>(this)->backing().widget.data();
  // The widget holds the current text: typing does not touch stringValue_, which keeps the last
  // value set by code.
  if (auto* e = qobject_cast<QLineEdit*>(w)) return ss(e->text());
  if (auto* l = qobject_cast<QLabel*>(w)) return ss(l->text());
  return stringValue_;
}

void NSTextField::setStringValue(const std::string& value) {
  stringValue_ = value;
  auto* w = backing().widget.data();
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setText(qs(value));
    // The placeholder travels with the text, so the placeholderString held at the time of this
    // call is the one shown.
    e->setPlaceholderText(qs(placeholderString));
    // Text set by code becomes the text a formatter falls back to. It is read back from the widget
    // so that it is exactly what the widget holds.
    if (auto* field = dynamic_cast<FieldWidget*>(e)) field->held = e->text();
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    l->setText(qs(value));
  }
}

void NSTextField::setWraps(bool wraps) {
  auto* l = widgetOf<QLabel>(*this);
  // An editable field is a single line and ignores this; its wraps_ stays as it was.
  if (!l) return;
  wraps_ = wraps;
  l->setWordWrap(wraps);
  applyTextLayout();
}

void NSTextField::setTextColor(NSColor color) {
  textColor_ = color;
  QWidget* w = backing().widget;
  if (!w) return;
  QPalette palette = w->palette();
  // A label draws in the window-text role, a field in the text role.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, toQColor(color));
    palette.setColor(group, QPalette::Text, toQColor(color));
  }
  w->setPalette(palette);
}

void NSTextField::setFormatter(std::shared_ptr<NSNumberFormatter> formatter) {
  formatter_ = std::move(formatter);
  auto* field = dynamic_cast<FieldWidget*>(backing().widget.data());
  if (!field) return;
  // Qt's line edit does not delete a validator it is given, so the old one is fetched before the
  // swap and deleted after it, when the field no longer points to it. A null formatter leaves the
  // field without any check.
  const QValidator* old = field->validator();
  field->setValidator(formatter_ ? new FormatterValidator(formatter_, field) : nullptr);
  delete old;
}

void NSTextField::setSelectable(bool selectable) {
  auto* l = dynamic_cast<LabelWidget*>(backing().widget.data());
  // For an editable field the call does nothing, and selectable_ keeps its value.
  if (!l) return;
  selectable_ = selectable;
  l->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  l->update();
}

std::string NSTextField::selectedText() const {
  auto* l = dynamic_cast<LabelWidget*>(const_cast<NSTextField*>(this)->backing().widget.data());
  // Empty for an editable field, for a label that is not selectable and when nothing is selected.
  return l && selectable_ ? ss(l->selectedText()) : std::string();
}

bool NSTextField::becomeFirstResponder() {
  // Taking the focus selects the whole text, so typing replaces it.
  if (auto* e = widgetOf<QLineEdit>(*this)) e->selectAll();
  return true;
}

// --- NSPopUpButton ----------------------------------------------------------------------------

NSPopUpButton::NSPopUpButton() : NSControl(controlBacking<QComboBox>()) { installAccessibleFactories(); }

std::shared_ptr<NSPopUpButton> NSPopUpButton::make(const std::vector<std::string>& titles) {
  auto p = std::shared_ptr<NSPopUpButton>(new NSPopUpButton());
  p->addItemsWithTitles(titles);
  std::weak_ptr<NSPopUpButton> weak = p;
  // activated comes from a person's choice only, not from setCurrentIndex, so selecting by code
  // sends no action.
  QObject::connect(widgetOf<QComboBox>(*p), qOverload<int>(&QComboBox::activated), [weak](int index) {
    if (auto self = weak.lock()) self->chooseItemAtIndex(index);
  });
  p->init(CGRect(0, 0, 160, 26));
  return p;
}

void NSPopUpButton::addItemWithTitle(const std::string& title) {
  // The platform keeps titles unique: adding one again moves it to the end, without its picture.
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& i) { return !i.separator && i.title == title; });
  if (it != items_.end()) items_.erase(it);
  items_.push_back(Item{title, nullptr, false});
  // The first title becomes the selection when none is valid. With a separator at 0 and the new
  // title at 1, the loop passes over 0 and stops at 1; an existing valid index is left alone.
  if (selected_ < 0 || !selectable(selected_)) {
    selected_ = -1;
    for (int i = 0; i < int(items_.size()) && selected_ < 0; ++i)
      if (selectable(i)) selected_ = i;
  }
  sync();
}

void NSPopUpButton::addItemsWithTitles(const std::vector<std::string>& titles) {
  for (auto& t : titles) addItemWithTitle(t);
}

void NSPopUpButton::addSeparatorItem() {
  // A separator takes up an index like any item, so it counts in numberOfItems and appears as an
  // empty string in itemTitles.
  items_.push_back(Item{{}, nullptr, true});
  sync();
}

bool NSPopUpButton::isSeparatorItemAtIndex(int index) const {
  return index >= 0 && index < int(items_.size()) && items_[size_t(index)].separator;
}

// The one test for an index that names a real item; -1, an index past the end and a separator all
// fail it.
bool NSPopUpButton::selectable(int index) const {
  return index >= 0 && index < int(items_.size()) && !items_[size_t(index)].separator;
}

void NSPopUpButton::removeAllItems() {
  items_.clear();
  selected_ = -1;
  sync();
}

int NSPopUpButton::numberOfItems() const { return int(items_.size()); }

std::vector<std::string> NSPopUpButton::itemTitles() const {
  std::vector<std::string> titles;
  for (auto& i : items_) titles.push_back(i.title);
  return titles;
}

std::string NSPopUpButton::titleOfSelectedItem() const {
  return selectable(selected_) ? items_[size_t(selected_)].title : std::string();
}

void NSPopUpButton::selectItemAtIndex(int index) {
  // An index that cannot be selected clears the selection rather than leaving the old one. No
  // action is sent.
  selected_ = selectable(index) ? index : -1;
  sync();
}

void NSPopUpButton::selectItemWithTitle(const std::string& title) {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& i) { return !i.separator && i.title == title; });
  // An unknown title ends up as -1 and so clears the selection.
  selectItemAtIndex(it == items_.end() ? -1 : int(it - items_.begin()));
}

void NSPopUpButton::chooseItemAtIndex(int index) {
  // The user's path, in contrast to selectItemAtIndex: it refuses a bad index without touching the
  // selection, and selects before sending so that the action reads the new item.
  if (!selectable(index) || !isEnabled()) return;
  selectItemAtIndex(index);
  sendAction();
}

void NSPopUpButton::setImageOfItemAtIndex(int index, std::shared_ptr<NSImage> image) {
  if (!selectable(index)) return;
  items_[size_t(index)].image = std::move(image);
  sync();
}

std::shared_ptr<NSImage> NSPopUpButton::imageOfItemAtIndex(int index) const {
  return selectable(index) ? items_[size_t(index)].image : nullptr;
}

void NSPopUpButton::sync() {
  auto* c = widgetOf<QComboBox>(*this);
  if (!c) return;
  // Clearing and refilling the box changes its current item several times; the blocker keeps those
  // steps from being signalled.
  QSignalBlocker block(c);
  c->clear();
  const QColor text = c->palette().color(QPalette::ButtonText);
  // Items go in one for one, separators included, so the box's indexes equal those of items_. The
  // slot on activated depends on that.
  for (auto& i : items_) {
    if (i.separator)
      c->insertSeparator(c->count());
    else if (i.image)
      c->addItem(QIcon(toQPixmap(*i.image, text)), qs(i.title));
    else
      c->addItem(qs(i.title));
  }
  // Qt makes the first item added to an empty box current, so the model's selection is set last.
  // An index of -1 shows no item.
  c->setCurrentIndex(selected_);
}

// --- NSStepper --------------------------------------------------------------------------------

NSStepper::NSStepper(double minValue, double maxValue, double increment)
    : NSControl(controlBacking<QDoubleSpinBox>()),
      min_(minValue),
      max_(std::max(minValue, maxValue)),
      increment_(increment),
      value_(minValue) {}

std::shared_ptr<NSStepper> NSStepper::make(double minValue, double maxValue, double increment) {
  auto s = std::shared_ptr<NSStepper>(new NSStepper(minValue, maxValue, increment));
  auto* box = widgetOf<QDoubleSpinBox>(*s);
  // The range goes in before the value, because the box clamps the value to the range it has: Qt
  // starts with an upper end of 99.99, which would cut a value of 200.
  box->setRange(s->min_, s->max_);
  box->setSingleStep(increment);
  box->setValue(s->value_);
  std::weak_ptr<NSStepper> weak = s;
  // Connected after the first setValue, so setting up sends no action.
  QObject::connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), [weak](double v) {
    auto self = weak.lock();
    // A report of the value already held is no change and sends nothing.
    if (!self || v == self->value_) return;
    self->value_ = v;
    self->sendAction();
  });
  s->init(CGRect(0, 0, 60, 24));
  return s;
}

void NSStepper::setDoubleValue(double value) {
  value_ = std::clamp(value, min_, max_);
  if (auto* box = widgetOf<QDoubleSpinBox>(*this)) {
    // The blocker keeps a value set by code from coming back through valueChanged as a user's
    // change.
    QSignalBlocker block(box);
    box->setValue(value_);
  }
}

void NSStepper::step(bool up) {
  if (!isEnabled()) return;
  double next = value_ + (up ? increment_ : -increment_);
  // From 9 in a range of 0 to 10 with an increment of 3, stepping up gives 12, which becomes 10,
  // or 0 when values wrap. Landing exactly on an end does not wrap.
  if (next > max_) next = valueWraps ? min_ : max_;
  if (next < min_) next = valueWraps ? max_ : min_;
  // At an end without wrapping the value stays put, and no action is sent.
  if (next == value_) return;
  setDoubleValue(next);
  sendAction();
}

// --- NSSegmentedControl -----------------------------------------------------------------------

NSSegmentedControl::NSSegmentedControl(std::vector<std::string> labels, Tracking tracking)
    : NSControl(controlBacking<QWidget>()),
      labels_(std::move(labels)),
      toolTips_(labels_.size()),
      images_(labels_.size()),
      segmentEnabled_(labels_.size(), true),
      tracking_(tracking) {}

std::shared_ptr<NSSegmentedControl> NSSegmentedControl::make(const std::vector<std::string>& labels,
                                                             Tracking tracking) {
  auto s = std::shared_ptr<NSSegmentedControl>(new NSSegmentedControl(labels, tracking));
  QWidget* w = s->backing().widget;
  auto* layout = new QHBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  std::weak_ptr<NSSegmentedControl> weak = s;
  // The buttons are created in segment order, and the methods that look them up through
  // findChildren count on that order to match a segment with its button.
  for (size_t i = 0; i < labels.size(); ++i) {
    auto* b = new QToolButton(w);
    b->setText(qs(labels[i]));
    // Momentary segments are plain buttons that do not stay down.
    b->setCheckable(tracking != Tracking::momentary);
    b->setProperty("keltoControl", true);
    int index = int(i);
    QObject::connect(b, &QToolButton::clicked, [weak, index] {
      if (auto self = weak.lock()) self->clickSegment(index);
    });
    layout->addWidget(b);
  }
  // Each segment starts with 60 points, so three labels make a control 180 wide.
  s->init(CGRect(0, 0, 60.0 * double(labels.size()), 24));
  return s;
}

std::string NSSegmentedControl::labelForSegment(int segment) const {
  return segment >= 0 && segment < segmentCount() ? labels_[size_t(segment)] : std::string();
}

void NSSegmentedControl::setToolTipForSegment(const std::string& toolTip, int segment) {
  if (segment < 0 || segment >= segmentCount()) return;
  toolTips_[size_t(segment)] = toolTip;
  auto buttons = backing().widget->findChildren<QToolButton*>();
  // The count is checked against the buttons as well as the model, so a missing button leaves only
  // the stored value changed.
  if (segment < buttons.size()) buttons[segment]->setToolTip(qs(toolTip));
}

void NSSegmentedControl::setImageForSegment(std::shared_ptr<NSImage> image, int segment) {
  if (segment < 0 || segment >= segmentCount()) return;
  images_[size_t(segment)] = image;
  auto buttons = backing().widget->findChildren<QToolButton*>();
  if (segment >= buttons.size()) return;
  QToolButton* b = buttons[segment];
  if (image) {
    b->setIcon(QIcon(toQPixmap(*image, b->palette().color(QPalette::ButtonText))));
    b->setIconSize(QSize(int(std::ceil(image->size().width)), int(std::ceil(image->size().height))));
    // The image takes the place of the label, so its description becomes the accessible name;
    // removing it brings back the text and clears that name.
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setAccessibleName(qs(image->accessibilityDescription));
  } else {
    b->setIcon(QIcon());
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setAccessibleName(QString());
  }
}

std::shared_ptr<NSImage> NSSegmentedControl::imageForSegment(int segment) const {
  return segment >= 0 && segment < segmentCount() ? images_[size_t(segment)] : nullptr;
}

std::string NSSegmentedControl::toolTipForSegment(int segment) const {
  return segment >= 0 && segment < segmentCount() ? toolTips_[size_t(segment)] : std::string();
}

void NSSegmentedControl::setEnabledForSegment(bool enabled, int segment) {
  if (segment < 0 || segment >= segmentCount()) return;
  // Switches one segment only; clickSegment also asks whether the control as a whole is enabled.
  segmentEnabled_[size_t(segment)] = enabled;
  auto buttons = backing().widget->findChildren<QToolButton*>();
  if (segment < buttons.size()) buttons[segment]->setEnabled(enabled);
}

bool NSSegmentedControl::isEnabledForSegment(int segment) const {
  return segment >= 0 && segment < segmentCount() && segmentEnabled_[size_t(segment)];
}

void NSSegmentedControl::setSelectedSegment(int segment) {
  // Any index outside the segments means no selection, and every button is then released.
  selected_ = segment >= 0 && segment < segmentCount() ? segment : -1;
  auto buttons = backing().widget->findChildren<QToolButton*>();
  for (int i = 0; i < buttons.size(); ++i) {
    QSignalBlocker block(buttons[i]);
    // Qt has already flipped the clicked button itself, so all of them are set again from the
    // model: the chosen one down, the others up, and none down when momentary.
    buttons[i]->setChecked(i == selected_ && tracking_ != Tracking::momentary);
  }
}

void NSSegmentedControl::clickSegment(int segment) {
  // Both the control and the segment must be enabled, which also rules out an index outside the
  // segments.
  if (!isEnabled() || !isEnabledForSegment(segment)) return;
  setSelectedSegment(segment);
  sendAction();
  if (tracking_ == Tracking::momentary) selected_ = segment;  // readable in the action only
}

// --- NSProgressIndicator ----------------------------------------------------------------------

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

class IndicatorWidget : public QProgressBar {
 public:
  bool spinning = false;
  double side = 32;
  int phase = 0;
  QTimer turn;
  IndicatorWidget() {
    // Twelve steps of 83 ms take 996 ms, about one turn a second.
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
    // The spinner keeps to its style size and shrinks when the widget is smaller in either
    // direction.
    const double side = std::min({double(width()), double(height()), this->side});
    painter.translate(width() / 2.0, height() / 2.0);
    QPen pen;
    pen.setCapStyle(Qt::RoundCap);
    // A side of 32 gives strokes about 3.6 wide; a side of 10 would give 1.1 and is raised to 1.5
    // to stay visible.
    pen.setWidthF(std::max(1.5, side / 9));
    const QColor ink = toQColor(systemColor(graphics::SystemColor::label));
    for (int i = 0; i < 12; ++i) {
      QColor c = ink;
      // The fade counts how many steps a spoke lies behind the leading one. At phase 3, spoke 3
      // has full strength, spoke 2 about 0.93 and spoke 4, eleven steps behind, 0.2. Adding 12
      // keeps the remainder from being negative.
      c.setAlphaF(ink.alphaF() * (1.0 - 0.8 * double((phase - i + 12) % 12) / 11.0));
      pen.setColor(c);
      painter.setPen(pen);
      // Saving and restoring keeps each rotation measured from upright; otherwise the angles would
      // add up from spoke to spoke.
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
  p->sync();
  return p;
}

void NSProgressIndicator::setDoubleValue(double value) {
  // std::clamp needs its upper bound not below the lower one, so a maxValue under minValue counts
  // as equal to it.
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

void NSProgressIndicator::setControlSize(NSControlSize size) {
  controlSize_ = size;
  sync();
}

void NSProgressIndicator::sizeToFit() {
  if (style_ == Style::spinning) {
    const double side = spinnerSide(controlSize_);
    setFrameSize(CGSize{side, side});
  } else {
    // A bar has a set thickness but no natural length, so its width is kept; a spinner is square.
    setFrameSize(CGSize{frame().size.width, barThickness(controlSize_)});
  }
}

void NSProgressIndicator::sync() {
  auto* bar = widgetOf<QProgressBar>(*this);
  if (!bar) return;
  if (auto* spinner = dynamic_cast<IndicatorWidget*>(bar)) {
    spinner->spinning = style_ == Style::spinning;
    spinner->side = spinnerSide(controlSize_);
    // The timer runs only for a spinner that is animating, so a stopped spinner or a plain bar
    // causes no repeated repaints.
    if (spinner->spinning && animating_) spinner->turn.start();
    else spinner->turn.stop();
    spinner->update();
  }
  if (indeterminate_) {
    // When not animating, the range 0 to 1 with value 0 shows an empty, still bar.
    bar->setRange(0, animating_ ? 0 : 1);  // an empty range is Qt's busy bar
    bar->setValue(0);
  } else {
    // Per mille of the range keeps fractional values visible.
    bar->setRange(0, 1000);
    double span = maxValue - minValue;
    // A value of 3 between 0 and 8 becomes 375. An empty or reversed range shows 0 and avoids the
    // division.
    bar->setValue(span > 0 ? int(std::lround((value_ - minValue) / span * 1000)) : 0);
  }
}

// --- NSImageView ------------------------------------------------------------------------------

NSImageView::NSImageView() : NSView(controlBacking<QLabel>()) {}

std::shared_ptr<NSImageView> NSImageView::make(std::shared_ptr<NSImage> image) {
  auto v = std::shared_ptr<NSImageView>(new NSImageView());
  // The frame is set first, at the image's own size or 16 by 16 without one, so that setImage has
  // bounds to scale into.
  v->init(CGRect(0, 0, image ? image->size().width : 16, image ? image->size().height : 16));
  v->setImage(std::move(image));
  return v;
}

void NSImageView::setImage(std::shared_ptr<NSImage> image) {
  image_ = std::move(image);
  applyImage();
  applyAccessibilityLabel();
}

void NSImageView::setImageScaling(NSImageScaling scaling) {
  scaling_ = scaling;
  applyImage();
}

void NSImageView::setFrame(CGRect frame) {
  const CGSize before = this->frame().size;
  NSView::setFrame(frame);
  // The pixmap was scaled for one size, so a resize has to make it again, while a mere move does
  // not.
  if (this->frame().size != before) applyImage();
}

CGRect NSImageView::imageRect() const {
  const CGRect b = bounds();
  if (!image_ || scaling_ == NSImageScaling::scaleAxesIndependently) return b;
  const CGSize size = image_->size();
  // Written as "not greater than zero" so that NaN is caught too, before the divisions below.
  if (!(size.width > 0) || !(size.height > 0)) return b;
  double scale = 1;
  // The smaller ratio keeps the whole image inside. A 100 by 50 image in 60 by 60 bounds has a fit
  // of 0.6 and becomes 60 by 30, placed at y 15. A 20 by 10 image has a fit of 3: scaling down
  // only leaves it alone, up or down makes it 60 by 30.
  const double fit = std::min(b.width() / size.width, b.height() / size.height);
  if (scaling_ == NSImageScaling::scaleProportionallyUpOrDown || (scaling_ == NSImageScaling::scaleProportionallyDown && fit < 1))
    scale = fit;
  const double w = size.width * scale, h = size.height * scale;
  return CGRect(b.minX() + (b.width() - w) / 2, b.minY() + (b.height() - h) / 2, w, h);
}

void NSImageView::applyImage() {
  auto* label = widgetOf<QLabel>(*this);
  if (!label) return;
  if (!image_) {
    label->setPixmap(QPixmap());
    return;
  }
  QPixmap pixmap = toQPixmap(*image_, label->palette().color(QPalette::WindowText));
  // Stretching on both axes is left to Qt, which fits the pixmap to the label as it paints.
  if (scaling_ == NSImageScaling::scaleAxesIndependently) {
    label->setScaledContents(true);
    label->setPixmap(pixmap);
    return;
  }
  // Drawn at the size it takes in the bounds, centred, at the screen's pixels per point.
  label->setScaledContents(false);
  label->setAlignment(Qt::AlignCenter);
  const CGRect r = imageRect();
  const qreal ratio = std::max<qreal>(1, label->devicePixelRatioF());
  // At two pixels per point an image 16 points wide needs 32 pixels. Each side is at least 1,
  // since a tiny rectangle could round to an empty pixmap.
  const QSize pixels(std::max(1, int(std::lround(r.width() * ratio))), std::max(1, int(std::lround(r.height() * ratio))));
  if (pixmap.size() != pixels) pixmap = pixmap.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // Tells Qt that those pixels are denser than points; without it the 32-pixel pixmap would be
  // shown 32 points wide.
  pixmap.setDevicePixelRatio(ratio);
  label->setPixmap(pixmap);
}

std::string NSImageView::accessibilityLabel() const {
  std::string own = NSView::accessibilityLabel();
  // A label given to the view comes before the image's description.
  if (!own.empty() || !image_) return own;
  return image_->accessibilityDescription;
}

// --- NSStackView ------------------------------------------------------------------------------

NSStackView::NSStackView(Orientation o) : orientation(o) {}

std::shared_ptr<NSStackView> NSStackView::make(Orientation orientation) {
  auto s = std::shared_ptr<NSStackView>(new NSStackView(orientation));
  s->init({});
  return s;
}

void NSStackView::addArrangedSubview(const std::shared_ptr<NSView>& view) {
  if (!view) return;
  arranged_.push_back(view);
  const CGSize size = view->frame().size;
  // entries_ and arranged_ are parallel lists that layout pairs by index, so they must grow
  // together. The view's length along the stack at this moment becomes the least it can be
  // squeezed to under fill.
  entries_.push_back(Arranged{view.get(), std::nullopt, 750, false,
                              orientation == Orientation::horizontal ? size.width : size.height});
  addSubview(view);
  layout();
}

NSStackView::Arranged* NSStackView::arrangedEntry(const NSView& view) {
  for (auto& e : entries_)
    if (e.view == &view) return &e;
  // Null for a view that is not arranged here, which the setters take as nothing to do and the
  // getters as the default.
  return nullptr;
}

const NSStackView::Arranged* NSStackView::arrangedEntry(const NSView& view) const {
  return const_cast<NSStackView*>(this)->arrangedEntry(view);
}

void NSStackView::setCustomSpacing(double value, const NSView& afterView) {
  if (auto* e = arrangedEntry(afterView)) {
    e->spacingAfter = value;
    layout();
  }
}

double NSStackView::customSpacingAfterView(const NSView& view) const {
  const auto* e = arrangedEntry(view);
  // A custom spacing of 0 still counts, because the test is whether one was set, not its value.
  return e && e->spacingAfter ? *e->spacingAfter : spacing;
}

void NSStackView::setHuggingPriority(float priority, const NSView& view) {
  if (auto* e = arrangedEntry(view)) {
    e->hugging = priority;
    layout();
  }
}

float NSStackView::huggingPriority(const NSView& view) const {
  const auto* e = arrangedEntry(view);
  // The same priority addArrangedSubview gives to a new view.
  return e ? e->hugging : 750;
}

void NSStackView::setFillsAcross(bool fills, const NSView& view) {
  if (auto* e = arrangedEntry(view)) {
    e->fillsAcross = fills;
    layout();
  }
}

void NSStackView::setFrame(CGRect frame) {
  NSView::setFrame(frame);
  layout();
}

void NSStackView::layout() {
  const CGRect b = bounds();
  const bool horizontal = orientation == Orientation::horizontal;
  auto along = [&](const NSView& v) { return horizontal ? v.frame().width() : v.frame().height(); };
  // Hidden views take no room, nor the spacing after them.
  std::vector<std::pair<NSView*, Arranged*>> shown;
  for (size_t i = 0; i < arranged_.size(); ++i)
    if (!arranged_[i]->isHidden()) shown.push_back({arranged_[i].get(), &entries_[i]});

  // With fill, the least hugging views share what the others and the spacing leave; while all
  // hug alike none is stretched (no view is told to give way).
  std::vector<double> lengths;
  double fixed = 0, gaps = 0;
  float lowest = 1e9f, highest = -1e9f;
  for (size_t i = 0; i < shown.size(); ++i) {
    lengths.push_back(along(*shown[i].first));
    lowest = std::min(lowest, shown[i].second->hugging);
    highest = std::max(highest, shown[i].second->hugging);
    // Spacing is counted between shown views only, so the last one adds none.
    if (i + 1 < shown.size()) gaps += shown[i].second->spacingAfter.value_or(spacing);
  }
  // Having a lowest below a highest also guarantees at least one flexible view, so the division by
  // their number is sound; an empty stack fails the test.
  if (distribution == Distribution::fill && lowest < highest) {
    int flexible = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].second->hugging == lowest)
        ++flexible;
      else
        fixed += lengths[i];
    }
    // With a width of 300, insets of 10 on each side, two gaps of 8 and fixed views of 50 and 60,
    // the room is 300 - 20 - 16 - 110 = 154.
    const double room = (horizontal ? b.width() - edgeInsets.left - edgeInsets.right
                                    : b.height() - edgeInsets.top - edgeInsets.bottom) - gaps - fixed;
    // Flexible views share the room equally but do not go below their minimum length, so in a
    // stack that is too small the views can run past its end.
    for (size_t i = 0; i < shown.size(); ++i)
      if (shown[i].second->hugging == lowest)
        lengths[i] = std::max(shown[i].second->minimumLength, room / flexible);
  }

  double pos = horizontal ? edgeInsets.left : edgeInsets.top;
  for (size_t i = 0; i < shown.size(); ++i) {
    NSView& v = *shown[i].first;
    const Arranged& e = *shown[i].second;
    CGSize s = v.frame().size;
    if (horizontal) {
      const double inner = b.height() - edgeInsets.top - edgeInsets.bottom;
      s.width = lengths[i];
      if (e.fillsAcross) s.height = std::max(0.0, inner);
      // Centred unless the alignment says otherwise. With y running upwards, leading means the top
      // edge here and trailing the bottom.
      double y = edgeInsets.bottom + (inner - s.height) / 2;
      if (alignment == Alignment::leading) y = b.height() - edgeInsets.top - s.height;
      if (alignment == Alignment::trailing) y = edgeInsets.bottom;
      v.setFrame(CGRect(pos, y, s.width, s.height));
      pos += s.width;
    } else {
      // From the top down, in this view's (unflipped) coordinates.
      const double inner = b.width() - edgeInsets.left - edgeInsets.right;
      s.height = lengths[i];
      if (e.fillsAcross) s.width = std::max(0.0, inner);
      double x = edgeInsets.left + (inner - s.width) / 2;
      if (alignment == Alignment::leading) x = edgeInsets.left;
      if (alignment == Alignment::trailing) x = b.width() - edgeInsets.right - s.width;
      // pos counts down from the top while y counts up from the bottom: in a stack 200 high, a
      // view 30 high at pos 10 gets y 160.
      v.setFrame(CGRect(x, b.height() - pos - s.height, s.width, s.height));
      pos += s.height;
    }
    pos += e.spacingAfter.value_or(spacing);
  }
}

// --- NSScrollView -----------------------------------------------------------------------------

NSScrollView::NSScrollView() : NSView(controlBacking<QScrollArea>()) {
  auto* area = qobject_cast<QScrollArea*>(backing().widget.data());
  // The scroll area takes ownership of this widget through setWidget. It becomes the child area,
  // so subviews' widgets go inside the scrolled part and not over the scroll bars.
  auto* document = new QWidget();
  area->setWidget(document);
  // The area must not resize the document widget to fit its viewport, because setDocumentView
  // gives it the document's size.
  area->setWidgetResizable(false);
  // No frame: the visible area is the view's bounds, as the view tree counts it.
  area->setFrameShape(QFrame::NoFrame);
  backing().childArea = document;
}

std::shared_ptr<NSScrollView> NSScrollView::make(CGRect frame) {
  auto s = std::shared_ptr<NSScrollView>(new NSScrollView());
  s->init(frame);
  auto* area = qobject_cast<QScrollArea*>(s->backing().widget.data());
  std::weak_ptr<NSScrollView> weak = s;
  // documentOrigin depends on the bar values, so each movement of a bar sets the document's frame
  // again, with the same value.
  auto follow = [weak](int) {
    if (auto self = weak.lock())
      if (auto doc = self->document_) doc->setFrame(doc->frame());
  };
  QObject::connect(area->verticalScrollBar(), &QScrollBar::valueChanged, area, follow);
  QObject::connect(area->horizontalScrollBar(), &QScrollBar::valueChanged, area, follow);
  return s;
}

CGPoint NSScrollView::documentOrigin(CGSize documentSize) const {
  auto* area = qobject_cast<QScrollArea*>(const_cast<NSScrollView*>(this)->backing().widget.data());
  double dx = area ? area->horizontalScrollBar()->value() : 0;
  double dy = area ? area->verticalScrollBar()->value() : 0;
  if (isFlipped()) return {-dx, -dy};
  // In unflipped coordinates a document 300 high in a view 100 high starts at y -200 when
  // unscrolled, which puts its top at the view's top. Scrolled down by 200 it is at 0, showing its
  // bottom.
  return {-dx, frame().height() - documentSize.height + dy};
}

bool NSScrollView::scrollDocumentRectToVisible(CGRect rect) {
  auto* area = qobject_cast<QScrollArea*>(backing().widget.data());
  if (!area || !document_) return false;
  // Distances from the document's top and left edges, which is what the scroll bars count.
  const double height = document_->frame().height();
  // An unflipped document measures from the bottom: with a height of 300, a rectangle from y 250
  // to 270 lies 30 below the top.
  const double top = document_->isFlipped() ? rect.minY() : height - rect.maxY();
  const double bottom = top + rect.height();
  auto reveal = [](QScrollBar* bar, double from, double to, double shown) {
    int value = bar->value();
    // Moves as little as needed. With 100 points shown from 0, a span from 120 to 150 scrolls to
    // 50, its end at the lower edge. A span from 120 to 300 does not fit, so the minimum picks 120
    // and shows its beginning. A span already visible leaves the bar where it is.
    if (from < value)
      value = int(std::floor(from));
    else if (to > value + shown)
      value = int(std::ceil(std::min(from, to - shown)));
    bar->setValue(value);  // the bar keeps it within the document
  };
  reveal(area->verticalScrollBar(), top, bottom, bounds().height());
  if (hasHorizontalScroller) reveal(area->horizontalScrollBar(), rect.minX(), rect.maxX(), bounds().width());
  return true;
}

void NSScrollView::scrollWheel(const NSEvent& event) {
  auto* area = qobject_cast<QScrollArea*>(backing().widget.data());
  if (!area) return;
  // A wheel line moves as far as the toolkit's own wheel handling would; precise deltas are
  // points already. A positive delta shows what lies above (or to the left).
  auto move = [&](QScrollBar* bar, double delta) {
    if (delta == 0) return;
    // With 3 lines per notch and a single step of 20, a line delta of 1 moves 60 points.
    double points = event.hasPreciseScrollingDeltas ? delta : delta * QApplication::wheelScrollLines() * bar->singleStep();
    // Subtracted because the bar's value grows downwards while a positive delta scrolls up.
    bar->setValue(bar->value() - int(std::lround(points)));
  };
  move(area->verticalScrollBar(), event.scrollingDeltaY);
  if (hasHorizontalScroller) move(area->horizontalScrollBar(), event.scrollingDeltaX);
}

void NSScrollView::setDocumentView(const std::shared_ptr<NSView>& view) {
  // Compared before document_ is replaced; afterwards the two would be equal in every case.
  const bool another = view != document_;
  if (document_) document_->removeFromSuperview();
  document_ = view;
  if (!view) return;
  addSubview(view);
  CGRect f = view->frame();
  // The child area takes the document's size, which is what the scroll bars get their range from.
  // The view's widget then fills it from the corner, and scrolling moves the area rather than the
  // widget in it.
  backing().childArea->resize(int(f.width()), int(f.height()));
  if (view->backing().widget) view->backing().widget->setGeometry(0, 0, int(f.width()), int(f.height()));
  auto* area = qobject_cast<QScrollArea*>(backing().widget.data());
  // The scroller flags become Qt policies here, with the values they hold at the time of the call.
  area->setVerticalScrollBarPolicy(hasVerticalScroller ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  area->setHorizontalScrollBarPolicy(hasHorizontalScroller ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // A new document shows from its top left, not at the place the one before was scrolled to;
  // the same one set again (its size changed) keeps its place.
  if (another) {
    area->verticalScrollBar()->setValue(0);
    area->horizontalScrollBar()->setValue(0);
  }
}

}  // namespace ui
