/*
 * Builds the settings pages from the inside out: popups and labels go into caption and control
 * rows, rows into sections, and sections into a page. Sizes are worked out from the frames the
 * views already have, so a control needs its final width before its row is handed to a section.
 * Nothing is kept between calls; the caller holds the returned views.
 */
#include "tavrin/settings/SettingsForm.h"

#include <algorithm>
#include <set>

#include "tavrin/assistant/AssistantViews.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

ValuedPopup<int64_t> makeCPUPopup(int64_t selected) {
  ValuedPopup<int64_t> p;
  p.popup->setFrameSize(CGSize{80, 26});
  for (int64_t n = 1; n <= 8; ++n) p.add(std::to_string(n), n);
  // A count outside 1 to 8 matches no item, so the popup is left with nothing selected.
  p.select(selected);
  return p;
}

ValuedPopup<int64_t> makeMemoryPopup(int64_t selectedMB, const kelto::VMMemoryRange& range) {
  ValuedPopup<int64_t> p;
  p.popup->setFrameSize(CGSize{120, 26});
  for (int64_t v : range.choices(selectedMB))
    p.add(v % 1024 == 0 ? std::to_string(v / 1024) + " GB" : std::to_string(v) + " MB", v);
  p.select(selectedMB);
  return p;
}

std::shared_ptr<ui::NSTextField> makeNoteLabel(const std::string& text) {
  auto note = label(text, ui::NSFont::systemFontOfSize(11), 420);
  note->setTextColor(SystemColor::secondaryLabel);
  return note;
}

std::shared_ptr<ui::NSTextField> readOnlyLabel(const std::string& text) {
  auto l = label(text, ui::NSFont::systemFontOfSize(ui::NSFont::systemFontSize()), 420,
                 ui::NSLineBreakMode::byTruncatingMiddle);
  l->setTextColor(SystemColor::secondaryLabel);
  l->setSelectable(true);
  return l;
}

std::shared_ptr<ui::NSView> makeInfoNote(const std::string& text, const std::string& symbol) {
  auto icon = SymbolImageView::make(symbol, 11);
  icon->setTint(SystemColor::secondaryLabel);
  auto note = makeNoteLabel(text);
  const double height = std::max(icon->frame().height(), note->frame().height());
  auto view = ui::NSView::make(CGRect(0, 0, icon->frame().width() + 6 + note->frame().width(), height));
  // y grows upwards, so the shorter view is lifted by the difference: a 14 point icon beside a 28
  // point note sits at y 14, the note at 0.
  icon->setFrameOrigin({0, height - icon->frame().height()});
  note->setFrameOrigin({icon->frame().width() + 6, height - note->frame().height()});
  view->addSubview(icon);
  view->addSubview(note);
  return view;
}

std::shared_ptr<ui::NSView> makeFormSection(const std::string& title, const std::vector<FormRow>& rows) {
  double widestControl = 0, widestCaption = 0;
  for (auto& [caption, control] : rows) {
    if (control) widestControl = std::max(widestControl, control->frame().width());
    if (caption) widestCaption = std::max(widestCaption, caption->frame().width());
  }
  // The content width is 592, so controls up to 432 wide leave the column at 150; one of 500 cuts
  // it to 82.
  const double labelColumn = std::min(kFormLabelWidth, kFormContentWidth - 10 - widestControl);
  // A caption wider than the column widens it; the section's notes then wrap in what is left
  // of the page rather than running past its edge.
  const double room = kFormContentWidth - 10 - std::max(labelColumn, widestCaption);
  for (auto& [caption, control] : rows)
    if (auto note = std::dynamic_pointer_cast<ui::NSTextField>(control);
        note && !note->isEditable() && note->frame().width() > room)
      fitLabel(*note, room);
  auto grid = captionGrid(rows, 9, 10, labelColumn);
  if (title.empty()) return grid;
  return column({label(title, ui::NSFont::systemFontOfSize(ui::NSFont::systemFontSize(), ui::NSFontWeight::semibold)), grid},
                8);
}

std::shared_ptr<ui::NSView> makeFormPage(const std::vector<std::shared_ptr<ui::NSView>>& sections) {
  std::vector<std::shared_ptr<ui::NSView>> views;
  for (size_t i = 0; i < sections.size(); ++i) {
    // Lines go only between sections: six sections get five.
    if (i > 0) {
      auto line = ui::NSView::make(CGRect(0, 0, kFormContentWidth, 1));
      line->setWantsLayer(true);
      line->layer()->backgroundColor = SystemColor::separator;
      views.push_back(line);
    }
    views.push_back(sections[i]);
  }
  return column(views, 14);
}

}  // namespace tavrin
