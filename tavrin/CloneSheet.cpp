/*
 * Builds a small sheet that asks for a clone's name and hands the answer to one callback. Each
 * change of the text runs the validator, which fills the error line and switches the OK button.
 * Both buttons lead to one common ending that closes the sheet and then calls back. While it is
 * presented the sheet holds a reference to itself, so the caller need not keep it; the reference
 * is dropped when the parent reports the sheet's end.
 */
#include "tavrin/CloneSheet.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/SymbolImage.h"
#include "tavrin/Labels.h"
#include "tavrin/assistant/KeyedWindow.h"

namespace tavrin {

namespace {
// Only spaces and tabs at the two ends go: "  ab " has its first other character at 2 and its last
// at 3, giving substr(2, 2), "ab". A string of blanks alone gives an empty one.
std::string trimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
}  // namespace

std::shared_ptr<CloneSheet> CloneSheet::make(const kelto::VMBundle& bundle, const std::string& suggestedName,
                                             Validate validate) {
  auto sheet = std::shared_ptr<CloneSheet>(new CloneSheet());
  sheet->validate_ = std::move(validate);
  auto keyed = KeyedPanel::make(CGRect(0, 0, 420, 180), ui::NSWindowStyle::titled);
  auto& p = sheet->panel_;
  p = keyed;
  auto content = p->contentView();
  const std::string title = "“" + bundle.config.name + "” klonla";
  // The window manager shows the sheet's own title, not the program's name.
  p->setTitle(title);
  sheet->title_ = ui::NSTextField::labelWithString(title);
  sheet->note_ = ui::NSTextField::labelWithString(
      "Disk ve NVRAM dosya klonuyla anında kopyalanır; değiştikçe yer kaplar. Klon yeni bir ağ kimliği (MAC) alır, "
      "anlık görüntüler kopyalanmaz.");
  auto nameLabel = ui::NSTextField::labelWithString("Ad:");
  sheet->field_ = ui::NSTextField::make(suggestedName);
  sheet->field_->placeholderString = "Yeni ad";
  sheet->error_ = ui::NSTextField::labelWithString(" ");
  sheet->title_->setFont(ui::NSFont::systemFontOfSize(13, ui::NSFontWeight::semibold));
  sheet->note_->setWraps(true);
  sheet->note_->setFont(ui::NSFont::systemFontOfSize(11));
  sheet->note_->setTextColor(SystemColors::secondaryLabel);
  sheet->error_->setFont(ui::NSFont::systemFontOfSize(11));
  sheet->error_->setTextColor(SystemColors::red);
  sheet->error_->setLineBreakMode(ui::NSLineBreakMode::byTruncatingTail);
  sheet->cancel_ = ui::NSButton::make("Vazgeç", "cancelPressed");
  sheet->ok_ = ui::NSButton::make("Klonla", "okPressed");
  // Return and Escape press the buttons from anywhere in the sheet, the name field included.
  keyed->keys.add(sheet->cancel_, KeyEquivalent::escapeKey);
  keyed->keys.add(sheet->ok_, KeyEquivalent::returnKey);
  // The icon: the clone symbol at 28 points in the accent colour, at the top left.
  auto symbol = ui::systemSymbolImage("plus.square.on.square", {}, {28, ui::NSSymbolWeight::regular});
  sheet->icon_ = ui::NSImageView::make(symbol ? ui::tintedImage(symbol, SystemColors::accent)
                                              : std::make_shared<ui::NSImage>(0, 0, std::vector<uint8_t>{}));
  // The note takes as many lines as its sentence needs at its width; the sheet grows by them,
  // what lies above the note moving up.
  sheet->note_->setPreferredMaxLayoutWidth(320);
  // The base layout reserves 30 points for the note. A fitting height of 41.2 rounds up to 42, so
  // extra is 12 and the content becomes 192 high; a shorter note never shrinks it below 180.
  const double extra = std::max(0.0, std::ceil(sheet->note_->fittingSize().height) - 30);
  p->setFrame(p->frameRectForContentRect(CGRect(0, 0, 420, 180 + extra)));
  sheet->icon_->setFrame(CGRect(20, 128 + extra, 32, 32));
  sheet->title_->setFrame(CGRect(68, 140 + extra, 320, 18));
  sheet->note_->setFrame(CGRect(68, 104, 320, 30 + extra));
  nameLabel->setFrame(CGRect(68, 74, 28, 22));
  sheet->field_->setFrame(CGRect(104, 74, 284, 22));
  sheet->error_->setFrame(CGRect(68, 52, 320, 16));
  sheet->cancel_->setFrame(CGRect(220, 16, 80, 28));
  sheet->ok_->setFrame(CGRect(308, 16, 80, 28));
  for (const std::shared_ptr<ui::NSView>& v : std::initializer_list<std::shared_ptr<ui::NSView>>{
           sheet->icon_, sheet->title_, sheet->note_, nameLabel, sheet->field_, sheet->error_, sheet->cancel_, sheet->ok_})
    content->addSubview(v);
  // The sheet owns the buttons and the field, so handlers holding it strongly would form a cycle
  // and it would never be freed.
  std::weak_ptr<CloneSheet> weak = sheet;
  // Each button is its own target, since the action handlers below are registered on the buttons
  // themselves.
  for (auto& button : {sheet->ok_, sheet->cancel_}) button->target = button;
  sheet->ok_->setActionHandler("okPressed", [weak](ui::NSObject*) {
    if (auto s = weak.lock()) s->okPressed();
  });
  sheet->cancel_->setActionHandler("cancelPressed", [weak](ui::NSObject*) {
    if (auto s = weak.lock()) s->cancelPressed();
  });
  sheet->field_->onTextChange = [weak](const std::string&) {
    if (auto s = weak.lock()) s->revalidate();
  };
  p->setInitialFirstResponder(sheet->field_);
  // The suggested name is checked before the sheet appears, so OK starts out disabled if that name
  // is not acceptable.
  sheet->revalidate();
  return sheet;
}

void CloneSheet::present(const std::shared_ptr<ui::NSWindow>& parent, Done done) {
  done_ = std::move(done);
  // This deliberate cycle keeps the sheet alive while it is on the screen. Only the completion
  // below breaks it.
  keepAlive_ = shared_from_this();
  std::weak_ptr<CloneSheet> weak = keepAlive_;
  parent->beginSheet(panel_, [weak](ui::NSModalResponse) {
    if (auto s = weak.lock()) s->keepAlive_.reset();
  });
  panel_->makeFirstResponder(field_);
}

void CloneSheet::revalidate() {
  // Without a validator every name is accepted. The validator returns the text of the problem, or
  // none for a good name.
  auto problem = validate_ ? validate_(field_->stringValue()) : std::nullopt;
  error_->setStringValue(problem.value_or(" "));
  ok_->setEnabled(!problem);
}

void CloneSheet::end(std::optional<std::string> name) {
  // The callback is taken out of the member first, so a second call of end finds none and cannot
  // report twice. It runs last, when the sheet has already been closed.
  auto done = std::move(done_);
  done_ = nullptr;
  auto self = shared_from_this();  // the sheet's end may drop the last other reference
  if (auto parent = panel_->sheetParent()) parent->endSheet(panel_);
  if (done) done(name);
}

void CloneSheet::okPressed() {
  // The name is checked once more at the press, as what the validator looks at may have changed
  // since the last keystroke. A refusal keeps the sheet open and shows the reason.
  if (validate_ && validate_(field_->stringValue())) {
    revalidate();
    return;
  }
  end(trimBlanks(field_->stringValue()));
}

void CloneSheet::cancelPressed() { end(std::nullopt); }

}  // namespace tavrin
