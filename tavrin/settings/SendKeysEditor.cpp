/*
 * Edits an in-memory copy of the list loaded from url. The table reads list directly through the
 * data source callbacks, so code that changes list must call reloadData, and updateButtons when
 * the selection may change with it. add and editSelected open a SendKeyComboSheet on this panel,
 * give it a copy of the list and apply its result in a callback. save writes the list, posts the
 * change and ends the sheet; cancel just ends it. From present until the sheet ends, liveEditors
 * owns the editor.
 */
#include "platform/ui/SymbolImage.h"
#include "tavrin/settings/SendKeysEditor.h"

#include <algorithm>
#include <sstream>

#include "platform/ui/Alert.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

std::set<std::shared_ptr<SendKeysEditor>>& SendKeysEditor::liveEditors() {
  // Never deleted, so editors still in the set are not destroyed during static destruction at
  // exit.
  static auto* editors = new std::set<std::shared_ptr<SendKeysEditor>>;
  return *editors;
}

std::shared_ptr<SendKeysEditor> SendKeysEditor::make(std::string url, notify::DistributedNotificationCenter* center) {
  auto e = std::shared_ptr<SendKeysEditor>(new SendKeysEditor());
  // A bare pointer without ownership: a centre passed in must outlive the editor. Null makes save
  // use the default centre.
  e->notifications_ = center;
  e->url = std::move(url);
  // Drags carry this editor's own token, so a drop from any other table is refused.
  e->dragToken_ = std::string(dragType) + ":" + vmnetd::UUID::random().toString();
  e->table = ui::NSTableView::make(CGRect(0, 0, 440, 220));
  e->addRemove = ui::NSSegmentedControl::make({"+", "−"}, ui::NSSegmentedControl::Tracking::momentary);
  e->addRemove->setImageForSegment(ui::systemSymbolImage("plus", "Ekle", {13}), 0);
  e->addRemove->setImageForSegment(ui::systemSymbolImage("minus", "Sil", {13}), 1);
  e->editButton = ui::NSButton::make("Düzenle…");
  e->saveButton = ui::NSButton::make("Kaydet");
  e->note = label("", ui::NSFont::systemFontOfSize(11), 440);
  // The list is taken over even when a message comes with it; the message then replaces the usual
  // note, in orange.
  auto loaded = vmnetd::SendKeyList::load(e->url);
  e->list = loaded.list;
  e->panel = KeyedPanel::make(CGRect(0, 0, 480, 420), ui::NSWindowStyle::titled | ui::NSWindowStyle::resizable);
  e->panel->setTitle("Klavye Menüsü");
  e->panel->minSize = CGSize{420, 360};
  if (loaded.message) {
    e->note->setStringValue(*loaded.message);
    e->note->setTextColor(SystemColor::systemOrange);
  } else {
    e->note->setStringValue(infoNote);
    e->note->setTextColor(SystemColor::secondaryLabel);
  }
  // Sized for its first text before the layout places it; later messages keep the width.
  fitLabel(*e->note, 440);
  e->note->setFrameSize(CGSize{440, e->note->frame().height()});
  e->buildLayout();
  e->updateButtons();
  return e;
}

void SendKeysEditor::buildLayout() {
  auto self = std::static_pointer_cast<SendKeysEditor>(shared_from_this());
  // Targets and action handlers are stored in objects this editor owns, so they hold it weakly; a
  // strong capture would keep it alive after its sheet ends.
  std::weak_ptr<SendKeysEditor> weak = self;
  auto header = label("Gönderilecek tuş birleşimleri", ui::NSFont::systemFontOfSize(13, ui::NSFontWeight::semibold));
  table->addTableColumn({"keys", "Tuşlar", 190});
  table->addTableColumn({"title", "Ad", 200});
  table->dataSource = self;
  table->delegate = self;
  table->allowsMultipleSelection = true;
  table->setRowHeight(24);
  table->target = weak;
  table->doubleAction = "editSelected:";
  table->setAccessibilityLabel("Tuş birleşimleri");
  table->setUsesAlternatingRowBackgroundColors(true);
  // The platform's table scrolls its own rows; 220 high at least, taller as the panel grows.
  table->setFrame(CGRect(0, 0, 440, 220));
  table->reloadData();

  using Stack = ui::NSStackView;
  // A row whose empty view takes the room the others leave, so what follows it sits at the end.
  auto spreadRow = [](const std::vector<std::shared_ptr<ui::NSView>>& views, size_t spacerAt, double height) {
    auto row = Stack::make(Stack::Orientation::horizontal);
    row->spacing = 8;
    row->distribution = Stack::Distribution::fill;
    row->setFrameSize(CGSize{440, height});
    auto spacer = ui::NSView::make(CGRect(0, 0, 0, height));
    // Runs one step past the last view so that the spacer may also come last. Three views with
    // spacerAt 2 give add/remove, edit, spacer, restore; two views with 0 put the spacer first and
    // both buttons at the end.
    for (size_t i = 0; i <= views.size(); ++i) {
      if (i == spacerAt) row->addArrangedSubview(spacer);
      if (i < views.size()) row->addArrangedSubview(views[i]);
    }
    // The low priority makes the spacer, not the controls, take up the spare width.
    row->setHuggingPriority(250, *spacer);
    return row;
  };

  addRemove->setFrameSize(CGSize{56, 22});
  addRemove->setToolTipForSegment("Birleşim ekle", 0);
  addRemove->setToolTipForSegment("Seçilenleri sil", 1);
  addRemove->target = weak;
  addRemove->action = "addRemovePressed:";
  editButton->target = weak;
  editButton->action = "editSelected:";
  editButton->setFrameSize(CGSize{90, 22});
  restoreButton = ui::NSButton::make("Varsayılanlara Dön", "restoreDefaults:");
  restoreButton->target = weak;
  editButton->setControlSize(ui::NSControlSize::small);
  restoreButton->setControlSize(ui::NSControlSize::small);
  restoreButton->setFrameSize(CGSize{150, 22});
  auto tools = spreadRow({addRemove, editButton, restoreButton}, 2, 22);

  cancelButton = ui::NSButton::make("Vazgeç", "cancel:");
  cancelButton->target = weak;
  cancelButton->setFrameSize(CGSize{90, 28});
  saveButton->target = weak;
  saveButton->action = "save:";
  saveButton->setFrameSize(CGSize{90, 28});
  panel->keys.add(cancelButton, KeyEquivalent::escapeKey);
  panel->keys.add(saveButton, KeyEquivalent::returnKey);
  auto buttons = spreadRow({cancelButton, saveButton}, 0, 28);

  setActionHandler("addRemovePressed:", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->addRemovePressed(); });
  setActionHandler("editSelected:", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->editSelected(); });
  setActionHandler("restoreDefaults:", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->restoreDefaults(); });
  setActionHandler("save:", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->save(); });
  setActionHandler("cancel:", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->cancel(); });

  // The table takes whatever height the panel has beyond the other rows; everything below the
  // header is as wide as the panel within its insets.
  auto stack = Stack::make(Stack::Orientation::vertical);
  stack->alignment = Stack::Alignment::leading;
  stack->distribution = Stack::Distribution::fill;
  stack->spacing = 8;
  stack->edgeInsets = {20, 20, 20, 20};
  std::vector<std::shared_ptr<ui::NSView>> rows{header, note, table, tools, buttons};
  for (auto& v : rows) stack->addArrangedSubview(v);
  stack->setCustomSpacing(4, *header);
  stack->setCustomSpacing(16, *tools);
  for (auto& v : std::vector<std::shared_ptr<ui::NSView>>{note, table, tools, buttons}) stack->setFillsAcross(true, *v);
  stack->setHuggingPriority(250, *table);
  // The least content height that shows all rows: insets, row heights and the gaps between rows,
  // with none after the last. It reads the frames, so each row must have its height by now.
  double needed = stack->edgeInsets.top + stack->edgeInsets.bottom;
  for (auto& v : rows) needed += v->frame().height() + (v == rows.back() ? 0 : stack->customSpacingAfterView(*v));
  CGSize size{480, std::max(420.0, needed)};
  panel->setFrame(panel->frameRectForContentRect(CGRect(0, 0, size.width, size.height)));
  // Never so low that the table would go under its 220 points.
  panel->minSize.height = std::max(panel->minSize.height, panel->frameRectForContentRect(CGRect(0, 0, 0, needed)).height());
  panel->setContentView(stack);
}

void SendKeysEditor::present(const std::shared_ptr<ui::NSWindow>& window, std::function<void()> close) {
  onClose = std::move(close);
  auto self = std::static_pointer_cast<SendKeysEditor>(shared_from_this());
  liveEditors().insert(self);
  std::weak_ptr<SendKeysEditor> weak = self;
  window->beginSheet(panel, [weak](ui::NSModalResponse) {
    auto s = weak.lock();
    if (!s) return;
    // Copied out first, then the editor leaves the set before the callback runs, so the callback
    // finds liveEditors without it. It runs for Save and Cancel alike, as the response is not
    // looked at.
    auto close = s->onClose;
    liveEditors().erase(s);
    if (close) close();
  });
}

void SendKeysEditor::end(ui::NSModalResponse response) {
  // The completion handler erases the editor from liveEditors, which may be the last other owner;
  // this reference keeps the object valid until endSheet returns.
  auto keep = shared_from_this();
  if (auto parent = panel->sheetParent()) parent->endSheet(panel, response);
}

// --- Table ---------------------------------------------------------------------------------

int SendKeysEditor::numberOfRowsInTableView(ui::NSTableView&) { return int(list.items.size()); }

std::string SendKeysEditor::objectValueFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) {
  // Rows are tested as signed int before the cast to size_t, so a negative row is refused instead
  // of turning into a huge index. The other row callbacks do the same.
  if (row < 0 || row >= int(list.items.size())) return {};
  const auto& item = list.items[size_t(row)];
  // The dash is display only; the stored title stays empty, and textColorFor tests that same
  // emptiness to dim it.
  if (column.identifier == "title") return item.title.empty() ? std::string("—") : item.title;
  return item.keysText();
}

std::shared_ptr<ui::NSImage> SendKeysEditor::imageValueFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) {
  if (column.identifier == "title" || row < 0 || row >= int(list.items.size())) return nullptr;
  // Computed on each request and not cached, so the symbol follows an edit as soon as the table
  // asks again.
  const bool invalid = list.items[size_t(row)].validationError().has_value();
  return ui::tintedImage(ui::systemSymbolImage(keysSymbol(row), "", {13}),
                         invalid ? SystemColor::systemOrange : SystemColor::secondaryLabel);
}

std::optional<ui::NSColor> SendKeysEditor::textColorFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) {
  if (column.identifier != "title" || row < 0 || row >= int(list.items.size())) return std::nullopt;
  return list.items[size_t(row)].title.empty() ? SystemColor::tertiaryLabel : SystemColor::label;
}

std::string SendKeysEditor::toolTipFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) {
  return column.identifier == "title" ? std::string() : keysToolTip(row);
}

std::optional<ui::NSFont> SendKeysEditor::fontFor(ui::NSTableView&, const ui::NSTableColumn& column, int) {
  if (column.identifier == "title") return std::nullopt;
  return ui::NSFont::monospacedSystemFontOfSize(12, ui::NSFontWeight::medium);
}

// Rests on the same validationError as keysToolTip, so the warning triangle and its explanation
// appear together.
std::string SendKeysEditor::keysSymbol(int row) const {
  if (row < 0 || row >= int(list.items.size())) return {};
  return list.items[size_t(row)].validationError() ? "exclamationmark.triangle" : "keyboard";
}

std::string SendKeysEditor::keysToolTip(int row) const {
  if (row < 0 || row >= int(list.items.size())) return {};
  return list.items[size_t(row)].validationError().value_or("");
}

// Editing needs exactly one selected row, removing needs at least one. Segment 1 is the minus.
void SendKeysEditor::updateButtons() {
  size_t selected = table->selectedRowIndexes().size();
  editButton->setEnabled(selected == 1);
  addRemove->setEnabledForSegment(selected > 0, 1);
}

void SendKeysEditor::select(int row) {
  // The false replaces the selection instead of extending it.
  table->selectRowIndexes({row}, false);
  updateButtons();
}

// --- Actions -------------------------------------------------------------------------------

void SendKeysEditor::addRemovePressed() {
  // Segments follow the order given in make: 0 is plus, 1 is minus.
  if (addRemove->selectedSegment() == 0)
    add();
  else
    removeSelected();
}

void SendKeysEditor::add() {
  // A fresh UUID gives the entry its own identity. Nothing joins the list yet: the callback
  // appends it, so a cancelled sheet leaves no empty row.
  auto sheet = SendKeyComboSheet::make(vmnetd::SendKeyCombo(vmnetd::UUID::random(), "", {}), true, list);
  lastSheet = sheet;
  std::weak_ptr<SendKeysEditor> weak = std::static_pointer_cast<SendKeysEditor>(shared_from_this());
  sheet->present(panel, [weak](const vmnetd::SendKeyCombo& combo) {
    auto s = weak.lock();
    if (!s) return;
    s->list.items.push_back(combo);
    // The table must know the new row before it can be selected and scrolled to.
    s->table->reloadData();
    int last = int(s->list.items.size()) - 1;
    s->select(last);
    s->table->scrollRowToVisible(last);
  });
}

void SendKeysEditor::removeSelected() {
  // A copy, because the selection may change on reload while the first removed row is still needed
  // below.
  auto rows = table->selectedRowIndexes();
  if (rows.empty()) return;
  // Erases from the highest row down so the lower indexes stay valid. Going upwards with rows 1
  // and 3, the second erase would hit what had been row 4.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (*it < int(list.items.size())) list.items.erase(list.items.begin() + *it);
  table->reloadData();
  // Selects the row that moved into the first gap, or else the last one. Of five rows, removing 1
  // and 3 selects 1, and removing 3 and 4 selects 2. An emptied list gives -1 and clears the
  // selection.
  int next = std::min(*rows.begin(), int(list.items.size()) - 1);
  if (next >= 0)
    table->selectRowIndexes({next}, false);
  else
    table->deselectAll();
  updateButtons();
}

void SendKeysEditor::editSelected() {
  // The table's double-click and the Edit button share this action: a clicked row wins, otherwise
  // the selected row is taken.
  int row = table->clickedRow() >= 0 ? table->clickedRow() : table->selectedRow();
  if (row < 0 || row >= int(list.items.size())) return;
  auto sheet = SendKeyComboSheet::make(list.items[size_t(row)], false, list);
  lastSheet = sheet;
  std::weak_ptr<SendKeysEditor> weak = std::static_pointer_cast<SendKeysEditor>(shared_from_this());
  sheet->present(panel, [weak, row](const vmnetd::SendKeyCombo& combo) {
    auto s = weak.lock();
    if (!s || row >= int(s->list.items.size())) return;  // a stale result is dropped
    // Replaces the whole entry; the sheet began with a copy of it, so parts it does not edit come
    // back unchanged.
    s->list.items[size_t(row)] = combo;
    s->table->reloadData();
  });
}

void SendKeysEditor::restoreDefaults() {
  auto alert = ui::NSAlert::make();
  alert->messageText = "Varsayılan liste geri yüklensin mi?";
  alert->informativeText = "Eklediğiniz ve düzenlediğiniz birleşimler silinir. Değişiklik Kaydet'e basınca uygulanır.";
  alert->addButtonWithTitle("Varsayılanlara Dön");
  alert->addButtonWithTitle("Vazgeç");
  std::weak_ptr<SendKeysEditor> weak = std::static_pointer_cast<SendKeysEditor>(shared_from_this());
  alert->beginSheetModalForWindow(panel, [weak](ui::NSModalResponse r) {
    auto s = weak.lock();
    // Only the button added first goes on; any other response leaves the list alone.
    if (!s || r != ui::NSAlertFirstButtonReturn) return;
    s->list = vmnetd::SendKeyList::defaults();
    s->table->reloadData();
    // The new list may have fewer rows, so the button states are worked out again.
    s->updateButtons();
  });
}

void SendKeysEditor::save() {
  try {
    // If this throws, the handlers below return early: the sheet stays open with the edited list
    // intact, the note tells why, and nothing is posted.
    list.save(url);
  } catch (const vmnetd::SendKeyError& e) {
    // Handled apart from std::exception so that the error's own description() supplies the text.
    note->setStringValue("Kaydedilemedi: " + e.description());
    note->setTextColor(SystemColor::systemOrange);
    beep();
    return;
  } catch (const std::exception& e) {
    note->setStringValue(std::string("Kaydedilemedi: ") + e.what());
    note->setTextColor(SystemColor::systemOrange);
    beep();
    return;
  }
  // Reached only after a successful write, so a listener that reloads on this notification finds
  // the new contents.
  auto& center = notifications_ ? *notifications_ : notify::DistributedNotificationCenter::defaultCenter();
  center.post(vmnetd::SendKeyList::changedNotification, std::nullopt, {}, true);
  end(ui::NSModalResponseOK);
}

// The edits live only in list, so they go away with the editor.
void SendKeysEditor::cancel() { end(ui::NSModalResponseCancel); }

// --- Reordering ----------------------------------------------------------------------------

std::string SendKeysEditor::pasteboardStringForRow(ui::NSTableView&, int row) {
  if (row < 0 || row >= int(list.items.size())) return {};
  // A row of the selection drags the whole selection, one row number per line.
  std::set<int> rows{row};
  // With rows 2 and 5 selected, dragging row 2 gives the token, then "2" and "5" on lines of their
  // own; dragging unselected row 3 gives just "3". The set keeps the numbers ascending.
  if (table->selectedRowIndexes().count(row)) rows = table->selectedRowIndexes();
  std::string text = dragToken_;
  for (int r : rows) text += "\n" + std::to_string(r);
  return text;
}

// d is an insertion position counted before anything is removed: 0 is ahead of the first row and
// the list's size is after the last.
bool SendKeysEditor::acceptDrop(ui::NSTableView& to, const std::string& text, int d) {
  if (&to != table.get()) return false;
  std::istringstream lines(text);
  std::string line;
  // The first line must be this editor's token; it also guards the row numbers, which mean
  // something only for this list.
  if (!std::getline(lines, line) || line != dragToken_) return false;
  std::set<int> rows;
  while (std::getline(lines, line)) {
    // At most nine digits fit a 32-bit int, so stoi cannot overflow. Lines with a sign, a space or
    // letters are skipped, and the set folds repeated rows.
    if (line.empty() || line.size() > 9 || !std::all_of(line.begin(), line.end(), ::isdigit)) continue;
    int r = std::stoi(line);
    if (r < int(list.items.size())) rows.insert(r);
  }
  if (rows.empty()) return false;
  d = std::clamp(d, 0, int(list.items.size()));
  std::vector<vmnetd::SendKeyCombo> moving;
  // Copied out before the erase below, in ascending order, so the moved rows keep their relative
  // order.
  for (int r : rows) moving.push_back(list.items[size_t(r)]);
  // Rows removed from above the target shift it up. With A B C D E, rows 0 and 2 and d = 4, before
  // is 2; erasing leaves B D E, at is 2, and the result is B D A C E.
  int before = int(std::count_if(rows.begin(), rows.end(), [d](int r) { return r < d; }));
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) list.items.erase(list.items.begin() + *it);
  int at = d - before;
  list.items.insert(list.items.begin() + at, moving.begin(), moving.end());
  table->reloadData();
  // The moved rows now lie together from at onwards, 2 and 3 in that example, and stay selected so
  // they can be dragged again.
  std::set<int> block;
  for (int i = 0; i < int(moving.size()); ++i) block.insert(at + i);
  table->selectRowIndexes(block, false);
  updateButtons();
  return true;
}

}  // namespace tavrin
