/*
 * Builds a sheet whose controls hold the working state: loadCombo fills them once from combo, and
 * currentCombo reads them back on top of a copy of it. Edits to the controls run validate, which
 * refreshes the preview, the error and the default button and then lays the panel out again.
 * buildLayout has to run before loadCombo, which selects among the boxes and pop-up items made
 * there. present stores the sheet in liveSheets, done passes the result to onDone and ends the
 * sheet, and the sheet's completion handler takes it out of the set.
 */
#include "tavrin/settings/SendKeyComboSheet.h"

#include <algorithm>

#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

namespace {
// Used on both sides of key name comparisons. The lambda takes unsigned char because std::tolower
// is undefined for negative values other than EOF.
std::string lowerCased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}
}  // namespace

std::set<std::shared_ptr<SendKeyComboSheet>>& SendKeyComboSheet::liveSheets() {
  // Allocated once and never deleted, so no static destructor destroys sheets while the process
  // exits.
  static auto* sheets = new std::set<std::shared_ptr<SendKeyComboSheet>>;
  return *sheets;
}

std::string SendKeyComboSheet::keyItemTitle(const vmnetd::SendKey& key) {
  return key.display == key.name ? key.name : key.display + "  (" + key.name + ")";
}

// For example "A" and a lone "F" give 0, "7" gives 1, "F12" gives 2, and "Fn" fails the digit test
// and gives 3. An empty name also gives 3.
int SendKeyComboSheet::keyGroup(const std::string& name) {
  if (name.size() == 1) return std::isalpha(static_cast<unsigned char>(name[0])) ? 0 : 1;
  if (name.size() > 1 && name[0] == 'F' &&
      std::all_of(name.begin() + 1, name.end(), [](unsigned char c) { return std::isdigit(c); }))
    return 2;
  return 3;
}

std::shared_ptr<SendKeyComboSheet> SendKeyComboSheet::make(vmnetd::SendKeyCombo combo, bool isNew,
                                                           vmnetd::SendKeyList list) {
  // The constructor is private, which rules out make_shared, and buildLayout calls
  // shared_from_this, so a shared_ptr must own the object first.
  auto s = std::shared_ptr<SendKeyComboSheet>(new SendKeyComboSheet());
  s->combo = std::move(combo);
  s->list = std::move(list);
  s->name = ui::NSTextField::make();
  s->preview = label("", ui::NSFont::monospacedSystemFontOfSize(15, ui::NSFontWeight::semibold), 360);
  // Room for the longest combination: the label is sized before it has any text.
  s->preview->setFrameSize(CGSize{360, s->preview->fittingSize().height});
  s->error = label("", ui::NSFont::systemFontOfSize(11), 340);
  s->error->setTextColor(SystemColor::systemRed);
  s->panel = KeyedPanel::make(CGRect(0, 0, 400, 220), ui::NSWindowStyle::titled);
  s->panel->setTitle(isNew ? "Birleşim Ekle" : "Birleşimi Düzenle");
  s->ok = ui::NSButton::make(isNew ? "Ekle" : "Tamam");
  s->buildLayout();
  s->loadCombo();
  // Last, so the preview, the error and the button already match the loaded combination when the
  // sheet first appears.
  s->validate();
  return s;
}

void SendKeyComboSheet::buildLayout() {
  // The controls and handlers belong to the sheet, so they refer back to it weakly; a strong
  // capture would form a cycle and outlive the erase from liveSheets.
  std::weak_ptr<SendKeyComboSheet> weak = std::static_pointer_cast<SendKeyComboSheet>(shared_from_this());
  name->placeholderString = "İsteğe bağlı (ör. Kilitle)";
  name->setFrameSize(CGSize{240, 24});
  name->onTextChange = [weak](const std::string&) { if (auto s = weak.lock()) s->validate(); };
  std::vector<std::shared_ptr<ui::NSView>> boxes;
  for (auto& key : vmnetd::SendKey::modifiers()) {
    auto b = ui::NSButton::checkbox(key.display, "changed:");
    b->target = weak;
    b->setFrameSize(CGSize{64, 22});
    modBoxes.emplace_back(key.name, b);
    boxes.push_back(b);
  }
  // The empty value stands for "no main key": currentCombo skips it, and loadCombo counts on it
  // being item 0.
  keyPopup.add("Yok (yalnızca değiştirici)", "");
  keyPopup.addSeparator();
  const auto& keys = vmnetd::SendKey::keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    // Compares each key with the one before it, so the key table must list a group in one run; a
    // group split in two would get extra separators.
    if (i > 0 && keyGroup(keys[i].name) != keyGroup(keys[i - 1].name)) keyPopup.addSeparator();
    keyPopup.add(keyItemTitle(keys[i]), keys[i].name);
  }
  keyPopup.popup->setFrameSize(CGSize{240, 26});
  keyPopup.popup->target = weak;
  keyPopup.popup->action = "changed:";

  // The preview stands a little apart from the controls that make it.
  grid_ = captionGrid({{label("Ad:"), name},
                       {label("Değiştiriciler:"), row(boxes, 16)},
                       {label("Tuş:"), keyPopup.popup},
                       {label("Gönderilecek:"), preview}},
                      8, 8, 0, {{2, 8}});
  cancelButton = ui::NSButton::make("Vazgeç", "cancel:");
  cancelButton->target = weak;
  cancelButton->setFrameSize(CGSize{90, 28});
  ok->action = "done:";
  ok->target = weak;
  ok->setFrameSize(CGSize{90, 28});
  panel->keys.add(cancelButton, KeyEquivalent::escapeKey);
  panel->keys.add(ok, KeyEquivalent::returnKey);
  // The names here must equal the action strings given to the controls above.
  setActionHandler("changed:", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->validate(); });
  setActionHandler("done:", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->done(); });
  setActionHandler("cancel:", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->cancel(); });
  buttons_ = ui::NSView::make(CGRect(0, 0, 90 + 8 + 90, 28));
  cancelButton->setFrameOrigin({0, 0});
  ok->setFrameOrigin({90 + 8, 0});
  buttons_->addSubview(cancelButton);
  buttons_->addSubview(ok);
  content_ = ui::NSView::make(CGRect(0, 0, 400, 220));
  for (auto& v : std::vector<std::shared_ptr<ui::NSView>>{grid_, error, buttons_}) content_->addSubview(v);
  panel->setContentView(content_);
  layoutContent();
}

void SendKeyComboSheet::layoutContent() {
  const double inset = 20, afterGrid = 8, afterError = 16;
  const bool showsError = !error->isHidden();
  // The current content width takes part in the maximum, so the sheet can widen during editing but
  // does not narrow again. An inner width of 380 asks for 420, while 340 stays at the floor of
  // 400.
  double inner = std::max(grid_->frame().width(), buttons_->frame().width());
  if (showsError) inner = std::max(inner, error->frame().width());
  const double width = std::max({400.0, content_->frame().width(), inner + 2 * inset});
  // With a grid 130 high and buttons of 28 this gives 20 + 130 + 8 + 28 + 20 = 206; a visible
  // error of 14 adds 14 + 16, making 236.
  const double height = inset + grid_->frame().height() + afterGrid +
                        (showsError ? error->frame().height() + afterError : 0) + buttons_->frame().height() + inset;
  content_->setFrameSize(CGSize{width, height});
  // Trailing alignment: every row ends at the right inset.
  auto place = [&](const std::shared_ptr<ui::NSView>& v, double y) {
    v->setFrameOrigin({width - inset - v->frame().width(), y});
  };
  // Origins count from the bottom: the buttons sit at 20, the error at 20 + 28 + 16 = 64, and the
  // grid is measured down from the top.
  place(buttons_, inset);
  if (showsError) place(error, inset + buttons_->frame().height() + afterError);
  place(grid_, height - inset - grid_->frame().height());
  // The top edge stays where it is: a sheet hangs from its parent's title bar.
  CGRect old = panel->frame();
  CGRect frame = panel->frameRectForContentRect(CGRect(0, 0, width, height));
  // The origin is the lower left corner, so y is the old top less the new height: with the top at
  // 700, growing from 220 to 250 moves y from 480 to 450.
  panel->setFrame(CGRect(old.origin.x, old.maxY() - frame.height(), frame.width(), frame.height()));
}

void SendKeyComboSheet::loadCombo() {
  name->setStringValue(combo.title);
  std::vector<std::string> keys;
  // Lowered once here, so a stored name finds its box or pop-up item whatever its case.
  for (auto& k : combo.keys) keys.push_back(lowerCased(k));
  for (auto& [key, box] : modBoxes)
    box->setState(std::find(keys.begin(), keys.end(), lowerCased(key)) != keys.end() ? ui::NSControlStateValue::on
                                                                                : ui::NSControlStateValue::off);
  auto isModifier = [](const std::string& k) {
    for (auto& m : vmnetd::SendKey::modifiers())
      if (lowerCased(m.name) == k) return true;
    return false;
  };
  // Stays selected when the combination has no main key or names one the pop-up lacks.
  keyPopup.popup->selectItemAtIndex(0);
  for (auto& k : keys) {
    if (isModifier(k)) continue;
    // Starts past the empty first item. The same index addresses values and the pop-up's items, so
    // the two must stay in step.
    for (size_t i = 1; i < keyPopup.values.size(); ++i)
      if (lowerCased(keyPopup.values[i]) == k) {
        keyPopup.popup->selectItemAtIndex(int(i));
        break;
      }
    break;  // only the first main key counts
  }
}

vmnetd::SendKeyCombo SendKeyComboSheet::currentCombo() const {
  // Starting from a copy carries over whatever combo holds besides its title and keys.
  vmnetd::SendKeyCombo c = combo;
  c.title = trimBlanks(name->stringValue());
  std::vector<std::string> keys;
  for (auto& [key, box] : modBoxes)
    if (box->state() == ui::NSControlStateValue::on) keys.push_back(key);
  if (auto k = keyPopup.selected(); k && !k->empty()) keys.push_back(*k);
  // The preview, the checks and the result handed to onDone all come through here, so they see the
  // same normalized keys.
  c.keys = vmnetd::SendKeyCombo::normalized(keys);
  return c;
}

void SendKeyComboSheet::validate() {
  auto c = currentCombo();
  preview->setStringValue(c.keys.empty() ? std::string("—") : c.keysText());
  // The combination's own rules come first; the list is searched for a duplicate only when they
  // pass, so at most one message shows.
  std::optional<std::string> message = c.validationError();
  if (!message)
    if (auto other = list.duplicate(c)) message = "Bu birleşim listede zaten var: " + other->menuTitle();
  error->setStringValue(message.value_or(""));
  // The error's text, size and hidden flag are settled before layoutContent, which measures its
  // frame and leaves it out when hidden.
  fitLabel(*error, 340);
  error->setHidden(!message);
  ok->setEnabled(!message);
  layoutContent();
}

void SendKeyComboSheet::present(const std::shared_ptr<ui::NSWindow>& window, Done done) {
  onDone = std::move(done);
  auto self = std::static_pointer_cast<SendKeyComboSheet>(shared_from_this());
  liveSheets().insert(self);
  std::weak_ptr<SendKeyComboSheet> weak = self;
  // The set owns the sheet, not this handler. The locked pointer keeps the object alive until the
  // handler returns, even if the erase drops the last other reference.
  window->beginSheet(panel, [weak](ui::NSModalResponse) {
    if (auto s = weak.lock()) liveSheets().erase(s);
  });
  panel->makeFirstResponder(name);
}

void SendKeyComboSheet::done() {
  // Checks once more, then reads the outcome from the button's enabled state, so an invalid
  // combination never reaches onDone.
  validate();
  if (!ok->isEnabled()) {
    beep();
    return;
  }
  auto result = currentCombo();
  if (onDone) onDone(result);
  end(ui::NSModalResponseOK);
}

// onDone is not called, so the presenter's data stays as it was.
void SendKeyComboSheet::cancel() { end(ui::NSModalResponseCancel); }

void SendKeyComboSheet::end(ui::NSModalResponse response) {
  auto keep = shared_from_this();  // the sheet's end releases the set's reference
  if (auto parent = panel->sheetParent()) parent->endSheet(panel, response);
}

}  // namespace tavrin
