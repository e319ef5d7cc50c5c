/*
 * Measures how much width a view's own text needs and how much it gets, without drawing anything.
 * Labels are handled first, from the view's own font and frame; other views are judged by the Qt
 * widget behind them, with the widget's font and the style's geometry. A view without a widget,
 * with empty text or of another kind gives none.
 */
#include "platform/ui/ShownText.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetricsF>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>

#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"

namespace ui {

namespace {
// Wrapping may drop or move blanks at line ends, so the drawn lines are compared with the text by
// their other characters only.
std::string withoutBlanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t') out += c;
  return out;
}
}  // namespace

std::optional<ShownText> shownText(const NSView& view) {
  QWidget* w = const_cast<NSView&>(view).backing().widget.data();
  if (!w) return std::nullopt;
  ShownText shown;
  if (auto* label = dynamic_cast<const NSTextField*>(&view)) {
    if (label->isEditable()) return std::nullopt;
    const QFontMetricsF metrics(toQFont(label->font()));
    shown.text = label->stringValue();
    if (shown.text.empty()) return std::nullopt;
    shown.needed = metrics.horizontalAdvance(qs(shown.text));
    // A label 100 wide leaves 96 for its text.
    shown.room = label->frame().width() - 4;  // the label's inset on either side
    shown.lineHeight = metrics.height();
    shown.height = label->frame().height();
    const auto mode = label->lineBreakMode();
    shown.shortens = label->wraps() || mode == NSLineBreakMode::byTruncatingHead ||
                     mode == NSLineBreakMode::byTruncatingMiddle || mode == NSLineBreakMode::byTruncatingTail;
    // Only a wrapping label is checked line by line; for everything else `whole` keeps its default
    // of true, so a cut text there shows only as `needed` above `room`.
    if (label->wraps()) {
      std::string drawn;
      for (const auto& line : label->displayedLines()) drawn += line;
      shown.whole = withoutBlanks(drawn) == withoutBlanks(shown.text);
    }
    return shown;
  }
  const QFontMetricsF metrics(w->font());
  shown.lineHeight = metrics.height();
  shown.height = w->height();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    if (button->text().isEmpty()) return std::nullopt;
    shown.text = ss(button->text());
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // The box or dot takes part of the width, so the style is asked for the contents rectangle
    // that is left.
    const bool check = button->inherits("QCheckBox") || button->inherits("QRadioButton");
    if (check) {
      // Beside the box.
      shown.room = button->style()
                       ->subElementRect(button->inherits("QCheckBox") ? QStyle::SE_CheckBoxContents
                                                                      : QStyle::SE_RadioButtonContents,
                                        &option, button)
                       .width();
    } else {
      // A push button's title is drawn centred and whole across the button inside its bezel (the
      // style's padding gives way first).
      shown.room = button->width() - 2 * button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
    }
    // The ampersand marks a mnemonic and takes no width, so "Save &As" is measured as "Save As".
    // text() returns a copy, so the button keeps its mark, and so does `shown.text`.
    shown.needed = metrics.horizontalAdvance(button->text().remove(QLatin1Char('&')));
    // Text 50 wide beside an icon of 16 needs 50 + 16 + 4 = 70.
    if (!button->icon().isNull()) shown.needed += button->iconSize().width() + 4;
    return shown;
  }
  if (auto* combo = qobject_cast<QComboBox*>(w)) {
    if (combo->currentText().isEmpty()) return std::nullopt;
    shown.text = ss(combo->currentText());
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.currentText = combo->currentText();
    // The edit field leaves out the frame and the arrow, where text cannot go.
    shown.room = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo).width();
    shown.needed = metrics.horizontalAdvance(combo->currentText());
    if (!combo->itemIcon(combo->currentIndex()).isNull()) shown.needed += combo->iconSize().width() + 4;
    return shown;
  }
  return std::nullopt;
}

}  // namespace ui
