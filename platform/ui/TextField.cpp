#include "platform/ui/TextField.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QValidator>
#include <algorithm>
#include <cmath>

#include "platform/ui/Backing.h"
#include "platform/ui/ControlBacking.h"
#include "platform/ui/Sound.h"

namespace ui {

namespace {

// A label's text sits 2 points in from each side, as in the platform's text cell.
constexpr double kLabelInset = 2;

// How a label sets its text: everything but the text, font and size.
struct LabelStyle {
  bool wraps = false;
  int maxLines = 0;
  NSLineBreakMode mode = NSLineBreakMode::byClipping;
  Qt::Alignment across = Qt::AlignLeft;
};

bool wrapsText(const LabelStyle& style) {
  return style.wraps || style.mode == NSLineBreakMode::byWordWrapping || style.mode == NSLineBreakMode::byCharWrapping;
}

// The lines a label of that size shows: a wrapping label keeps the lines its height holds (at
// least one), within its line limit.
std::vector<QString> labelLines(const QString& text, const QFont& font, const LabelStyle& style, double width,
                                double height) {
  TextLayoutRequest request;
  request.width = std::max(1.0, width - 2 * kLabelInset);
  request.wraps = wrapsText(style);
  request.mode = style.mode;
  request.maxLines = style.maxLines;
  if (request.wraps) {
    const double line = QFontMetricsF(font).height();
    const int fit = std::max(1, int(std::floor((height + 0.5) / line)));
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
    const auto lines = labelLines(text(), font(), style, width(), height());
    const QFontMetricsF metrics(font());
    const double lineHeight = metrics.height();
    const double block = lineHeight * double(lines.size());
    // The lines are centred down the label when they fit, else they start at its top.
    double y = block < height() ? (height() - block) / 2 : 0;
    const QRectF across(kLabelInset, 0, std::max(0.0, width() - 2 * kLabelInset), height());
    painter.setClipRect(rect());
    // Natural alignment starts at the side the text's own direction begins on (the painter's
    // leading side is the widget's, not the text's).
    Qt::Alignment side = style.across;
    if (side == Qt::AlignLeading) side = text().isRightToLeft() ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeft | Qt::AlignAbsolute;
    const bool selection = hasSelectedText();
    for (const QString& line : lines) {
      const QRectF box(across.left(), y, across.width(), lineHeight);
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
    const QRectF ink = painter.boundingRect(box, int(side | Qt::AlignTop), line);
    QRectF area = ink;
    if (whole) {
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
    if (hasFocus() || text().isEmpty() || area.width() <= 0) return text();
    Qt::TextElideMode elide;
    switch (mode) {
      case NSLineBreakMode::byTruncatingHead: elide = Qt::ElideLeft; break;
      case NSLineBreakMode::byTruncatingTail: elide = Qt::ElideRight; break;
      case NSLineBreakMode::byTruncatingMiddle: elide = Qt::ElideMiddle; break;
      default: return text();
    }
    return fontMetrics().elidedText(text(), elide, area.width());
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const QString shown = shownText();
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
  FormatterValidator(std::shared_ptr<NSNumberFormatter> formatter, FieldWidget* field)
      : QValidator(field), formatter_(std::move(formatter)), field_(field) {}

  State validate(QString& input, int&) const override {
    const std::string text = ss(input);
    if (formatter_->numberFromString(text)) return Acceptable;
    return formatter_->isPartialStringValid(text) ? Intermediate : Invalid;
  }
  void fixup(QString& input) const override {
    if (input == field_->held) return;
    input = field_->held;
    NSBeep();
  }

 private:
  std::shared_ptr<NSNumberFormatter> formatter_;
  FieldWidget* field_;
};

}  // namespace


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
  return Qt::AlignLeading;
}

void NSTextField::applyTextLayout() {
  auto* l = dynamic_cast<LabelWidget*>(backing().widget.data());
  if (!l) return;
  l->style.wraps = wraps_;
  l->style.maxLines = maximumNumberOfLines_;
  l->style.mode = lineBreakMode_;
  l->style.across = qtAcross(alignment_);
  l->update();
}

void NSTextField::setLineBreakMode(NSLineBreakMode mode) {
  lineBreakMode_ = mode;
  if (auto* f = dynamic_cast<FieldWidget*>(backing().widget.data())) {
    f->mode = mode;
    f->update();
  }
  applyTextLayout();
}

void NSTextField::setMaximumNumberOfLines(int lines) {
  maximumNumberOfLines_ = std::max(0, lines);
  applyTextLayout();
}

void NSTextField::setPreferredMaxLayoutWidth(double width) {
  preferredMaxLayoutWidth_ = std::isfinite(width) ? std::max(0.0, width) : 0;
}

CGSize NSTextField::fittingSize() const {
  const QFont q = toQFont(font());
  const QFontMetricsF metrics(q);
  if (editable_) {
    const std::string shown = stringValue().empty() ? placeholderString : stringValue();
    // A field's bezel: 3 points above and below, 4 beside the text.
    return CGSize{std::ceil(metrics.horizontalAdvance(qs(shown))) + 8, std::ceil(metrics.height()) + 6};
  }
  LabelStyle style;
  style.wraps = wraps_;
  style.mode = lineBreakMode_;
  style.maxLines = maximumNumberOfLines_;
  TextLayoutRequest request;
  request.wraps = wrapsText(style) && preferredMaxLayoutWidth_ > 0;
  request.width = request.wraps ? std::max(1.0, preferredMaxLayoutWidth_ - 2 * kLabelInset) : 0;
  request.maxLines = maximumNumberOfLines_;
  request.mode = lineBreakMode_;
  const auto lines = layoutTextLines(qs(stringValue()), q, request);
  double width = 0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  return CGSize{std::ceil(width + 2 * kLabelInset), std::ceil(metrics.height() * double(std::max<size_t>(1, lines.size())))};
}

std::vector<std::string> NSTextField::displayedLines() const {
  auto* w = const_cast<NSTextField*>(this)->backing().widget.data();
  if (auto* l = dynamic_cast<LabelWidget*>(w)) {
    std::vector<std::string> out;
    for (const QString& line : labelLines(l->text(), l->font(), l->style, frame().width(), frame().height()))
      out.push_back(ss(line));
    return out;
  }
  if (auto* f = dynamic_cast<FieldWidget*>(w)) return {ss(f->shownText())};
  return {stringValue()};
}

std::shared_ptr<NSTextField> NSTextField::make(const std::string& value) {
  auto f = std::shared_ptr<NSTextField>(new NSTextField(true));
  f->setStringValue(value);
  std::weak_ptr<NSTextField> weak = f;
  auto* edit = controlWidget<QLineEdit>(*f);
  QObject::connect(edit, &QLineEdit::editingFinished, edit, [edit] {
    if (auto* field = dynamic_cast<FieldWidget*>(edit)) field->held = field->text();
  });
  QObject::connect(edit, &QLineEdit::returnPressed, [weak] {
    if (auto self = weak.lock()) self->sendAction();
  });
  QObject::connect(edit, &QLineEdit::textEdited, [weak](const QString& text) {
    if (auto self = weak.lock(); self && self->onTextChange) self->onTextChange(ss(text));
  });
  f->init(CGRect(0, 0, 200, 24));
  return f;
}

void NSTextField::setAlignment(Alignment alignment) {
  alignment_ = alignment;
  const Qt::Alignment across = qtAcross(alignment);
  if (auto* l = controlWidget<QLabel>(*this)) l->setAlignment(across | Qt::AlignVCenter);
  if (auto* e = controlWidget<QLineEdit>(*this)) e->setAlignment(across | Qt::AlignVCenter);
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
  if (auto* e = qobject_cast<QLineEdit*>(w)) return ss(e->text());
  if (auto* l = qobject_cast<QLabel*>(w)) return ss(l->text());
  return stringValue_;
}

void NSTextField::setStringValue(const std::string& value) {
  stringValue_ = value;
  auto* w = backing().widget.data();
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setText(qs(value));
    e->setPlaceholderText(qs(placeholderString));
    if (auto* field = dynamic_cast<FieldWidget*>(e)) field->held = e->text();
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    l->setText(qs(value));
  }
}

void NSTextField::setWraps(bool wraps) {
  auto* l = controlWidget<QLabel>(*this);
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
  const QValidator* old = field->validator();
  field->setValidator(formatter_ ? new FormatterValidator(formatter_, field) : nullptr);
  delete old;
}

void NSTextField::setSelectable(bool selectable) {
  auto* l = dynamic_cast<LabelWidget*>(backing().widget.data());
  if (!l) return;
  selectable_ = selectable;
  l->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  l->update();
}

std::string NSTextField::selectedText() const {
  auto* l = dynamic_cast<LabelWidget*>(const_cast<NSTextField*>(this)->backing().widget.data());
  return l && selectable_ ? ss(l->selectedText()) : std::string();
}

bool NSTextField::becomeFirstResponder() {
  if (auto* e = controlWidget<QLineEdit>(*this)) e->selectAll();
  return true;
}

}  // namespace ui
