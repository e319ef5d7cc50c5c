#include "platform/ui/TextView.h"

#include <QFontMetricsF>
#include <QPlainTextEdit>

#include "platform/ui/Backing.h"

namespace ui {

namespace {

std::unique_ptr<ViewBacking> textBacking() {
  ensureQtApplication();
  auto* edit = new QPlainTextEdit();
  // The view handles its own keys (Return and Tab included); the host event filter only shows
  // them to the monitors.
  edit->setProperty("keltoControl", true);
  edit->setTabChangesFocus(true);
  return std::make_unique<ViewBacking>(edit);
}

QPlainTextEdit* editOf(const NSView& view) {
  return qobject_cast<QPlainTextEdit*>(const_cast<NSView&>(view).backing().widget.data());
}

}  // namespace

NSTextView::NSTextView() : NSView(textBacking()) { setFont(font_); }

void NSTextView::setFont(const NSFont& font) {
  font_ = font;
  if (auto* edit = editOf(*this)) edit->setFont(toQFont(font));
}

double NSTextView::firstBaselineOffsetFromTop() const {
  auto* edit = editOf(*this);
  if (!edit) return QFontMetricsF(toQFont(font_)).ascent();
  return edit->frameWidth() + edit->document()->documentMargin() + QFontMetricsF(edit->font()).ascent();
}

std::shared_ptr<NSTextView> NSTextView::make(CGRect frame) {
  auto v = std::shared_ptr<NSTextView>(new NSTextView());
  std::weak_ptr<NSTextView> weak = v;
  auto* edit = editOf(*v);
  // textChanged also follows setPlainText; only a person's edits are reported, so the
  // document's content signal is taken while no programmatic change runs.
  QObject::connect(edit->document(), &QTextDocument::contentsChange, [weak](int, int removed, int added) {
    auto self = weak.lock();
    if (!self || self->settingText_ || (removed == 0 && added == 0) || !self->onTextChange) return;
    self->onTextChange(self->string());
  });
  v->init(frame);
  return v;
}

std::string NSTextView::string() const {
  auto* edit = editOf(*this);
  return edit ? ss(edit->toPlainText()) : std::string();
}

void NSTextView::setString(const std::string& text) {
  auto* edit = editOf(*this);
  if (!edit) return;
  settingText_ = true;
  edit->setPlainText(qs(text));
  settingText_ = false;
}

void NSTextView::moveToEndOfDocument() {
  if (auto* edit = editOf(*this)) edit->moveCursor(QTextCursor::End);
}

void NSTextView::setEditable(bool editable) {
  editable_ = editable;
  if (auto* edit = editOf(*this)) edit->setReadOnly(!editable);
}

}  // namespace ui
