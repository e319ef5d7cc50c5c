#include "tavrin/snapshots/SnapshotPropertiesSheet.h"

#include "core/library/LibraryText.h"
#include "core/library/SnapshotInfo.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

std::shared_ptr<SnapshotPropertiesSheet> SnapshotPropertiesSheet::make(Mode mode, const std::string& name,
                                                                       const std::string& notes,
                                                                       std::optional<kelto::SnapshotTime> date,
                                                                       Done onDone) {
  auto s = std::shared_ptr<SnapshotPropertiesSheet>(new SnapshotPropertiesSheet());
  s->mode_ = mode;
  s->onDone_ = std::move(onDone);
  bool take = mode == Mode::take;
  std::weak_ptr<SnapshotPropertiesSheet> weak = s;
  s->panel = KeyedPanel::make(CGRect(0, 0, 500, 340), ui::NSWindowStyle::titled);

  auto headerIcon = SymbolImageView::make(take ? "camera" : "info.circle", 22, {}, ui::NSSymbolWeight::regular);
  headerIcon->setTint(SystemColor::controlAccent);
  s->headerLabel = label(take ? "Anlık Görüntü Al" : "Anlık Görüntü Özellikleri",
                         ui::NSFont::systemFontOfSize(15, ui::NSFontWeight::semibold));

  s->nameField = ui::NSTextField::make(name);
  s->nameField->setFrameSize(CGSize{340, 24});
  s->nameField->placeholderString = "Örn. Güncellemelerden önce";
  s->nameField->setAccessibilityLabel("Anlık görüntü adı");
  s->nameField->onTextChange = [weak](const std::string&) { if (auto x = weak.lock()) x->validate(); };
  s->nameIssue = InlineIssueView::make(340);
  s->notesView = ui::NSTextView::make(CGRect(0, 0, 340, 110));
  s->notesView->setString(notes);
  s->notesView->setFont(ui::NSFont::systemFontOfSize(13));
  s->notesView->setAccessibilityLabel("Açıklama");
  s->notesView->onTextChange = [weak](const std::string&) { if (auto x = weak.lock()) x->validate(); };
  s->notesIssue = InlineIssueView::make(340);

  // Captions end at the trailing edge of their column.
  auto caption = [](const std::string& text) {
    auto c = label(text);
    c->setAlignment(ui::NSTextField::Alignment::right);
    return c;
  };
  std::vector<std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>> rows{
      {caption("Anlık Görüntü Adı:"), column({s->nameField, s->nameIssue}, 4)},
      {caption("Açıklama:"), column({s->notesView, s->notesIssue}, 4)},
  };
  if (date) {
    s->dateCaption = caption(take ? "Tarih:" : "Oluşturulma:");
    s->dateLabel = label(kelto::SnapshotNaming::formatted(*date));
    s->dateLabel->setTextColor(SystemColor::secondaryLabel);
    rows.push_back({s->dateCaption, s->dateLabel});
  }
  if (take) {
    s->hintLabel = label("Disk, NVRAM ve ayarlar dosya klonuyla saklanır; varsa son ekran önizlemesi küçük resim olur.",
                         ui::NSFont::systemFontOfSize(11), 340);
    s->hintLabel->setTextColor(SystemColor::secondaryLabel);
    rows.push_back({nullptr, s->hintLabel});
  }

  s->cancelButton = ui::NSButton::make("Vazgeç", "cancel:");
  s->cancelButton->target = weak;
  s->cancelButton->setFrameSize(CGSize{90, 28});
  s->okButton = ui::NSButton::make(take ? "Al" : "Kaydet", "ok:");
  s->okButton->target = weak;
  s->okButton->setToolTip("Return (açıklama alanında ⌘Return)");
  s->okButton->setFrameSize(CGSize{90, 28});
  s->panel->keys.add(s->cancelButton, KeyEquivalent::escapeKey);
  s->panel->keys.add(s->okButton, KeyEquivalent::returnKey);
  s->panel->keys.add(s->okButton, KeyEquivalent::returnKey, ui::NSEventModifierFlag::command);
  s->setActionHandler("ok:", [weak](ui::NSObject*) { if (auto x = weak.lock()) x->ok(); });
  s->setActionHandler("cancel:", [weak](ui::NSObject*) { if (auto x = weak.lock()) x->cancel(); });
  auto buttons = ui::NSView::make(CGRect(0, 0, 460, 28));
  s->cancelButton->setFrameOrigin({460 - 90 - 10 - 90, 0});
  s->okButton->setFrameOrigin({460 - 90, 0});
  buttons->addSubview(s->cancelButton);
  buttons->addSubview(s->okButton);

  auto content = column({row({headerIcon, s->headerLabel}, 10), captionGrid(rows, 10, 10), buttons}, 16, 20);
  CGSize size{std::max(500.0, content->frame().width()), content->frame().height()};
  content->setFrameSize(size);
  // The button row spans the form inside its margins, so OK ends at the right edge.
  const double rowWidth = size.width - 40;
  buttons->setFrameSize({rowWidth, 28});
  s->cancelButton->setFrameOrigin({rowWidth - 90 - 10 - 90, 0});
  s->okButton->setFrameOrigin({rowWidth - 90, 0});
  s->panel->setFrame(s->panel->frameRectForContentRect(CGRect(0, 0, size.width, size.height)));
  // The sheet material behind the panel, always active, under the form.
  auto background = ui::NSVisualEffectView::make(CGRect(0, 0, size.width, size.height));
  background->setMaterial(ui::NSVisualEffectMaterial::sheet);
  background->setBlendingMode(ui::NSVisualEffectBlendingMode::behindWindow);
  background->setState(ui::NSVisualEffectState::active);
  content->setFrameOrigin({0, 0});
  background->addSubview(content);
  s->panel->setContentView(background);
  s->panel->autorecalculatesKeyViewLoop = true;
  s->validate();
  return s;
}

void SnapshotPropertiesSheet::present(const std::shared_ptr<ui::NSWindow>& window) {
  retainSelf = std::static_pointer_cast<SnapshotPropertiesSheet>(shared_from_this());
  std::weak_ptr<SnapshotPropertiesSheet> weak = retainSelf;
  window->beginSheet(panel, [weak](ui::NSModalResponse) {
    if (auto s = weak.lock()) s->retainSelf.reset();
  });
  if (initialFocus == Field::notes) {
    panel->makeFirstResponder(notesView);
    notesView->moveToEndOfDocument();  // typing goes on after the existing notes
  } else {
    panel->makeFirstResponder(nameField);
  }
}

void SnapshotPropertiesSheet::validate() {
  auto nameError = kelto::SnapshotNaming::nameError(nameField->stringValue());
  auto notesError = kelto::SnapshotNaming::notesError(notesView->string());
  nameIssue->setIssue(nameError ? std::optional(kelto::ValidationIssue::error(*nameError)) : std::nullopt);
  notesIssue->setIssue(notesError ? std::optional(kelto::ValidationIssue::error(*notesError)) : std::nullopt);
  okButton->setEnabled(!nameError && !notesError);
}

void SnapshotPropertiesSheet::ok() {
  validate();
  if (!okButton->isEnabled()) {
    beep();
    return;
  }
  // The same trimming the naming rule checks, so what passed the check is what is stored.
  std::string name = kelto::text::trimWhitespaceAndNewlines(nameField->stringValue());
  std::string notes = notesView->string();
  auto done = onDone_;
  end();
  if (done) done(name, notes);
}

void SnapshotPropertiesSheet::cancel() { end(); }

void SnapshotPropertiesSheet::end() {
  auto keep = retainSelf;  // the sheet's end releases the last reference
  if (auto parent = panel->sheetParent()) parent->endSheet(panel);
}

}  // namespace tavrin
